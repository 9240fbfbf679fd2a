#!/usr/bin/python3
"""A speech recogniser on this machine for tarrow's on-premises recogniser.

Speaks the real-time protocol as tarrow's on-premises Speechmatics client
uses it, on a plain WebSocket at 127.0.0.1 (path /v2), and recognises with
Debian's pocketsphinx and its US English model (packages python3-pocketsphinx
and pocketsphinx-en-us); nothing is fetched at run time.

A stream runs like this:
  client: {"message": "StartRecognition", "audio_format": {"type": "raw",
           "encoding": "pcm_s16le", "sample_rate": 16000},
           "transcription_config": {"language": "en", ...}}
  server: {"message": "RecognitionStarted", "id": "..."}
  client: binary frames of 16 kHz 16-bit little-endian mono PCM
  server: {"message": "AudioAdded", "seq_no": N} for each frame, and
          {"message": "AddTranscript", "metadata": {...}, "results": [...]}
          with each word's "start_time" and "end_time" (seconds from the
          stream's first sample) once the word is final
  client: {"message": "EndOfStream", "last_seq_no": N}
  server: the last words, then {"message": "EndOfTranscript"}

A word is final once it and the words before it have stayed the same for
about a second of audio, or when its utterance ends (half a second of
silence after it, or the end of the stream); a word once sent is never
revised. Errors are {"message": "Error", "type": ..., "reason": ...},
after which the server closes the connection: "invalid_audio_type" for an
audio format other than raw pcm_s16le at 16000 Hz, "invalid_model" for a
language other than "en", "protocol_error" for a second StartRecognition,
audio or an end of stream before the start, "invalid_message" for text that
is not a JSON object or names no message this server knows, and
"buffer_error" for a stream that sends audio far faster than it can be
recognised.

Usage: local-recogniser.py [--host 127.0.0.1] [--port 9000] [--max-streams 6]
                           [--model-dir DIR] [--timings FILE]
--port 0 picks a free port. The model is loaded once before it listens; once
listening it prints one line, "local-recogniser: listening on HOST:PORT".
SIGTERM or SIGINT stop it within a second, whatever the streams are doing:
open streams are closed (code 1001), those that do not finish closing in half
a second are dropped, and it exits with status 0.

--timings FILE appends one JSON object a line, written as it happens, for
measuring how long results take; times ("at", "audio_at", "sent_at") are
seconds of the monotonic clock (CLOCK_MONOTONIC), "stream" tells the streams
apart:
  {"event": "start", "stream": S, "at": T}   recognition started
  {"event": "audio", "stream": S, "seconds": A, "at": T}   every half second
      of stream audio, once it is recognised (its final words already sent);
      T is when that audio arrived
  {"event": "final", "stream": S, "word": W, "end_time": E, "audio_at": T1,
   "sent_at": T2}   a final word: T1 is when the audio holding its end
      arrived, T2 when its transcript was sent
"""
import argparse
import asyncio
import concurrent.futures
import http
import json
import logging
import os
import signal
import sys
import threading
import time
import uuid

import websockets
import websockets.server

MODEL_DIR = "/usr/share/pocketsphinx/model/en-us"
SAMPLE_RATE = 16000
FRAMES_PER_SECOND = 100          # pocketsphinx's 10 ms frames
STABLE_FRAMES = 100              # a second of audio unchanged makes a word final
UTTERANCE_END_FRAMES = 50        # half a second of silence ends an utterance
MAX_UTTERANCE_FRAMES = 3000      # 30 s: longer utterances are ended anyway
HYPOTHESIS_EVERY_FRAMES = 10     # look at the best path every 100 ms of audio
MAX_BACKLOG_SECONDS = 120        # audio waiting to be recognised, at most
MAX_MESSAGE_BYTES = 1 << 20
PROGRESS_EVERY_SAMPLES = SAMPLE_RATE // 2   # the timings' "audio" events
STOP_GRACE_SECONDS = 0.5         # streams closing on a stop, at most

log = logging.getLogger("local-recogniser")


def is_filler(word):
    return word.startswith("<") or word.startswith("[") or word.startswith("+")


