#!/usr/bin/env python3
"""Writes tarrow/utils/data_structures/rejection_words.txt from the word
lists of the naughty-words npm package (CC-BY-4.0) and a plain word list.

Usage: make-rejection-words.py PACKAGE_DIR DICTIONARY > rejection_words.txt
  PACKAGE_DIR: an unpacked `npm pack naughty-words` (the en/es/it JSON lists)
  DICTIONARY:  /usr/share/dict/american-english (Debian's wamerican)

Only the words are taken. Entries with a space are left out (the filter
compares single words). Dictionary words that contain one of a few
unmistakably profane stems (PROFANE_STEMS: their inflections and compounds)
join the English whole-word list. An English entry becomes a word-part entry
only when every dictionary word that contains it is listed, so that the part
list never rejects an ordinary word.
"""
import json
import os
import sys

# Every dictionary word holding one of these is itself profane.
PROFANE_STEMS = ["fuck", "shit", "cunt", "asshole", "bitch", "faggot",
                 "slut", "whore", "wetback"]


def load(pkg, lang):
    with open(os.path.join(pkg, lang + ".json"), encoding="utf-8") as f:
        words = json.load(f)
    out = []
    for w in words:
        w = w.strip().lower()
        if w and " " not in w and w not in out:
            out.append(w)
    return out


def main():
    pkg, dictionary = sys.argv[1], sys.argv[2]
    with open(os.path.join(pkg, "package.json"), encoding="utf-8") as f:
        meta = json.load(f)
    english = load(pkg, "en")
    spanish = load(pkg, "es")
    italian = load(pkg, "it")
    with open(dictionary, encoding="utf-8") as f:
        dict_words = sorted({l.strip().lower() for l in f if l.strip()})

    added = [d for d in dict_words
             if d not in english and any(s in d for s in PROFANE_STEMS)]
    whole = english + added + ["nbsp"]
    listed = set(whole)
    parts = []
    for p in english + PROFANE_STEMS:
        if p not in parts and all(d in listed for d in dict_words if p in d):
            parts.append(p)

    print("# Rejection lists of the captioning engine's profanity filter.")
    print("# Words from the npm package %s %s (%s)," % (meta["name"], meta["version"], meta["homepage"]))
    print("# the List of Dirty, Naughty, Obscene and Otherwise Bad Words, licensed under")
    print("# %s (Creative Commons Attribution 4.0 International," % meta["license"])
    print("# https://creativecommons.org/licenses/by/4.0/). Changes: lower-cased,")
    print("# entries with spaces left out, dictionary words holding a profane stem")
    print("# added, English word parts chosen by scripts/make-rejection-words.py, \"nbsp\" added.")
    print("# One entry a line; a line \"[name]\" starts a list; \"#\" lines are comments.")
    for name, words in [("english", whole), ("english-part", parts),
                        ("spanish", spanish), ("spanish-part", []),
                        ("italian", italian), ("italian-part", [])]:
        print("[%s]" % name)
        for w in words:
            print(w)


main()
