"""An HTTP endpoint for archive posts, on 127.0.0.1.

Usage: archive_endpoint.py PORT MODE
MODE: ok | status:CODE | stall | digest:USER:PASSWORD | big:BYTES

Prints "listening PORT" once bound, then one JSON line per POST: its path,
content type, whether it carried valid digest credentials, its body, and the
body as Python's json read it (null with the error when it is not JSON).
With big:BYTES each answer is 200 with a body of BYTES bytes, and once it
is sent, or the client has gone, a line {"answered": BYTES SENT}.
Ends by itself after two minutes.
"""
import hashlib
import http.server
import json
import signal
import sys
import time

signal.alarm(120)
port = int(sys.argv[1])
mode = sys.argv[2]
REALM = "archive"
NONCE = "5ccp5ccp5ccp"


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def digest_ok(header, method, user, password):
    if not header or not header.startswith("Digest "):
        return False
    fields = {}
    for part in header[len("Digest "):].split(","):
        key, _, value = part.strip().partition("=")
        fields[key] = value.strip('"')
    if fields.get("username") != user or fields.get("nonce") != NONCE:
        return False
    ha1 = md5(f"{user}:{REALM}:{password}")
    ha2 = md5(f"{method}:{fields.get('uri', '')}")
    if "qop" in fields:
        expected = md5(f"{ha1}:{NONCE}:{fields.get('nc')}:{fields.get('cnonce')}:{fields['qop']}:{ha2}")
    else:
        expected = md5(f"{ha1}:{NONCE}:{ha2}")
    return fields.get("response") == expected


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, code, body=b"", extra=None):
        self.send_response(code)
        for key, value in (extra or {}).items():
            self.send_header(key, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        authorized = None
        if mode.startswith("digest:"):
            _, user, password = mode.split(":", 2)
            authorized = digest_ok(self.headers.get("Authorization"), "POST", user, password)
            if not authorized:
                self.answer(401, b"", {"WWW-Authenticate": f'Digest realm="{REALM}", nonce="{NONCE}", qop="auth"'})
                return
        text = body.decode("utf-8", "replace")
        record = {"path": self.path, "ctype": self.headers.get("Content-type"), "authorized": authorized,
                  "body": text, "json": None}
        try:
            record["json"] = json.loads(text)
        except ValueError as e:
            record["json_error"] = str(e)
        print(json.dumps(record), flush=True)
        if mode == "stall":
            # Hold the request until the client gives up.
            while self.rfile.read(1):
                pass
            return
        if mode.startswith("big:"):
            self.answer_big(int(mode.split(":")[1]))
            return
        code = int(mode.split(":")[1]) if mode.startswith("status:") else 200
        self.answer(code, b"received %d" % len(body))

    def answer_big(self, size):
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        chunk = b"x" * (1 << 20)
        sent = 0
        try:
            while sent < size:
                n = min(len(chunk), size - sent)
                self.wfile.write(chunk[:n])
                sent += n
            self.wfile.flush()
        except OSError:
            pass
        print(json.dumps({"answered": sent}), flush=True)
        self.close_connection = True


server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
server.daemon_threads = True
print("listening", server.server_address[1], flush=True)
server.serve_forever()
