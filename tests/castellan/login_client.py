#!/usr/bin/python3
"""An independent log-in client: reads the challenge, sends an RSA-OAEP
encrypted log-in and prints what the server answers, one line per message:
"<type> <sender> <dest> <body fields separated by |>".
Usage: login_client.py HOST PORT PUBKEY.pem COMPANY NAME PASSWORD [tls]"""
import os
import socket
import ssl
import struct
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding


def escape(data: bytes) -> bytes:
    out = bytearray()
    for b in data:
        if b in (0x5C, 0x7E, 0x00):
            out.append(0x5C)
        out.append(b)
    return bytes(out) + b"~"


def fields(body: bytes):
    out, cur, i = [], bytearray(), 0
    while i < len(body):
        b = body[i]
        if b == 0x5C and i + 1 < len(body):
            cur.append(body[i + 1])
            i += 2
            continue
        if b == 0x7E:
            out.append(bytes(cur))
            cur = bytearray()
        else:
            cur.append(b)
        i += 1
    return out


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(sock):
    head = read_exact(sock, 1)
    if head is None or head[0] == 0:
        return None
    return read_exact(sock, 2 * head[0] - 1)


def frame(msg: bytes) -> bytes:
    if len(msg) % 2 == 0:
        msg += b"~"
    return bytes([(len(msg) + 1) // 2]) + msg


def main():
    host, port, keyfile, company, name, password = sys.argv[1:7]
    sock = socket.create_connection((host, int(port)), timeout=20)
    if len(sys.argv) > 7 and sys.argv[7] == "tls":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        sock = ctx.wrap_socket(sock)
    challenge = read_frame(sock)
    if challenge is None or challenge[0] != 14:
        print("no challenge")
        return 1
    number = int(fields(challenge[9:])[0])
    key = bytearray(os.urandom(8))
    body = (escape(name.encode()) + escape(password.encode()) + escape(b"CAPTION") + escape(company.encode()) +
            escape(bytes(key)) + escape(str(number).encode()))
    with open(keyfile, "rb") as f:
        public = serialization.load_pem_public_key(f.read())
    cipher = public.encrypt(body, padding.OAEP(mgf=padding.MGF1(hashes.SHA1()), algorithm=hashes.SHA1(), label=None))
    header = struct.pack("<BII", 1, 0, 0)
    sock.sendall(frame(header + cipher))
    while True:
        msg = read_frame(sock)
        if msg is None:
            print("closed")
            return 0
        msg_type, sender, dest = struct.unpack("<BII", msg[:9])
        shown = "|".join(f.decode("latin-1") if f.isascii() else f.hex() for f in fields(msg[9:]))
        print(f"{msg_type} {sender} {dest} {shown}", flush=True)
        if msg_type == 99:
            return 0


if __name__ == "__main__":
    sys.exit(main())