def spelling(word):
    """The dictionary's word without its pronunciation variant: read(2) -> read."""
    at = word.find("(")
    return word[:at] if at > 0 else word


class PocketSphinx:
    """The model, set up once before any stream starts. pocketsphinx keeps its
    log file process-wide and each decoder made with "-logfn" reopens it:
    decoders made at once on several threads raced there, and a stream could
    hang or crash in its set-up. Only the first decoder names the log; the
    rest are made one at a time under a lock."""

    def __init__(self, model_dir):
        from pocketsphinx.pocketsphinx import Decoder
        self._decoder_class = Decoder
        self._model_dir = model_dir
        self._lock = threading.Lock()
        # Proves the model loads, and serves the first stream.
        self._spare = Decoder(self._config(set_log=True))

    def _config(self, set_log):
        config = self._decoder_class.default_config()
        config.set_string("-hmm", os.path.join(self._model_dir, "en-us"))
        config.set_string("-lm", os.path.join(self._model_dir, "en-us.lm.bin"))
        config.set_string("-dict", os.path.join(self._model_dir, "cmudict-en-us.dict"))
        if set_log:
            config.set_string("-logfn", os.devnull)
        # Our own end-pointing keeps frame numbers equal to stream time.
        config.set_boolean("-remove_silence", False)
        return config

    def decoder(self):
        with self._lock:
            if self._spare is not None:
                spare, self._spare = self._spare, None
                return spare
            return self._decoder_class(self._config(set_log=False))


class Recognition:
    """One stream's decoder and the words it has made final. Not thread-safe:
    one worker thread per stream calls it."""

    def __init__(self, sphinx):
        self.decoder = sphinx.decoder()
        self.logmath = self.decoder.get_logmath()
        self.decoder.start_utt()
        self.frames = 0              # 10 ms frames fed so far
        self.samples = 0
        self.utterance_start = 0
        self.last_look = 0
        self.sent_end = 0            # end frame of the last final word
        self.pending = []            # [(word, start, end)] after sent_end, not yet final
        self.since = []              # the frame at which each pending prefix was first seen
        self.arrivals = []           # [(samples so far, arrival time)] of recent chunks, for the timings

    def _words(self):
        words = []
        for seg in self.decoder.seg():
            if is_filler(seg.word):
                continue
            # Words that began before the last final word's end were sent.
            if seg.start_frame < self.sent_end - 2:
                continue
            confidence = min(1.0, max(0.0, self.logmath.exp(seg.prob))) if seg.prob else 1.0
            words.append((spelling(seg.word), max(seg.start_frame, self.sent_end), seg.end_frame, confidence))
        return words

    def _take(self, count):
        finals = self.pending[:count]
        self.pending = self.pending[count:]
        self.since = self.since[count:]
        if finals:
            self.sent_end = finals[-1][2] + 1
        return finals

    def _look(self):
        words = self._words()
        same = 0
        while same < len(words) and same < len(self.pending) and words[same][0] == self.pending[same][0]:
            same += 1
        self.since = self.since[:same] + [self.frames] * (len(words) - same)
        self.pending = words
        stable = 0
        while stable < len(self.pending) and self.frames - self.since[stable] >= STABLE_FRAMES:
            stable += 1
        return self._take(stable)

    def _end_utterance(self):
        self.decoder.end_utt()
        self.pending = self._words()
        self.since = [self.frames] * len(self.pending)
        finals = self._take(len(self.pending))
        self.decoder.start_utt()
        self.utterance_start = self.frames
        return finals

    def feed(self, pcm, arrived=None):
        """Recognises a chunk; returns the words that became final."""
        self.decoder.process_raw(pcm, False, False)
        self.samples += len(pcm) // 2
        if arrived is not None:
            self.arrivals.append((self.samples, arrived))
            # Words end at most an utterance before the newest audio.
            while len(self.arrivals) > 1 and \
                    self.samples - self.arrivals[0][0] > (MAX_UTTERANCE_FRAMES + 200) * SAMPLE_RATE // FRAMES_PER_SECOND:
                self.arrivals.pop(0)
        self.frames = self.samples * FRAMES_PER_SECOND // SAMPLE_RATE
        if self.frames - self.last_look < HYPOTHESIS_EVERY_FRAMES:
            return []
        self.last_look = self.frames
        finals = self._look()
        silent_after = self.pending and self.frames - self.pending[-1][2] >= UTTERANCE_END_FRAMES
        if silent_after or self.frames - self.utterance_start >= MAX_UTTERANCE_FRAMES:
            finals += self._end_utterance()
        return finals

    def finish(self):
        return self._end_utterance()

    def arrival_of(self, end_frame):
        """When the chunk holding the end of a word (its last frame) arrived; None without timings."""
        sample = (end_frame + 1) * SAMPLE_RATE // FRAMES_PER_SECOND
        for samples, arrived in self.arrivals:
            if samples >= sample:
                return arrived
        return self.arrivals[-1][1] if self.arrivals else None


