#!/usr/bin/python3
"""Scores the captions an encoder received against the words spoken.

Usage: caption-score.py WORDS_JSON ENCODER_OUT [--max-wer PERCENT]
                        [--service N ...] [--service-words N=WORDS_JSON ...]
                        [--labels LABEL ...]

WORDS_JSON is what news-speech.py wrote: the words spoken and when each
ends in the audio. ENCODER_OUT is what `voro-client --role encoder
--timestamps` printed: "@SECONDS event text" lines, among them
"audio-start" (the audio's time 0 left the encoder then), "typed" (roll-up
text as it was typed), "row" (a roll-up row, finished) and "caption" (a
pop-on caption, displayed); the text of caption service N other than 1
starts with "service N: ".

Each caption service is scored on its own, against WORDS_JSON or the words
given for it with --service-words; --service scores only the services named.
With --labels (the engine's speaker labels, one an audio channel, as
"C1: C2:"), the words that follow each label in a service, up to the next
label, are scored on their own against the service's words: each channel
heard the whole speech. Labels match whole words, in any case; words
before the first label are counted and not scored.
It prints the word error rate of the captions against the spoken words
(substitutions, deletions and insertions over the spoken words) and the
audio-to-caption latency of every caption word that matches a spoken word
in the alignment: from the word's end in the audio (audio-start plus its end
time) to the moment the encoder printed the text that completed the word's
letters (punctuation typed after them does not delay it). Median and worst.

Both sides are compared as spoken words: lower case, punctuation gone, and
numbers read out ("11" is "eleven", "6%" is "six percent", "1990s" is
"nineteen nineties", "3.5" is "three point five"); where a number has more
than one reading ("2024": "twenty twenty four" or "two thousand twenty
four", "105": with or without "and"), the one nearer the spoken words counts.

Exit status: 0 when captions came and every scored service's word error rate
is at most the limit (default 50%), 1 when no captions came, 2 when a rate
is above the limit, 3 for unusable input.
"""
import argparse
import json
import re
import statistics
import sys

LINE = re.compile(r"^@(\d+(?:\.\d+)?) (\S+)(?: (.*))?$", re.S)
SERVICE = re.compile(r"^service (\d+): (.*)$", re.S)

ONES = ["zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven", "twelve",
        "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"]
