#!/usr/bin/env python3
"""Presents a relay ticket over TLS with Python's own ssl module.

Usage: tls_present.py HOST PORT FRAME_HEX
Prints the relay's first answer (the message bytes, hex) and the
negotiated protocol version, one per line.
"""
import socket
import ssl
import sys


def read_frame(sock):
    buf = b""
    while not buf:
        chunk = sock.recv(1)
        if not chunk:
            return None
        buf += chunk
    want = 2 * buf[0] - 1
    body = b""
    while len(body) < want:
        chunk = sock.recv(want - len(body))
        if not chunk:
            return None
        body += chunk
    return body


def main():
    host, port, frame = sys.argv[1], int(sys.argv[2]), bytes.fromhex(sys.argv[3])
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with socket.create_connection((host, port), timeout=10) as raw:
        with ctx.wrap_socket(raw) as tls:
            tls.sendall(frame)
            answer = read_frame(tls)
            print(answer.hex() if answer is not None else "closed")
            print(tls.version())


if __name__ == "__main__":
    main()
