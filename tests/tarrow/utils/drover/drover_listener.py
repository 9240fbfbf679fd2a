#!/usr/bin/env python3
"""Stand-in for the local supervisor.

Listens on a Unix stream socket and reports, one JSON line per event on
standard output, every connection and every frame it receives. A frame is
two big-endian length bytes and that many bytes of payload; each payload must
be UTF-8, compact JSON (no whitespace outside strings), one object whose keys
come in ascending byte order, without NaN or Infinity. A payload that breaks
any of this is reported as "bad".

Usage: drover_listener.py SOCKET_PATH [read|stall]
  stall: accept connections but never read from them.
"""
import json
import os
import socket
import sys
import threading

_out_lock = threading.Lock()


def emit(event):
    with _out_lock:
        sys.stdout.write(json.dumps(event) + "\n")
        sys.stdout.flush()


def reject_constant(name):
    raise ValueError("non-standard constant " + name)


def sorted_object(pairs):
    keys = [k.encode("utf-8") for k, _ in pairs]
    if keys != sorted(keys) or len(set(keys)) != len(keys):
        raise ValueError("keys not in ascending byte order: %r" % [k for k, _ in pairs])
    return dict(pairs)


def check_compact(text):
    in_string = False
    escaped = False
    for ch in text:
        if in_string:
            if escaped:
                escaped = False
            elif ch == "\\":
                escaped = True
            elif ch == '"':
                in_string = False
        elif ch == '"':
            in_string = True
        elif ch in " \t\r\n":
            raise ValueError("whitespace outside a string")


def parse_payload(payload):
    text = payload.decode("utf-8")  # strict: bad UTF-8 raises
    check_compact(text)
    value = json.loads(text, object_pairs_hook=sorted_object, parse_constant=reject_constant)
    if not isinstance(value, dict):
        raise ValueError("payload is not an object")
    return text


def serve(conn, number, stall):
    emit({"event": "accept", "conn": number})
    if stall:
        threading.Event().wait()
    buf = b""
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            break
        buf += chunk
        while len(buf) >= 2:
            length = (buf[0] << 8) | buf[1]
            if len(buf) < 2 + length:
                break
            head, payload, buf = buf[:2], buf[2:2 + length], buf[2 + length:]
            try:
                text = parse_payload(payload)
                emit({"event": "frame", "conn": number, "head": head.hex(), "length": length,
                      "payload": text})
            except (ValueError, UnicodeDecodeError) as e:
                emit({"event": "bad", "conn": number, "error": str(e), "payload": payload.hex()})
    emit({"event": "closed", "conn": number, "leftover": len(buf)})


def main():
    path = sys.argv[1]
    stall = len(sys.argv) > 2 and sys.argv[2] == "stall"
    if os.path.exists(path):
        os.unlink(path)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(16)
    emit({"event": "ready"})
    number = 0
    while True:
        conn, _ = server.accept()
        number += 1
        threading.Thread(target=serve, args=(conn, number, stall), daemon=True).start()


if __name__ == "__main__":
    main()
