#!/usr/bin/env python3
"""A local HTTP endpoint for the relay's caption archive.

Usage: archive-endpoint.py [--scc-dir DIR] PORT_FILE [MAX_POSTS]

Binds a free port on 127.0.0.1, writes it to PORT_FILE, then prints each
archive post it receives: the source, the time span, the SCC snapshot lines
of field 1 and the captions they hold. Each time stamp (seconds since 1970,
UTC) is shown with its UTC clock time beside it. A pop-on caption is shown
("caption: ...") once displayed and a roll-up row once finished; the roll-up
row still being typed when the post was cut is shown as "typed: ...", and
in full once the next post of that source finishes it. Channels other than
CC1 are named ("caption CC2: ..."). Answers every post with 200 "ok". With
MAX_POSTS it ends after that many posts carrying captions.

With --scc-dir (made when missing) the snapshots are also written there as
Scenarist SCC files that ffmpeg and caption tools read, one a field that
holds bytes: each post's own, SOURCE-YYYYmmddTHHMMSSZ-f1.scc (the post's
time; a roll-up row that an earlier post began is cut in it, and a pop-on
caption loaded in one post and displayed in the next is in neither post's
file), and one for each source and session that every post of the session
adds to, SOURCE-YYYYmmddTHHMMSSZ-session-f1.scc (the session's first post),
which holds them whole. A session
lasts while each post of the source follows on from the one before it (its
span starts where the last one ended). Time codes (29.97 frames a second,
non-drop) count from the file's first snapshot line.
"""
import argparse
import datetime
import http.server
import json
import math
import os
import sys
import threading

FRAME_RATE = 30000 / 1001
# A post whose span starts this much after the source's last post began a
# new session (the relay restarted, or forgot the source).
SESSION_SLACK = 5.0


def clock(stamp):
    """A UTC stamp in seconds as a clock a person reads; "?" for no stamp."""
    try:
        t = datetime.datetime.fromtimestamp(float(stamp), datetime.timezone.utc)
    except (TypeError, ValueError, OverflowError, OSError):
        return "?"
    return t.strftime("%Y-%m-%d %H:%M:%S.") + f"{t.microsecond // 1000:03d} UTC"


def file_time(stamp):
    try:
        return datetime.datetime.fromtimestamp(float(stamp), datetime.timezone.utc).strftime("%Y%m%dT%H%M%SZ")
    except (TypeError, ValueError, OverflowError, OSError):
        return "unknown-time"


def number(value):
    try:
        return float(value)
    except (TypeError, ValueError):
        return None


def snapshot_lines(snapshot):
    """(stamp, pairs text) of each non-empty snapshot line; stamp None when unreadable."""
    for line in snapshot.splitlines():
        if not line.strip():
            continue
        stamp, _, pairs = line.partition("\t")
        try:
            value = float(stamp)
        except ValueError:
            value = None
        yield (value if value is not None and math.isfinite(value) else None), pairs.strip()


def timecode(frames):
    ff = frames % 30
    seconds = frames // 30
    return f"{seconds // 3600:02d}:{seconds // 60 % 60:02d}:{seconds % 60:02d}:{ff:02d}"


class SccTimeline:
    """SCC lines on one time line: a line starts at its arrival, counted from
    the first line, but never before the previous line's last pair has gone
    out (one pair a frame)."""

    def __init__(self):
        self.origin = None
        self.next_free = 0

    def lines(self, snapshot):
        out = []
        for stamp, pairs in snapshot_lines(snapshot):
            if stamp is None or not pairs:
                continue
            if self.origin is None:
                self.origin = stamp
            frame = max(round((stamp - self.origin) * FRAME_RATE), self.next_free)
            out += [f"{timecode(frame)}\t{pairs}", ""]
            self.next_free = frame + len(pairs.split())
        return out


def scc_text(snapshot):
    """The snapshot as an SCC file of its own, or None when it holds no pairs."""
    lines = SccTimeline().lines(snapshot)
    if not lines:
        return None
    return "\n".join(["Scenarist_SCC V1.0", ""] + lines) + "\n"


def safe_source(source):
    # The source is a number on the wire; anything else must not reach the path.
    return "".join(c for c in str(source) if c.isalnum()) or "unknown"


def free_path(directory, stem, suffix):
    path = os.path.join(directory, f"{stem}{suffix}")
    n = 1
    while os.path.exists(path):  # a second post or session within the same second
        n += 1
        path = os.path.join(directory, f"{stem}-{n}{suffix}")
    return path


