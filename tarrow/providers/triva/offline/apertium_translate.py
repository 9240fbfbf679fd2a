#!/usr/bin/env python3
"""Offline translation child for the engine, through Debian's apertium.

The long-lived child (engine keys google-translate and deepl-translate):
  apertium_translate.py FROM TO [CONTEXT TONE] GLOSSARY
  one unit per line on standard input, one translated line out
The per-unit child (microsoft-translate) is apertium_translate_unit.py.

Each unit runs its own apertium pipeline (apertium's null-flush mode loses
the unit ends in this release). Spans <span class='notranslate'>...</span> are kept as written: each is
swapped for a placeholder around the apertium call, since apertium would
translate inside them. Entities the engine escaped are read back first.
"""

import html
import os
import re
import subprocess
import sys

MODES = "/usr/share/apertium/modes"
LANGUAGES = {"en": "eng", "es": "spa", "ca": "cat", "fr": "fra", "pt": "por", "it": "ita"}
SPAN = re.compile(r"<span class=['\"]notranslate['\"]>(.*?)</span>", re.S)


def pair_for(source, target):
    a = LANGUAGES.get(source.split("-")[0].lower(), source)
    b = LANGUAGES.get(target.split("-")[0].lower(), target)
    pair = a + "-" + b
    if not os.path.exists(os.path.join(MODES, pair + ".mode")):
        sys.stderr.write("apertium_translate: no apertium pair %s\n" % pair)
        sys.exit(2)
    return pair


def protect(text):
    kept = []

    def swap(match):
        kept.append(html.unescape(match.group(1)))
        return "ZQX%dQZ" % (len(kept) - 1)

    return html.unescape(SPAN.sub(swap, text)), kept


def restore(text, kept):
    for i, phrase in enumerate(kept):
        text = re.sub("ZQX%dQZ" % i, lambda _m, p=phrase: p, text, flags=re.I)
    return text


def translate_once(pair, text):
    done = subprocess.run(["apertium", "-u", pair], input=text.encode("utf-8"), stdout=subprocess.PIPE,
                          check=True)
    return done.stdout.decode("utf-8", "replace")


def translate_unit(text, source, target):
    """One unit, its spans kept as written."""
    text, kept = protect(text)
    return restore(translate_once(pair_for(source, target), text), kept).strip()


def main(argv):
    if len(argv) < 2:
        sys.stderr.write("usage: apertium_translate.py FROM TO [CONTEXT TONE] GLOSSARY\n")
        return 2
    pair = pair_for(argv[0], argv[1])
    for line in sys.stdin.buffer:
        text, kept = protect(line.decode("utf-8", "replace").rstrip("\n"))
        if not text.strip():
            continue
        out = restore(translate_once(pair, text), kept).strip()
        sys.stdout.write(out + "\n")
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