def transcript(words):
    results = []
    for word, start, end, confidence in words:
        results.append({
            "type": "word",
            "start_time": start / FRAMES_PER_SECOND,
            "end_time": (end + 1) / FRAMES_PER_SECOND,
            "alternatives": [{"content": word, "confidence": round(confidence, 4), "language": "en"}],
        })
    return json.dumps({
        "message": "AddTranscript",
        "format": "2.9",
        "metadata": {
            "start_time": results[0]["start_time"],
            "end_time": results[-1]["end_time"],
            "transcript": " ".join(w[0] for w in words) + " ",
        },
        "results": results,
    })


class StreamError(Exception):
    def __init__(self, kind, reason):
        super().__init__(reason)
        self.kind = kind
        self.reason = reason


def check_start(request):
    audio = request.get("audio_format")
    if not isinstance(audio, dict) or audio.get("type") != "raw" or audio.get("encoding") != "pcm_s16le" \
            or audio.get("sample_rate") != SAMPLE_RATE:
        raise StreamError("invalid_audio_type", "only raw pcm_s16le audio at 16000 Hz is supported")
    config = request.get("transcription_config")
    language = config.get("language") if isinstance(config, dict) else None
    if language != "en":
        raise StreamError("invalid_model", "language %s is not available here; only en is" % json.dumps(language))


class Server:
    def __init__(self, args, sphinx, timings=None):
        self.args = args
        self.sphinx = sphinx
        self.streams = set()
        self.timings = timings

    def note(self, **event):
        """One line of the timings file; only the event loop's thread writes it."""
        if self.timings is not None:
            self.timings.write(json.dumps(event) + "\n")
            self.timings.flush()

    async def send_finals(self, ws, recognition, finals):
        await ws.send(transcript(finals))
        if self.timings is None:
            return
        sent = time.monotonic()
        for word, _, end, _ in finals:
            self.note(event="final", stream=id(ws), word=word, end_time=(end + 1) / FRAMES_PER_SECOND,
                      audio_at=recognition.arrival_of(end), sent_at=sent)

    async def refuse_when_full(self, path, headers):
        if len(self.streams) >= self.args.max_streams:
            return (http.HTTPStatus.SERVICE_UNAVAILABLE, [("Content-Type", "text/plain")],
                    b"all recognition streams are in use\n")
        return None

    async def serve(self, ws, path=None):
        self.streams.add(ws)
        worker = concurrent.futures.ThreadPoolExecutor(max_workers=1)
        try:
            await self.run_stream(ws, worker)
        except StreamError as e:
            log.warning("stream %s: %s: %s", id(ws), e.kind, e.reason)
            try:
                await ws.send(json.dumps({"message": "Error", "type": e.kind, "reason": e.reason}))
                await ws.close(1011, e.kind)
            except websockets.ConnectionClosed:
                pass
        except websockets.ConnectionClosed:
            pass
        finally:
            self.streams.discard(ws)
            # Never wait here: the event loop would stop with a busy decoder.
            worker.shutdown(wait=False, cancel_futures=True)

    async def run_stream(self, ws, worker):
        loop = asyncio.get_running_loop()
        recognition = None
        seq_no = 0
        backlog = 0
        async for message in ws:
            if isinstance(message, bytes):
                if recognition is None:
                    raise StreamError("protocol_error", "audio before StartRecognition")
                arrived = time.monotonic() if self.timings is not None else None
                seq_no += 1
                backlog += len(message)
                if backlog > MAX_BACKLOG_SECONDS * SAMPLE_RATE * 2:
                    raise StreamError("buffer_error", "audio arrives much faster than it can be recognised")
                before = recognition.samples
                finals = await loop.run_in_executor(worker, recognition.feed, message, arrived)
                backlog -= len(message)
                await ws.send(json.dumps({"message": "AudioAdded", "seq_no": seq_no}))
                if finals:
                    await self.send_finals(ws, recognition, finals)
                if before // PROGRESS_EVERY_SAMPLES != recognition.samples // PROGRESS_EVERY_SAMPLES:
                    self.note(event="audio", stream=id(ws), seconds=recognition.samples / SAMPLE_RATE, at=arrived)
                continue
            try:
                request = json.loads(message)
            except ValueError:
                raise StreamError("invalid_message", "the text is not JSON")
            if not isinstance(request, dict):
                raise StreamError("invalid_message", "the text is not a JSON object")
            kind = request.get("message")
            if kind == "StartRecognition":
                if recognition is not None:
                    raise StreamError("protocol_error", "StartRecognition was already received")
                check_start(request)
                recognition = await loop.run_in_executor(worker, Recognition, self.sphinx)
                await ws.send(json.dumps({"message": "RecognitionStarted", "id": str(uuid.uuid4())}))
                self.note(event="start", stream=id(ws), at=time.monotonic())
            elif kind == "EndOfStream":
                if recognition is None:
                    raise StreamError("protocol_error", "EndOfStream before StartRecognition")
                finals = await loop.run_in_executor(worker, recognition.finish)
                if finals:
                    await self.send_finals(ws, recognition, finals)
                await ws.send(json.dumps({"message": "EndOfTranscript"}))
            else:
                raise StreamError("invalid_message", "unknown message %s" % json.dumps(kind)[:80])


