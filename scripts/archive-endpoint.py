#!/usr/bin/env python3
"""A local HTTP endpoint for the relay's caption archive.

Usage: archive-endpoint.py PORT_FILE [MAX_POSTS]

Binds a free port on 127.0.0.1, writes it to PORT_FILE, then prints each
archive post it receives: the source, the time span, the SCC snapshot lines
of field 1 and the caption text they hold. Answers every post with 200 "ok".
With MAX_POSTS it ends after that many posts carrying captions.
"""
import http.server
import json
import sys
import threading

port_file = sys.argv[1]
max_posts = int(sys.argv[2]) if len(sys.argv) > 2 else 0
posts_with_captions = 0


def text_of(snapshot):
    """The characters of the snapshot's byte pairs; each End of Caption ends a caption."""
    captions, current = [], ""
    for line in snapshot.splitlines():
        _, _, pairs = line.partition("\t")
        for pair in pairs.split():
            try:
                b1, b2 = int(pair[:2], 16) & 0x7F, int(pair[2:4], 16) & 0x7F
            except ValueError:
                continue
            if 0x10 <= b1 <= 0x1F:
                if b1 in (0x14, 0x1C) and b2 == 0x2F:  # EOC
                    if current.strip():
                        captions.append(" ".join(current.split()))
                    current = ""
                elif 0x40 <= b2 <= 0x7F:  # a row address: a new row
                    current += " "
                continue
            current += "".join(chr(b) for b in (b1, b2) if b >= 0x20)
    return [c for i, c in enumerate(captions) if i == 0 or c != captions[i - 1]]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        global posts_with_captions
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(min(length, 16 * 1024 * 1024))
        reply = b"ok"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(reply)))
        # One post per connection: the server stops between requests only.
        self.send_header("Connection", "close")
        self.close_connection = True
        self.end_headers()
        self.wfile.write(reply)
        try:
            payload = json.loads(body)
        except ValueError as e:
            print(f"archive: POST {self.path}: not JSON ({e}), {len(body)} bytes", flush=True)
            return
        data = payload.get("CaptionData", {})
        snapshot = data.get("S1data", "")
        print(f"archive: POST {self.path}: source {payload.get('feedID')}, time {payload.get('time')}, "
              f"{payload.get('dur')} s, format {data.get('format')}", flush=True)
        for line in snapshot.splitlines():
            if line.strip():
                print(f"archive:   {line}", flush=True)
        for caption in text_of(snapshot):
            print(f"archive:   caption: {caption}", flush=True)
        if snapshot:
            posts_with_captions += 1
        if max_posts and posts_with_captions >= max_posts:
            # serve_forever is stopped from another thread, once this answer is out.
            threading.Thread(target=self.server.shutdown).start()


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(port_file, "w") as f:
    f.write(f"{server.server_address[1]}\n")
print(f"archive: listening on http://127.0.0.1:{server.server_address[1]}/archive", flush=True)
try:
    server.serve_forever()
except KeyboardInterrupt:
    pass
