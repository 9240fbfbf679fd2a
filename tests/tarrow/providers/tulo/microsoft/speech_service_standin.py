#!/usr/bin/env python3
"""Loopback stand-in for the vendor's speech-to-text WebSocket service.

Listens on 127.0.0.1 over TLS and answers the vendor's speech SDK with the
service's documented messages: text frames of header lines ("X-RequestId",
"Content-Type", "Path"), a blank line and a JSON body, each carrying the
request id of the client's turn. For every phrase of the phrase file it
hears enough audio for, it sends speech.startDetected, one
speech.hypothesis per growing prefix of the phrase, speech.endDetected and
a detailed speech.phrase (NBest, no DisplayText); a turn.start opens the
turn at its first audio and turn.end closes it after the last phrase.

With --end-phrase, that phrase is spoken through the end of the audio: its
first half comes as a hypothesis once --bytes-per-phrase of audio came, and
the whole phrase (then turn.end) only when the client ends its audio (an
audio message with no body), unless --silent-at-end.

With --fail-connections N, each of the first N connections is closed with
code 1011 (a server error) once half a phrase of audio came on it, before
any phrase. The SDK connects again by itself a few times before it cancels
the recognition.

A handshake whose Ocp-Apim-Subscription-Key is not --key is refused with
HTTP 401, as the service refuses a wrong key.

What it sees goes to standard output, one JSON object per line (the key
itself never, only whether it matched):

  {"event": "ready", "port": N}
  {"event": "connect", "conn": C, "path": "/p?q", "header_names": [...], "key_ok": bool}
  {"event": "rejected", "conn": C, "status": 401}
  {"event": "text", "conn": C, "path": "speech.config", "body": {...}}
  {"event": "audio", "conn": C, "first": true, "bytes": 44, "content_type": "audio/x-wav"}
                                   (a turn's first audio message: the stream's header)
  {"event": "audio", "conn": C, "first": false, "bytes": N, "total": T, "sha256": "..."}
                                   (PCM; total and digest of all PCM of the connection so far)
  {"event": "audio_end", "conn": C}  (the client ended its audio)
  {"event": "sent", "conn": C, "path": "speech.phrase", "body": {...}}
  {"event": "failed", "conn": C, "code": 1011}  (--fail-connections)
  {"event": "closed", "conn": C}

It ends when its standard input ends, so it never outlives its test.

Usage: speech_service_standin.py --tls CERT KEY --key KEY --phrases FILE
       [--bytes-per-phrase N] [--end-phrase TEXT [--silent-at-end]]
       [--fail-connections N]
"""
import argparse
import asyncio
import hashlib
import http
import json
import os
import ssl
import struct
import sys
import threading
import urllib.parse
import uuid

import websockets
import websockets.datastructures
import websockets.server

_out_lock = threading.Lock()
ARGS = None
PHRASES = []
COUNT = 0

# 100 ns units, as the service counts time.
TICKS_PER_MS = 10000
# Bytes of 16 kHz 16-bit mono audio in one millisecond.
BYTES_PER_MS = 32


def emit(event):
    with _out_lock:
        sys.stdout.write(json.dumps(event) + "\n")
        sys.stdout.flush()


def parse_headers(text):
    headers = {}
    for line in text.split("\r\n"):
        name, sep, value = line.partition(":")
        if sep:
            headers[name.strip().lower()] = value.strip()
    return headers


def parse_message(data):
    """Headers and body of one client message, text or binary."""
    if isinstance(data, str):
        head, _, body = data.partition("\r\n\r\n")
        return parse_headers(head), body
    if len(data) < 2:
        return {}, b""
    (length,) = struct.unpack(">H", data[:2])
    head = data[2:2 + length].decode("utf-8", "replace")
    return parse_headers(head), data[2 + length:]


def message(path, request_id, body):
    return ("X-RequestId: %s\r\nContent-Type: application/json; charset=utf-8\r\nPath: %s\r\n\r\n%s"
            % (request_id, path, json.dumps(body)))


class Turn:
    def __init__(self, request_id):
        self.request_id = request_id
        self.started = False


class Connection:
    """The phrases go on across the SDK's turns on one connection."""
    def __init__(self):
        self.audio_bytes = 0
        self.digest = hashlib.sha256()
        self.next_phrase = 0
        self.ended = False
        self.end_phrase_begun = False


class StandInProtocol(websockets.server.WebSocketServerProtocol):
    async def process_request(self, path, request_headers):
        global COUNT
        COUNT += 1
        self.conn_no = COUNT
        # The SDK sends the key as a query parameter; other clients as a header.
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query)
        key = request_headers.get("Ocp-Apim-Subscription-Key", "") or query.get("Ocp-Apim-Subscription-Key", [""])[0]
        key_ok = key == ARGS.key
        shown = path.replace(urllib.parse.quote(key, safe=""), "KEY").replace(key, "KEY") if key else path
        emit({"event": "connect", "conn": self.conn_no, "path": shown,
              "header_names": sorted({k for k, _ in request_headers.raw_items()}), "key_ok": key_ok})
        if not key_ok:
            emit({"event": "rejected", "conn": self.conn_no, "status": 401})
            return (http.HTTPStatus.UNAUTHORIZED, websockets.datastructures.Headers([("Content-Type", "text/plain")]),
                    b"Access denied due to invalid subscription key or wrong API endpoint.")
        return None


async def send(ws, conn, path, turn, body):
    await ws.send(message(path, turn.request_id, body))
    emit({"event": "sent", "conn": conn, "path": path, "body": body})