async def main():
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr, format="local-recogniser: %(message)s")
    parser = argparse.ArgumentParser(description="Local speech recogniser for tarrow's on-premises recogniser")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=9000)
    parser.add_argument("--max-streams", type=int, default=6)
    parser.add_argument("--model-dir", default=MODEL_DIR)
    parser.add_argument("--timings", help="a file that receives the timings of audio and results (JSON lines)")
    args = parser.parse_args()
    if not os.path.isdir(os.path.join(args.model_dir, "en-us")):
        sys.exit("local-recogniser: no acoustic model under %s (Debian package pocketsphinx-en-us)" % args.model_dir)
    timings = None
    if args.timings:
        try:
            timings = open(args.timings, "a", encoding="utf-8")
        except OSError as e:
            sys.exit("local-recogniser: cannot write the timings to %s: %s" % (args.timings, e.strerror))

    loop = asyncio.get_running_loop()
    stop = loop.create_future()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, lambda: stop.done() or stop.set_result(None))
    # Loading the model takes a second or so; a stop meanwhile is not kept waiting.
    loading = loop.run_in_executor(None, PocketSphinx, args.model_dir)
    await asyncio.wait([loading, stop], return_when=asyncio.FIRST_COMPLETED)
    if stop.done():
        leave(timings)
    try:
        sphinx = loading.result()
    except RuntimeError as e:
        sys.exit("local-recogniser: pocketsphinx could not load the model under %s: %s" % (args.model_dir, e))

    server = Server(args, sphinx, timings)
    async with websockets.serve(server.serve, args.host, args.port, max_size=MAX_MESSAGE_BYTES,
                                ping_interval=None, compression=None,
                                process_request=server.refuse_when_full) as ws_server:
        host, port = ws_server.sockets[0].getsockname()[:2]
        print("local-recogniser: listening on %s:%d" % (host, port), flush=True)
        await stop
        closing = [asyncio.ensure_future(ws.close(1001, "server stopping")) for ws in list(server.streams)]
        if closing:
            await asyncio.wait(closing, timeout=STOP_GRACE_SECONDS)
        leave(timings)


def leave(timings):
    """Ends the process at once with status 0. A decoder busy in a worker
    thread cannot be interrupted, and the interpreter would wait for it."""
    if timings is not None:
        timings.flush()
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(0)


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
