#!/usr/bin/python3
"""Listens where tarrow sends its status packets, as its supervisor would.

Usage: status-listener.py SOCKET_PATH

Makes the Unix stream socket SOCKET_PATH (tarrow's --statussocket), takes
each connection tarrow opens (it reconnects after a lost one) and prints
every packet as one line of compact JSON on standard output, flushed, in
the order they came. A packet is a 16-bit big-endian length, then that many
bytes of JSON; one that is not a JSON object is reported on standard error
and skipped. SIGTERM or SIGINT end it with status 0; the socket file goes.
"""
import json
import os
import selectors
import signal
import socket
import sys

MAX_BUFFERED = 1 << 20


def packets(buffer):
    """The complete packets at the front of buffer, and what is left."""
    out = []
    while len(buffer) >= 2:
        length = int.from_bytes(buffer[:2], "big")
        if len(buffer) < 2 + length:
            break
        out.append(bytes(buffer[2:2 + length]))
        del buffer[:2 + length]
    return out


def report(payload):
    try:
        value = json.loads(payload.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        value = None
    if not isinstance(value, dict):
        print("status-listener: a packet that is not a JSON object (%d bytes) was skipped" % len(payload),
              file=sys.stderr, flush=True)
        return
    print(json.dumps(value, separators=(",", ":"), sort_keys=True), flush=True)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: status-listener.py SOCKET_PATH")
    path = sys.argv[1]
    stopping = []
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stopping.append(True))
    if os.path.exists(path):
        os.unlink(path)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(4)
    server.setblocking(False)
    sel = selectors.DefaultSelector()
    sel.register(server, selectors.EVENT_READ, None)
    try:
        while not stopping:
            for key, _ in sel.select(timeout=0.2):
                if key.data is None:
                    try:
                        conn, _ = server.accept()
                    except OSError:
                        continue
                    conn.setblocking(False)
                    sel.register(conn, selectors.EVENT_READ, bytearray())
                    continue
                conn, buffer = key.fileobj, key.data
                try:
                    data = conn.recv(65536)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                if not data or len(buffer) + len(data) > MAX_BUFFERED:
                    sel.unregister(conn)
                    conn.close()
                    continue
                buffer.extend(data)
                for payload in packets(buffer):
                    report(payload)
    finally:
        os.unlink(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