async def answer_audio(ws, conn, state, turn):
    if not turn.started:
        turn.started = True
        await send(ws, conn, "turn.start", turn, {"context": {"serviceTag": uuid.uuid4().hex}})
    while state.next_phrase < len(PHRASES) and state.audio_bytes >= (state.next_phrase + 1) * ARGS.bytes_per_phrase:
        index = state.next_phrase
        state.next_phrase += 1
        words = PHRASES[index].split()
        offset = index * ARGS.bytes_per_phrase // BYTES_PER_MS * TICKS_PER_MS
        duration = len(words) * 300 * TICKS_PER_MS
        await send(ws, conn, "speech.startDetected", turn, {"Offset": offset})
        for n in range(1, len(words) + 1):
            await send(ws, conn, "speech.hypothesis", turn,
                       {"Text": " ".join(words[:n]).lower(), "Offset": offset, "Duration": n * 300 * TICKS_PER_MS})
        await send(ws, conn, "speech.endDetected", turn, {"Offset": offset + duration})
        display = PHRASES[index]
        lexical = display.lower().rstrip(".?!").replace(",", "")
        await send(ws, conn, "speech.phrase", turn, {
            "RecognitionStatus": "Success", "Offset": offset, "Duration": duration,
            "NBest": [{"Confidence": 0.93, "Lexical": lexical, "ITN": lexical, "MaskedITN": lexical,
                       "Display": display}]})
    if ARGS.end_phrase and not state.end_phrase_begun and state.audio_bytes >= ARGS.bytes_per_phrase:
        state.end_phrase_begun = True
        words = ARGS.end_phrase.split()
        await send(ws, conn, "speech.startDetected", turn, {"Offset": 0})
        await send(ws, conn, "speech.hypothesis", turn,
                   {"Text": " ".join(words[:len(words) // 2]).lower(), "Offset": 0,
                    "Duration": len(words) // 2 * 300 * TICKS_PER_MS})
    if ARGS.end_phrase:
        return
    if state.next_phrase == len(PHRASES) and not state.ended:
        state.ended = True
        await send(ws, conn, "turn.end", turn, {})


async def answer_audio_end(ws, conn, state, turn):
    emit({"event": "audio_end", "conn": conn})
    if not ARGS.end_phrase or ARGS.silent_at_end or state.ended:
        return
    state.ended = True
    words = ARGS.end_phrase.split()
    duration = len(words) * 300 * TICKS_PER_MS
    await send(ws, conn, "speech.endDetected", turn, {"Offset": duration})
    lexical = ARGS.end_phrase.lower().rstrip(".?!").replace(",", "")
    await send(ws, conn, "speech.phrase", turn, {
        "RecognitionStatus": "Success", "Offset": 0, "Duration": duration,
        "NBest": [{"Confidence": 0.93, "Lexical": lexical, "ITN": lexical, "MaskedITN": lexical,
                   "Display": ARGS.end_phrase}]})
    await send(ws, conn, "turn.end", turn, {})


async def handler(ws, path=None):
    conn = ws.conn_no
    turns = {}
    state = Connection()
    try:
        async for data in ws:
            headers, body = parse_message(data)
            request_id = headers.get("x-requestid", "")
            kind = headers.get("path", "")
            if isinstance(data, str):
                try:
                    parsed = json.loads(body) if body else None
                except ValueError:
                    parsed = body
                emit({"event": "text", "conn": conn, "path": kind, "body": parsed})
                continue
            if kind != "audio":
                continue
            turn = turns.get(request_id)
            if turn is None:
                # A turn's first audio message carries the stream's header.
                turn = turns[request_id] = Turn(request_id)
                emit({"event": "audio", "conn": conn, "bytes": len(body), "first": True,
                      "content_type": headers.get("content-type", "")})
                continue
            if not body:
                await answer_audio_end(ws, conn, state, turn)
                continue
            state.audio_bytes += len(body)
            state.digest.update(body)
            emit({"event": "audio", "conn": conn, "bytes": len(body), "first": False, "total": state.audio_bytes,
                  "sha256": state.digest.hexdigest()})
            if conn <= ARGS.fail_connections and state.audio_bytes >= ARGS.bytes_per_phrase // 2:
                emit({"event": "failed", "conn": conn, "code": 1011})
                await ws.close(1011, "Internal server error")
                break
            await answer_audio(ws, conn, state, turn)
    except websockets.ConnectionClosed:
        pass
    emit({"event": "closed", "conn": conn})


def read_stdin(loop, stop):
    for _ in sys.stdin:
        pass
    loop.call_soon_threadsafe(stop.set_result, None)


async def main():
    global ARGS, PHRASES
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"), required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--phrases", required=True)
    parser.add_argument("--bytes-per-phrase", type=int, default=32000)
    parser.add_argument("--end-phrase", default="")
    parser.add_argument("--silent-at-end", action="store_true")
    parser.add_argument("--fail-connections", type=int, default=0)
    ARGS = parser.parse_args()
    with open(ARGS.phrases, encoding="utf-8") as f:
        PHRASES = [line.strip() for line in f if line.strip()]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(ARGS.tls[0], ARGS.tls[1])
    loop = asyncio.get_running_loop()
    stop = loop.create_future()
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=context, create_protocol=StandInProtocol,
                                ping_interval=None, compression=None, max_size=None) as server:
        emit({"event": "ready", "port": server.sockets[0].getsockname()[1]})
        threading.Thread(target=read_stdin, args=(loop, stop), daemon=True).start()
        await stop
        os._exit(0)


if __name__ == "__main__":
    asyncio.run(main())