TENS = ["", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"]
SCALES = [(10 ** 12, "trillion"), (10 ** 9, "billion"), (10 ** 6, "million"), (1000, "thousand")]
ORDINALS = {"one": "first", "two": "second", "three": "third", "five": "fifth", "eight": "eighth", "nine": "ninth",
            "twelve": "twelfth"}
CURRENCY = {"$": ("dollar", "dollars"), "\u00a3": ("pound", "pounds"), "\u20ac": ("euro", "euros")}
NUMBER = re.compile(r"^(?P<sign>[-\u2212])?(?P<cur>[$\u00a3\u20ac])?(?P<int>\d{1,3}(?:,\d{3})+|\d+)"
                    r"(?P<frac>\.\d+)?(?P<suffix>%|\u00b0|st|nd|rd|th|s|'s)?$")
CLOCK = re.compile(r"^(?P<h>\d{1,2}):(?P<m>\d{2})$")


def under_thousand(n, with_and):
    words = []
    if n >= 100:
        words += [ONES[n // 100], "hundred"]
        n %= 100
        if n and with_and:
            words.append("and")
    if n >= 20:
        words.append(TENS[n // 10])
        n %= 10
        if n:
            words.append(ONES[n])
    elif n or not words:
        words.append(ONES[n])
    return words


def cardinal(n, with_and=False):
    if n < 1000:
        return under_thousand(n, with_and)
    words = []
    for scale, name in SCALES:
        if n >= scale:
            words += cardinal(n // scale, with_and) + [name]
            n %= scale
    if n:
        if with_and and n < 100:
            words.append("and")
        words += under_thousand(n, with_and)
    return words


def ordinal(words):
    last = words[-1]
    if last in ORDINALS:
        last = ORDINALS[last]
    elif last.endswith("y"):
        last = last[:-1] + "ieth"
    else:
        last += "th"
    return words[:-1] + [last]


def plural(words):
    last = words[-1]
    return words[:-1] + [last[:-1] + "ies" if last.endswith("y") else last + "s"]


def year(n):
    """The ways a four-figure number is read as a year, beyond the cardinal."""
    if not 1000 <= n <= 2099 or n % 1000 == 0:
        return []
    high, low = divmod(n, 100)
    if 2000 <= n <= 2009:
        return [cardinal(high * 100 + low)]
    if low == 0:
        return [cardinal(high) + ["hundred"]]
    if low < 10:
        return [cardinal(high) + ["oh", ONES[low]]]
    return [cardinal(high) + cardinal(low)]


def number_readings(token):
    """The readings of a number token (list of word lists, the usual one
    first), or None when it is no number."""
    m = CLOCK.match(token)
    if m:
        h, mins = int(m.group("h")), int(m.group("m"))
        if mins == 0:
            return [cardinal(h), cardinal(h) + ["o'clock"]]
        tail = ["oh", ONES[mins]] if mins < 10 else cardinal(mins)
        return [cardinal(h) + tail]
    m = NUMBER.match(token)
    if not m:
        return None
    digits = m.group("int")
    n = int(digits.replace(",", ""))
    frac = m.group("frac")
    suffix = m.group("suffix") or ""
    cur = m.group("cur")
    bases = [cardinal(n)]
    if "," not in digits and not frac and not cur and not suffix:
        bases += year(n)
    with_and = cardinal(n, True)
    if with_and != bases[0]:
        bases.append(with_and)
    if frac:
        point = ["point"] + [ONES[int(d)] for d in frac[1:]]
        bases = [b + point for b in bases]
        if n == 0:
            bases.append(point)
    readings = []
    for base in bases:
        if suffix in ("st", "nd", "rd", "th"):
            readings.append(ordinal(base))
        elif suffix == "s" or suffix == "'s":
            if len(digits) == 4 and year(n):
                base = year(n)[0]
            readings.append(plural(base))
        elif suffix == "%":
            readings += [base + ["percent"], base + ["per", "cent"]]
        elif suffix == "\u00b0":
            readings.append(base + (["degree"] if n == 1 and not frac else ["degrees"]))
        else:
            readings.append(base)
    if cur:
        one, many = CURRENCY[cur]
        name = one if n == 1 and not frac else many
        cents = []
        if frac and len(frac) == 3:
            cents = cardinal(int(frac[1:]))
            readings = [cardinal(n) + [name] + cents, cardinal(n) + cents]
        else:
            readings = [r + [name] for r in readings]
    if m.group("sign"):
        readings = [["minus"] + r for r in readings] + [["negative"] + r for r in readings]
    unique = []
    for r in readings:
        if r not in unique:
            unique.append(r)
    return unique


WORD_CHAR = re.compile(r"[a-z0-9']")


def token_units(chars):
    """A whitespace-free token as (char, time) pairs -> units: each a list of
    readings, each reading a list of (word, time). A word's time is when its
    last letter or figure came; punctuation after it does not count."""
    text = "".join(c for c, _ in chars).lower().replace("\u2019", "'").replace("\u2018", "'")
    times = [t for _, t in chars]
    units = []
    # Parts between hyphens, dashes and slashes; a minus sign before the
    # token's figures stays with them.
    sign = 1 if re.match(r"^[-\u2212]\d", text) else 0
    for m in re.finditer(r"[^\s/\u2014\u2013-]+", text[sign:]):
        part, start = m.group(0), m.start() + sign
        if sign and m.start() == 0:
            part, start = text[0] + part, 0
        # Leading and trailing punctuation off, keeping what numbers read.
        lead = re.match(r"^[^a-z0-9$\u00a3\u20ac\u2212-]*", part).end()
        trail = re.search(r"[^a-z0-9%\u00b0']*$", part[lead:]).start() + lead
        core = part[lead:trail]
        if not core:
            continue
        core_times = times[start + lead:start + trail]
        readings = number_readings(core)
        if readings:
            figure_times = [t for c, t in zip(core, core_times) if c.isdigit()]
            done = max(figure_times) if figure_times else core_times[-1]
            mark_time = core_times[-1] if core[-1] in "%\u00b0" else done
            timed = []
            for r in readings:
                spoken = [(w, done) for w in r]
                if core[-1] in "%\u00b0":
                    spoken[-1] = (r[-1], mark_time)
                    if r[-2:] == ["per", "cent"]:
                        spoken[-2] = ("per", mark_time)
                timed.append(spoken)
            units.append(timed)
            continue
        for w in re.finditer(r"[a-z0-9']+", core):
            word = w.group(0).strip("'")
            if not word:
                continue
            last = w.start() + len(w.group(0).rstrip("'")) - 1
            units.append([[(word, core_times[last])]])
    return units


def text_units(text, t=0.0):
    """Units of a text whose characters all came at t."""
    return units_of([(c, t) for c in text])


def units_of(chars):
    units, token = [], []
    for c, t in chars + [(" ", 0.0)]:
        if c.isspace():
            if token:
                units += token_units(token)
            token = []
        else:
            token.append((c, t))
    return units


def timed_row(text, typed, t):
    """The row's characters, each with the time it was typed: the typing
    seen, in order, gives each character of the finished row its time (what
    was typed and then taken back is skipped); characters never seen typed
    came with the row itself, at t."""
    out, k = [], 0
    for c in text:
        j = k
        while j < len(typed) and typed[j][0] != c:
            j += 1
        if j < len(typed):
            out.append((c, typed[j][1]))
            k = j + 1
        else:
            out.append((c, t))
    return out


class Service:
    def __init__(self):
        self.chars = []  # (char, time) of the text shown, rows and captions apart
        self.typed = []  # (char, time) of the roll-up row being typed

    def flush(self, row_text=None, t=0.0):
        chars = self.typed if row_text is None else timed_row(row_text, self.typed, t)
        self.chars += chars + [(" ", t)]
        self.typed = []


def split_by_labels(chars, labels):
    """(chars) -> ({label: the chars that follow it}, the chars before any label)."""
    # Longest first, so that a label holding another is found whole.
    known = sorted((label for label in labels if label.split()), key=len, reverse=True)
    found = re.compile(r"(?<!\S)(?:%s)" % "|".join(
        "(%s)" % r"\s+".join(re.escape(p) for p in label.split()) for label in known), re.I)
    text = "".join(c for c, _ in chars)
    parts = {label: [] for label in labels}
    before = []
    current, start = before, 0
    for m in found.finditer(text) if known else ():
        current.extend(chars[start:m.start()] + [(" ", 0.0)])
        current, start = parts[known[m.lastindex - 1]], m.end()
    current.extend(chars[start:])
    return parts, before


def caption_units(lines):
    """The caption services' characters, by service, in order, and the time the audio started."""
    audio_start = None
    services = {}
    for raw in lines:
        m = LINE.match(raw.rstrip("\n"))
        if not m:
            continue
        t, event, text = float(m.group(1)), m.group(2), m.group(3) or ""
        if event == "audio-start":
            if audio_start is None:
                audio_start = t
            continue
        if event not in ("typed", "row", "caption"):
            continue
        number = 1
        s = SERVICE.match(text)
        if s:
            number, text = int(s.group(1)), s.group(2)
        service = services.setdefault(number, Service())
        if event == "typed":
            service.typed.extend((c, t) for c in text)
        elif event == "row":
            service.flush(text, t)
        else:
            service.flush()
            service.chars += [(c, t) for c in text] + [(" ", t)]
    for service in services.values():
        service.flush()
    return {n: s.chars for n, s in sorted(services.items())}, audio_start


def edit_distance(ref, hyp):
    prev = list(range(len(hyp) + 1))
    for i in range(1, len(ref) + 1):
        cur = [i] + [0] * len(hyp)
        for j in range(1, len(hyp) + 1):
            cur[j] = min(prev[j - 1] + (ref[i - 1] != hyp[j - 1]), prev[j] + 1, cur[j - 1] + 1)
        prev = cur
    return prev[-1]


def align(ref, hyp):
    """Levenshtein alignment: (substitutions, deletions, insertions, matched
    (ref index, hyp index) pairs)."""
    n, m = len(ref), len(hyp)
    cost = [[0] * (m + 1) for _ in range(n + 1)]
    for i in range(n + 1):
        cost[i][0] = i
    for j in range(m + 1):
        cost[0][j] = j
    for i in range(1, n + 1):
        for j in range(1, m + 1):
            same = ref[i - 1] == hyp[j - 1]
            cost[i][j] = min(cost[i - 1][j - 1] + (0 if same else 1), cost[i - 1][j] + 1, cost[i][j - 1] + 1)
    subs = dels = ins = 0
    matched = []
    i, j = n, m
    while i > 0 or j > 0:
        if i > 0 and j > 0 and cost[i][j] == cost[i - 1][j - 1] + (0 if ref[i - 1] == hyp[j - 1] else 1):
            if ref[i - 1] == hyp[j - 1]:
                matched.append((i - 1, j - 1))
            else:
                subs += 1
            i, j = i - 1, j - 1
        elif i > 0 and cost[i][j] == cost[i - 1][j] + 1:
            dels += 1
            i -= 1
        else:
            ins += 1
            j -= 1
    matched.reverse()
    return subs, dels, ins, matched


def choose_readings(ref, units):
    """One reading for each unit: the usual one, or another that is nearer
    the spoken words between the matches around it."""
    choice = [0] * len(units)
    hyp, owner = [], []
    for k, unit in enumerate(units):
        for w, _ in unit[0]:
            hyp.append(w)
            owner.append(k)
    if not any(len(u) > 1 for u in units):
        return [u[0] for u in units]
    _, _, _, matched = align(ref, hyp)
    for k, unit in enumerate(units):
        if len(unit) < 2:
            continue
        span = [j for j, o in enumerate(owner) if o == k]
        a, b = span[0], span[-1] + 1
        left = max(((i, j) for i, j in matched if j < a), default=(-1, -1), key=lambda p: p[1])
        right = min(((i, j) for i, j in matched if j >= b), default=(len(ref), len(hyp)), key=lambda p: p[1])
        local_ref = ref[left[0] + 1:right[0]]
        before, after = hyp[left[1] + 1:a], hyp[b:right[1]]
        costs = [edit_distance(local_ref, before + [w for w, _ in r] + after) for r in unit]
        choice[k] = costs.index(min(costs))
    return [u[c] for u, c in zip(units, choice)]


def spoken_words(words):
    """The spoken words of a news-speech.py word list, numbers read out: (word, end)."""
    out = []
    for w in words:
        end = float(w["end"])
        for unit in text_units(str(w["word"])):
            out += [(word, end) for word, _ in unit[0]]
    return out


def score(ref_timed, units, audio_start, max_wer, prefix):
    """Prints one service's figures; its exit status."""
    ref = [w for w, _ in ref_timed]
    hyp_timed = [wt for reading in choose_readings(ref, units) for wt in reading]
    hyp = [w for w, _ in hyp_timed]
    print("%scaptions: %d words at the encoder, %d words spoken" % (prefix, len(hyp), len(ref)))
    if not hyp:
        print("%sword error rate: no captions arrived" % prefix)
        return 1
    subs, dels, ins, matched = align(ref, hyp)
    wer = 100.0 * (subs + dels + ins) / len(ref)
    print("%sword error rate: %.1f%% (%d substituted, %d missing, %d extra, of %d spoken words)"
          % (prefix, wer, subs, dels, ins, len(ref)))
    if audio_start is None:
        print("%slatency: unknown (the encoder printed no audio-start)" % prefix)
    elif not matched:
        print("%slatency: unknown (no caption word matches a spoken word)" % prefix)
    else:
        lat = [hyp_timed[j][1] - (audio_start + ref_timed[i][1]) for i, j in matched]
        print("%slatency from a word's end in the audio to its caption at the encoder (%d words): "
              "median %.2f s, worst %.2f s" % (prefix, len(lat), statistics.median(lat), max(lat)))
    return 0 if wer <= max_wer else 2


def load_words(path):
    with open(path, encoding="utf-8") as f:
        words = spoken_words(json.load(f)["words"])
    if not words:
        raise ValueError("no spoken words in %s" % path)
    return words


def overall(statuses):
    """1 when nothing came anywhere, 2 when anything is above the limit, else 0."""
    if all(s == 1 for s in statuses):
        return 1
    return 2 if 2 in statuses else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("words_json")
    parser.add_argument("encoder_out")
    parser.add_argument("--max-wer", type=float, default=50.0, help="percent")
    parser.add_argument("--service", type=int, action="append", help="score only this caption service")
    parser.add_argument("--service-words", action="append", default=[], metavar="N=WORDS_JSON",
                        help="the words spoken for caption service N")
    parser.add_argument("--labels", nargs="+", default=[], metavar="LABEL",
                        help="score the words after each speaker label on their own")
    args = parser.parse_args()
    try:
        words = {0: load_words(args.words_json)}
        for item in args.service_words:
            n, sep, path = item.partition("=")
            if not sep or not n.strip().isdigit():
                raise ValueError("--service-words takes N=WORDS_JSON, not %r" % item)
            words[int(n)] = load_words(path)
        with open(args.encoder_out, encoding="utf-8", errors="replace") as f:
            lines = f.readlines()
    except (OSError, ValueError, KeyError, TypeError, AttributeError) as e:
        print("caption-score: unusable input: %s" % e)
        return 3
    services, audio_start = caption_units(lines)
    wanted = args.service or sorted(services) or [1]
    several = len(wanted) > 1
    verdict = {0: "ok", 1: "no captions", 2: "above the limit"}
    statuses = []
    for n in wanted:
        prefix = "service %d: " % n if several else ""
        ref = words.get(n, words[0])
        chars = services.get(n, [])
        if not args.labels:
            statuses.append(score(ref, units_of(chars), audio_start, args.max_wer, prefix))
            continue
        parts, before = split_by_labels(chars, args.labels)
        unlabelled = len(units_of(before))
        if unlabelled:
            print("%swords before any label: %d, not scored" % (prefix, unlabelled))
        label_statuses = [score(ref, units_of(parts[label]), audio_start, args.max_wer, prefix + label + " ")
                          for label in args.labels]
        print("%slabels scored: %s" % (prefix, ", ".join("%s %s" % (label, verdict[s])
                                                          for label, s in zip(args.labels, label_statuses))))
        statuses.append(overall(label_statuses))
    status = overall(statuses)
    if several and status != 1:
        print("services scored: %s" % ", ".join("%d %s" % (n, verdict[s]) for n, s in zip(wanted, statuses)))
    return status


if __name__ == "__main__":
    sys.exit(main())
