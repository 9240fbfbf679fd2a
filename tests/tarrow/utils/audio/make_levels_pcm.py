#!/usr/bin/env python3
"""Writes a test signal as raw 16 kHz mono s16le PCM and, beside it, the peak
magnitude of every 100 ms (1600 samples) of it, computed here independently.

Usage: make_levels_pcm.py OUT.raw OUT.json
The signal: 1 s of digital silence, 1 s of a 440 Hz tone at amplitude 10000,
1 s of low noise (|s| <= 120, silent to the player), 1 s of 30 ms bursts at
amplitude 20000 every 250 ms over silence, one full-scale negative sample, and
a last partial bin of 500 samples of a quieter tone.
"""
import json
import math
import random
import struct
import sys

RATE = 16000
BIN = RATE // 1000 * 100


def tone(seconds, freq, amp):
    n = int(seconds * RATE)
    return [int(round(amp * math.sin(2 * math.pi * freq * i / RATE))) for i in range(n)]


def main():
    rng = random.Random(31)
    samples = [0] * RATE
    samples += tone(1.0, 440.0, 10000)
    samples += [rng.randint(-120, 120) for _ in range(RATE)]
    bursts = [0] * RATE
    for start in range(0, RATE, RATE // 4):
        for i in range(start, start + RATE * 30 // 1000):
            bursts[i] = rng.choice([-20000, 20000])
    samples += bursts
    samples += [-32768] + [0] * (BIN - 1)
    samples += tone(500 / RATE, 1000.0, 3000)

    with open(sys.argv[1], "wb") as f:
        f.write(struct.pack("<%dh" % len(samples), *samples))
    peaks = [max(abs(s) for s in samples[i:i + BIN]) for i in range(0, len(samples), BIN)]
    with open(sys.argv[2], "w") as f:
        json.dump({"samples": len(samples), "peaks": peaks}, f)


if __name__ == "__main__":
    main()
