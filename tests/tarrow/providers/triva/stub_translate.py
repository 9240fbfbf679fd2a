#!/usr/bin/env python3
"""Stand-in translation child. The source language names the behaviour.

long-lived: stub_translate.py MODE TO [...] GLOSSARY   (a unit per line)
per unit:   stub_translate.py TEXT MODE TO
(per unit when the second argument, not the first, names a behaviour)
"""

import os
import signal
import sys

BIG = ("palabra " * 9000).encode()  # 72000 bytes
MODES = {"echo", "args", "big", "hang", "diemid", "exit1", "silent", "split", "twice", "early"}


def answer(mode, text, argv):
    if mode == "echo":
        return ("ECHO " + text + "\n").encode()
    if mode == "args":
        return ("|".join(sys.argv) + "\n").encode()
    if mode == "big":
        return BIG
    return b""


def per_unit(argv):
    text, mode = argv[0], argv[1]
    out = sys.stdout.buffer
    if mode == "hang":
        signal.pause()
    if mode == "diemid":
        out.write(b"medio camin")
        out.flush()
        os.kill(os.getpid(), signal.SIGKILL)
    if mode == "exit1":
        out.write(("ECHO " + text + "\n").encode())
        out.flush()
        return 1
    if mode == "silent":
        return 0
    out.write(answer(mode, text, argv))
    return 0


def long_lived(argv):
    mode = argv[0]
    out = sys.stdout.buffer
    if mode == "early":
        # Answers before any unit, then ends: a child that ran.
        out.write(b"hola\n")
        out.flush()
        return 0
    for raw in sys.stdin.buffer:
        text = raw.decode("utf-8").rstrip("\n")
        if mode == "exit1":
            return 1
        if mode == "diemid":
            out.write(b"medio camin")
            out.flush()
            os.kill(os.getpid(), signal.SIGKILL)
        if mode == "split":
            os.write(1, b"ni\xc3" if text.startswith("One") else b"\xb1o\n")
            continue
        if mode == "twice":
            os.write(1, b"Uno.\n")
            os.write(1, b"Dos.\n")
            continue
        if mode == "silent":
            if text.rstrip(".") == "ping":
                out.write(b"pong\n")
                out.flush()
            continue
        out.write(answer(mode, text, argv))
        out.flush()
    return 0


if __name__ == "__main__":
    args = sys.argv[1:]
    per = len(args) >= 2 and args[0] not in MODES and args[1] in MODES
    sys.exit(per_unit(args) if per else long_lived(args))
