#!/usr/bin/env python3
"""Offline per-unit translation child for the engine (engine key
microsoft-translate), through Debian's apertium:

  apertium_translate_unit.py TEXT FROM TO

writes the translation of TEXT on standard output and ends with status 0.
The arguments are read by position only, so a TEXT that starts with "-" is
text.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))

import apertium_translate  # noqa: E402


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: apertium_translate_unit.py TEXT FROM TO\n")
        return 2
    sys.stdout.write(apertium_translate.translate_unit(argv[0], argv[1], argv[2]) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
