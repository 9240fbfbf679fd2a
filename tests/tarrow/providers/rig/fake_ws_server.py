#!/usr/bin/env python3
"""Loopback stand-in for a recogniser's WebSocket service.

Listens on 127.0.0.1 (plain ws, or wss with --tls), speaks what a test
scripts and records what it receives. Everything it sees is reported on
standard output, one JSON object per line:

  {"event": "ready", "port": N}
  {"event": "connect", "conn": C, "path": "/p?q", "headers": [[name, value], ...]}
  {"event": "rejected", "conn": C, "status": S}
  {"event": "text", "conn": C, "data": "..."}
  {"event": "binary", "conn": C, "hex": "..."}
  {"event": "closed", "conn": C, "code": N, "reason": "..."}
  {"event": "script_done", "conn": C}
  {"event": "ack", "seq": N}            (a command from standard input was carried out)
  {"event": "error", "message": "..."}

Connections are numbered from 1 in the order their requests arrive.

A script (--script FILE, JSON) gives each connection a list of steps, run in
order: {"connections": [[steps of 1], [steps of 2], ...], "default": [steps]}
(connections past the list use "default"). Steps:

  {"reject": 401, "body": "text"}   refuse the handshake (first step only);
                                    with "body_later": true the body goes
                                    out 50 ms after the head, in a write
                                    (a TLS record) of its own, and with
                                    "content_type" its type is that
  {"send_text": "..."}              send a text frame
  {"send_binary": "hex"}            send a binary frame
  {"expect": "text"|"binary"|"any", "count": N}
                                    wait until N more such frames arrived
  {"close": 1000, "reason": "..."}  close with that code
  {"drop": true}                    cut the TCP connection without a close frame

Commands on standard input, one JSON object per line, at any time:

  {"cmd": "send_text", "conn": C, "data": "...", "seq": N}
  {"cmd": "send_binary", "conn": C, "hex": "...", "seq": N}
  {"cmd": "close", "conn": C, "code": 1000, "reason": "...", "seq": N}
  {"cmd": "drop", "conn": C, "seq": N}
  {"cmd": "quit"}

The server ends when standard input ends, so it never outlives its test.

Usage: fake_ws_server.py [--tls CERT KEY] [--script FILE]
"""
import argparse
import asyncio
import http
import json
import logging
import os
import ssl
import sys
import threading

import websockets
import websockets.datastructures
import websockets.server

_out_lock = threading.Lock()


def emit(event):
    with _out_lock:
        sys.stdout.write(json.dumps(event) + "\n")
        sys.stdout.flush()


class Harness:
    def __init__(self, script):
        self.script = script or {}
        self.count = 0
        self.sockets = {}       # conn number -> websocket
        self.received = {}      # conn number -> asyncio.Condition-guarded counters
        self.conditions = {}

    def steps_for(self, number):
        listed = self.script.get("connections", [])
        if number <= len(listed):
            return listed[number - 1]
        return self.script.get("default", [])


HARNESS = None


class RecordingProtocol(websockets.server.WebSocketServerProtocol):
    def write_http_response(self, status, headers, body=None):
        # One write for head and body, as a service's front end sends a
        # small refusal: the client reads the body that came with the head.
        # A step may ask for the body in a later write instead.
        self.response_headers = headers
        response = ("HTTP/1.1 %d %s\r\n" % (status.value, status.phrase)) + str(headers)
        if getattr(self, "body_later", False) and body:
            self.transport.write(response.encode())
            self.later_body = body
            return
        self.transport.write(response.encode() + (body or b""))

    async def close_transport(self):
        body = getattr(self, "later_body", None)
        if body:
            self.later_body = None
            await asyncio.sleep(0.05)
            self.transport.write(body)
            await asyncio.sleep(0.05)
        await super().close_transport()

    async def process_request(self, path, request_headers):
        HARNESS.count += 1
        self.conn_no = HARNESS.count
        emit({"event": "connect", "conn": self.conn_no, "path": path,
              "headers": [[k, v] for k, v in request_headers.raw_items()]})
        steps = HARNESS.steps_for(self.conn_no)
        self.steps = list(steps)
        if self.steps and "reject" in self.steps[0]:
            step = self.steps.pop(0)
            status = int(step["reject"])
            self.body_later = bool(step.get("body_later", False))
            emit({"event": "rejected", "conn": self.conn_no, "status": status})
            content_type = step.get("content_type", "text/plain")
            return (http.HTTPStatus(status), websockets.datastructures.Headers([("Content-Type", content_type)]),
                    step.get("body", "").encode("utf-8"))
        return None


