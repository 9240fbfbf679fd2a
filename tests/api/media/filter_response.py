#!/usr/bin/env python3
"""Magnitude responses of the up-sampler's two low-pass filters at 48 kHz,
computed from their coefficient tables: "f fixed float" per line."""
import cmath
import math
import struct
import sys

# Q14 sections: a2, a2d, a2e, b, c; y*2^14 = a2 x + a2d x1 + a2e x2 - b y1 - c y2.
SECTIONS = [
    (2851, -2836, 2851, -17505, 16097),
    (7467, -7030, 7467, -17610, 15269),
    (9579, -7366, 9579, -18154, 13561),
    (7879, -1749, 7879, -19255, 10436),
    (4425, 6097, 4425, -20452, 7094),
]
A_BITS = [0x3AB97437, 0xBA9AF9D6, 0x3B6E9996, 0xBAA49848, 0x3B81685D, 0xBAA49848, 0x3B6E9996, 0xBA9AF9D6, 0x3AB97437]
B_BITS = [0x3F800000, 0xC0B80D83, 0x417EEDD6, 0xC1DA3437, 0x41FAC48F, 0xC1C5876E, 0x41505A9D, 0xC087012F, 0x3F262355]


def as_float(bits):
    return struct.unpack(">f", struct.pack(">I", bits))[0]


def fixed(f):
    z = cmath.exp(-2j * math.pi * f / 48000)
    h = 1.0
    for a, ad, ae, b, c in SECTIONS:
        h *= (a + ad * z + ae * z * z) / (16384 + b * z + c * z * z)
    return abs(h)


def floating(f):
    a = [as_float(x) for x in A_BITS]
    b = [as_float(x) for x in B_BITS]
    z = cmath.exp(-2j * math.pi * f / 48000)
    return abs(sum(a[i] * z**i for i in range(9)) / sum(b[i] * z**i for i in range(9)))


for f in (int(x) for x in sys.argv[1:]):
    print(f, "%.6f" % fixed(f), "%.6f" % floating(f))