def write_scc(directory, source, post_time, field, snapshot):
    text = scc_text(snapshot)
    if text is None:
        return None
    path = free_path(directory, f"{safe_source(source)}-{file_time(post_time)}", f"-f{field}.scc")
    with open(path, "w", encoding="ascii", newline="\r\n") as f:
        f.write(text)
    return path


class SccSession:
    """The SCC file of one source and field for one session."""

    def __init__(self, directory, source, post_time, field):
        self.path = free_path(directory, f"{safe_source(source)}-{file_time(post_time)}-session", f"-f{field}.scc")
        self.timeline = SccTimeline()
        self.started = False

    def add(self, snapshot):
        """Adds the snapshot's lines; true when there were any."""
        lines = self.timeline.lines(snapshot)
        if not lines:
            return False
        if not self.started:
            lines = ["Scenarist_SCC V1.0", ""] + lines
        with open(self.path, "a", encoding="ascii", newline="\r\n") as f:
            f.write("\n".join(lines) + "\n")
        self.started = True
        return True


# The basic characters that CEA-608 draws differently from ASCII.
BASIC_608 = {0x27: "\u2019", 0x2A: "\u00e1", 0x5C: "\u00e9", 0x5E: "\u00ed", 0x5F: "\u00f3", 0x60: "\u00fa",
             0x7B: "\u00e7", 0x7C: "\u00f7", 0x7D: "\u00d1", 0x7E: "\u00f1", 0x7F: "\u2588"}
SPECIAL_608 = "\u00ae\u00b0\u00bd\u00bf\u2122\u00a2\u00a3\u266a\u00e0 \u00e8\u00e2\u00ea\u00ee\u00f4\u00fb"
EXTENDED_608 = {
    0x12: "\u00c1\u00c9\u00d3\u00da\u00dc\u00fc\u2018\u00a1*'\u2014\u00a9\u2120\u2022\u201c\u201d"
          "\u00c0\u00c2\u00c7\u00c8\u00ca\u00cb\u00eb\u00ce\u00cf\u00ef\u00d4\u00d9\u00f9\u00db\u00ab\u00bb",
    0x13: "\u00c3\u00e3\u00cd\u00cc\u00ec\u00d2\u00f2\u00d5\u00f5{}\\^_|~\u00c4\u00e4\u00d6\u00f6\u00df"
          "\u00a5\u00a4\u2502\u00c5\u00e5\u00d8\u00f8\u250c\u2510\u2514\u2518",
}
# The row of a preamble address code: by its first byte (channel bit
# clear) and bit 5 of its second.
PAC_ROWS = {(0x11, 0): 1, (0x11, 1): 2, (0x12, 0): 3, (0x12, 1): 4, (0x15, 0): 5, (0x15, 1): 6,
            (0x16, 0): 7, (0x16, 1): 8, (0x17, 0): 9, (0x17, 1): 10, (0x10, 0): 11, (0x13, 0): 12,
            (0x13, 1): 13, (0x14, 0): 14, (0x14, 1): 15}
COLUMNS = 32


def screen_text(rows):
    """A memory's rows (row -> list of characters) as one line of text."""
    texts = ("".join(c for c in rows[r] if c).strip() for r in sorted(rows))
    return " ".join(" ".join(t.split()) for t in texts if t)