async def run_steps(ws, number, steps, counts, cond):
    for step in steps:
        if "send_text" in step:
            await ws.send(step["send_text"])
        elif "send_binary" in step:
            await ws.send(bytes.fromhex(step["send_binary"]))
        elif "expect" in step:
            kind = step["expect"]
            want = int(step.get("count", 1))
            async with cond:
                base = counts[kind]
                await cond.wait_for(lambda: counts[kind] - base >= want or counts["closed"])
        elif "close" in step:
            await ws.close(int(step["close"]), step.get("reason", ""))
        elif "drop" in step:
            ws.transport.abort()
        else:
            emit({"event": "error", "message": "unknown step %r" % (step,)})
    emit({"event": "script_done", "conn": number})


async def handler(ws, path=None):
    number = ws.conn_no
    HARNESS.sockets[number] = ws
    counts = {"text": 0, "binary": 0, "any": 0, "closed": False}
    cond = asyncio.Condition()
    script = asyncio.ensure_future(run_steps(ws, number, ws.steps, counts, cond))
    try:
        async for message in ws:
            if isinstance(message, str):
                emit({"event": "text", "conn": number, "data": message})
                kind = "text"
            else:
                emit({"event": "binary", "conn": number, "hex": message.hex()})
                kind = "binary"
            async with cond:
                counts[kind] += 1
                counts["any"] += 1
                cond.notify_all()
    except websockets.ConnectionClosed:
        pass
    async with cond:
        counts["closed"] = True
        cond.notify_all()
    emit({"event": "closed", "conn": number, "code": ws.close_code, "reason": ws.close_reason or ""})
    try:
        await asyncio.wait_for(script, timeout=5)
    except Exception:
        script.cancel()


async def carry_out(command):
    cmd = command.get("cmd")
    ws = HARNESS.sockets.get(command.get("conn"))
    try:
        if ws is None:
            raise ValueError("no connection %r" % (command.get("conn"),))
        if cmd == "send_text":
            await ws.send(command["data"])
        elif cmd == "send_binary":
            await ws.send(bytes.fromhex(command["hex"]))
        elif cmd == "close":
            await ws.close(int(command.get("code", 1000)), command.get("reason", ""))
        elif cmd == "drop":
            ws.transport.abort()
        else:
            raise ValueError("unknown command %r" % (cmd,))
    except Exception as e:  # reported, the server goes on
        emit({"event": "error", "message": str(e)})
    emit({"event": "ack", "seq": command.get("seq", 0)})


def read_commands(loop, stop):
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            command = json.loads(line)
        except ValueError as e:
            emit({"event": "error", "message": "bad command: %s" % e})
            continue
        if command.get("cmd") == "quit":
            break
        asyncio.run_coroutine_threadsafe(carry_out(command), loop)
    loop.call_soon_threadsafe(stop.set_result, None)


async def main():
    global HARNESS
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr, format="fake_ws_server: %(message)s")
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--script")
    args = parser.parse_args()
    script = None
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            script = json.load(f)
    HARNESS = Harness(script)
    context = None
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
    loop = asyncio.get_running_loop()
    stop = loop.create_future()
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=context, create_protocol=RecordingProtocol,
                                ping_interval=None, compression=None, max_size=None) as server:
        port = server.sockets[0].getsockname()[1]
        emit({"event": "ready", "port": port})
        threading.Thread(target=read_commands, args=(loop, stop), daemon=True).start()
        await stop
        # Gone at once: open connections are cut, not closed politely, so
        # that no test waits for a client that is no longer served.
        with _out_lock:
            sys.stdout.flush()
        os._exit(0)


if __name__ == "__main__":
    asyncio.run(main())