class Channel:
    """What a decoder shows of one caption channel (CC1 to CC4)."""

    def __init__(self, name):
        self.name = name
        self.mode = None  # "pop", "roll" or "paint"
        self.displayed = {}
        self.loading = {}
        self.row = 15
        self.column = 0
        self.roll_row = [""] * COLUMNS  # the bottom row of roll-up

    def _memory(self):
        return self.loading if self.mode == "pop" else self.displayed

    def _cells(self):
        if self.mode == "roll":
            return self.roll_row
        return self._memory().setdefault(self.row, [""] * COLUMNS)

    def put(self, text):
        if self.mode is None:
            return
        cells = self._cells()
        for ch in text:
            cells[min(self.column, COLUMNS - 1)] = ch
            self.column = min(self.column + 1, COLUMNS)

    def backspace(self):
        if self.mode is None or self.column == 0:
            return
        self.column -= 1
        self._cells()[self.column] = ""

    def rolling_text(self):
        return " ".join("".join(self.roll_row).split())

    def finish_row(self, out):
        text = self.rolling_text()
        if text:
            out.append((self.name, "caption", text))
        self.roll_row = [""] * COLUMNS
        self.column = 0

    def command(self, code, out):
        if code == 0x20:  # resume caption loading: pop-on
            if self.mode == "roll":
                self.finish_row(out)
            self.mode = "pop"
        elif code in (0x25, 0x26, 0x27):  # roll-up, 2 to 4 rows
            if self.mode != "roll":
                self.displayed, self.loading = {}, {}
                self.roll_row = [""] * COLUMNS
                self.column = 0
            self.mode = "roll"
        elif code == 0x29:  # resume direct captioning: paint-on
            if self.mode == "roll":
                self.finish_row(out)
            self.mode = "paint"
        elif code == 0x21:
            self.backspace()
        elif code == 0x24:  # delete to the end of the row
            if self.mode is not None:
                cells = self._cells()
                for i in range(self.column, COLUMNS):
                    cells[i] = ""
        elif code == 0x2C:  # erase displayed memory
            if self.mode == "roll":
                self.finish_row(out)
            elif self.mode == "paint":
                text = screen_text(self.displayed)
                if text:
                    out.append((self.name, "caption", text))
            self.displayed = {}
        elif code == 0x2D:  # carriage return
            if self.mode == "roll":
                self.finish_row(out)
        elif code == 0x2E:  # erase non-displayed memory
            self.loading = {}
        elif code == 0x2F:  # end of caption: the loaded caption is shown
            if self.mode == "roll":
                self.finish_row(out)
            self.mode = "pop"
            self.displayed, self.loading = self.loading, self.displayed
            text = screen_text(self.displayed)
            if text:
                out.append((self.name, "caption", text))

    def address(self, row, column):
        self.row = row
        self.column = column

    def pending(self):
        """What is on screen but not yet shown as a caption: the roll-up row being typed."""
        if self.mode == "roll":
            return self.rolling_text()
        if self.mode == "paint":
            return screen_text(self.displayed)
        return ""


class FieldDecoder:
    """The CEA-608 pairs of one field of one source, decoded across posts."""

    def __init__(self, field):
        names = ("CC1", "CC2") if field == 1 else ("CC3", "CC4")
        self.channels = [Channel(names[0]), Channel(names[1])]
        self.current = 0
        self.last_control = None
        self.xds = False

    def feed(self, snapshot):
        """Decodes a snapshot's pairs; (channel, "caption", text) events in order."""
        out = []
        for _, pairs in snapshot_lines(snapshot):
            for pair in pairs.split():
                try:
                    b1, b2 = int(pair[:2], 16) & 0x7F, int(pair[2:4], 16) & 0x7F
                except ValueError:
                    continue
                self._pair(b1, b2, out)
        return out

    def _pair(self, b1, b2, out):
        if 0x10 <= b1 <= 0x1F:
            # Control codes come twice: the copy right behind one is dropped.
            if self.last_control == (b1, b2):
                self.last_control = None
                return
            self.last_control = (b1, b2)
            self.xds = False
            self.current = 1 if b1 & 0x08 else 0
            self._control(b1 & 0x17, b2, self.channels[self.current], out)
            return
        self.last_control = None
        if 0x01 <= b1 <= 0x0F:  # extended data services, field 2
            self.xds = b1 != 0x0F
            return
        if self.xds:
            return
        self.channels[self.current].put("".join(BASIC_608.get(b, chr(b)) for b in (b1, b2) if b >= 0x20))

    @staticmethod
    def _control(b1, b2, channel, out):
        if b1 in (0x14, 0x15) and 0x20 <= b2 <= 0x2F:
            channel.command(b2, out)
        elif b2 >= 0x40:
            row = PAC_ROWS.get((b1, 1 if b2 & 0x20 else 0))
            if row is not None:
                channel.address(row, ((b2 & 0x0E) >> 1) * 4 if b2 & 0x10 else 0)
        elif b1 == 0x11 and 0x30 <= b2 <= 0x3F:
            channel.put(SPECIAL_608[b2 - 0x30])
        elif b1 == 0x11 and 0x20 <= b2 <= 0x2F:  # a mid-row code shows as a space
            channel.put(" ")
        elif b1 in (0x12, 0x13) and 0x20 <= b2 <= 0x3F:
            # An extended character replaces the basic one sent before it.
            channel.backspace()
            channel.put(EXTENDED_608[b1][b2 - 0x20])
        elif b1 == 0x17 and 0x21 <= b2 <= 0x23:  # tab offsets
            channel.column = min(channel.column + b2 - 0x20, COLUMNS)


class Archive:
    """What the endpoint keeps between posts: each source's decoders and SCC sessions."""

    def __init__(self, scc_dir):
        self.scc_dir = scc_dir
        self.decoders = {}
        self.sessions = {}  # source -> (sessions by field, time of its last post)
        self.scc_problem = None

    def captions(self, source, field, snapshot):
        decoder = self.decoders.setdefault((source, field), FieldDecoder(field))
        events = decoder.feed(snapshot)
        for channel in decoder.channels:
            text = channel.pending()
            if text:
                events.append((channel.name, "typed", text))
        return events

    def write_scc(self, source, post_time, duration, snapshots):
        """Writes the post's files and adds to the source's session; the paths written."""
        written = []
        try:
            os.makedirs(self.scc_dir, exist_ok=True)
            now, span = number(post_time), number(duration)
            sessions, last = self.sessions.get(source, ({}, None))
            if (now is not None and span is not None and last is not None and now - span > last + SESSION_SLACK) \
                    or (now is not None and last is not None and now < last):
                sessions = {}
            self.sessions[source] = (sessions, now if now is not None else last)
            for field, snapshot in snapshots:
                path = write_scc(self.scc_dir, source, post_time, field, snapshot)
                if path:
                    written.append(path)
                session = sessions.get(field)
                if session is None:
                    session = SccSession(self.scc_dir, source, post_time, field)
                if session.add(snapshot):
                    sessions[field] = session
                    written.append(session.path)
        except OSError as e:
            problem = f"{type(e).__name__}: {e}"
            if problem != self.scc_problem:
                print(f"archive:   cannot write SCC files in {self.scc_dir} ({problem}); "
                      "posts are still answered and shown", flush=True)
            self.scc_problem = problem
            return written
        self.scc_problem = None
        return written


def main():
    parser = argparse.ArgumentParser(description="Local HTTP endpoint for the relay's caption archive")
    parser.add_argument("--scc-dir", help="also write the snapshots here as .scc files (made when missing)")
    parser.add_argument("port_file")
    parser.add_argument("max_posts", nargs="?", type=int, default=0)
    args = parser.parse_args()
    if args.scc_dir:
        try:
            os.makedirs(args.scc_dir, exist_ok=True)
            if not os.access(args.scc_dir, os.W_OK | os.X_OK):
                raise PermissionError("not writable")
        except OSError as e:
            print(f"archive-endpoint: cannot use --scc-dir {args.scc_dir}: {e}", file=sys.stderr)
            return 2
    archive = Archive(args.scc_dir)
    state = {"posts_with_captions": 0}

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def do_POST(self):
            length = self.headers.get("Content-Length") or "0"
            length = int(length) if length.strip().isdigit() else 0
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
                # The snapshots' tabs and line ends may stand raw in the strings.
                payload = json.loads(body, strict=False)
            except ValueError as e:
                print(f"archive: POST {self.path}: not JSON ({e}), {len(body)} bytes", flush=True)
                return
            if not isinstance(payload, dict):
                print(f"archive: POST {self.path}: JSON but no object, {len(body)} bytes", flush=True)
                return
            data = payload.get("CaptionData", {})
            if not isinstance(data, dict):
                data = {}
            snapshots = []
            for field, key in ((1, "S1data"), (2, "S2data")):
                text = data.get(key, "")
                snapshots.append((field, text if isinstance(text, str) else ""))
            source = payload.get("feedID")
            post_time = payload.get("time")
            print(f"archive: POST {self.path}: source {source}, time {post_time} ({clock(post_time)}), "
                  f"{payload.get('dur')} s, format {data.get('format')}", flush=True)
            for stamp, pairs in snapshot_lines(snapshots[0][1]):
                shown = "?" if stamp is None else f"{stamp:.3f}"
                print(f"archive:   {clock(stamp)}  {shown}\t{pairs}", flush=True)
            for field, snapshot in snapshots:
                for channel, kind, text in archive.captions(str(source), field, snapshot):
                    label = kind if channel == "CC1" else f"{kind} {channel}"
                    print(f"archive:   {label}: {text}", flush=True)
            if args.scc_dir:
                for path in archive.write_scc(str(source), post_time, payload.get("dur"), snapshots):
                    print(f"archive:   written {path}", flush=True)
            if snapshots[0][1]:
                state["posts_with_captions"] += 1
            if args.max_posts and state["posts_with_captions"] >= args.max_posts:
                # serve_forever is stopped from another thread, once this answer is out.
                threading.Thread(target=self.server.shutdown).start()

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    with open(args.port_file, "w") as f:
        f.write(f"{server.server_address[1]}\n")
    print(f"archive: listening on http://127.0.0.1:{server.server_address[1]}/archive", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
