#!/usr/bin/env python3
"""An independent transcription of two text readers of the fact ledger, with
the standard library only: the duration phrase of a short text and the one
number (with its unit shape and source text) of an answer. It also writes
the random texts it is compared on.

Usage: ledger_readers_oracle.py COUNT [SEED]
Prints COUNT JSON lines {"text", "duration": [value, unit], "answer":
{"value", "unit_shape", "raw"}}.

The number-word readers come from gen_fact_text_golden.py beside this file.
The unit-shape readings (is a token a unit surface, and its canonical code)
belong to the unit-shape module and are tested there; UNIT_READINGS holds
them for every token the generator can place after a number.
"""
import json
import os
import random
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_fact_text_golden import iter_number_words, parse_number_words  # noqa: E402

UNIT_READINGS = json.loads(r'{"$": [true, "$"], "%": [true, "percent"], "A4": [false, "a4"], "COVID": [false, "covid"], "EUR": [true, "EUR"], "HOURS": [true, "h"], "Hz": [true, "Hz"], "L": [true, "L"], "Two": [false, "two"], "USD": [true, "$"], "Usd": [true, "$"], "Weeks": [true, "wk"], "a": [false, "a"], "about": [false, "about"], "am": [false, "am"], "an": [false, "an"], "and": [false, "and"], "apples": [false, "apples"], "bucks": [true, "$"], "count": [true, "count"], "day": [true, "d"], "days": [true, "d"], "dollars": [true, "$"], "dozen": [false, "dozen"], "eur": [true, "EUR"], "five": [false, "five"], "for": [false, "for"], "gbp": [true, "GBP"], "half": [false, "half"], "hour": [true, "h"], "hours": [true, "h"], "hr": [true, "h"], "hrs": [true, "h"], "hundred": [false, "hundred"], "in": [true, "in"], "kg": [true, "kg"], "km": [true, "km"], "maybe": [false, "maybe"], "miles": [true, "mi"], "minute": [true, "min"], "minutes": [true, "min"], "ml": [true, "mL"], "month": [true, "mo"], "months": [true, "mo"], "mph": [true, "mi/h"], "off": [false, "off"], "once": [false, "once"], "one": [false, "one"], "pct": [true, "percent"], "people": [false, "people"], "percent": [true, "percent"], "pm": [false, "pm"], "shift": [false, "shift"], "spent": [false, "spent"], "stayed": [false, "stayed"], "stock": [false, "stock"], "ten": [false, "ten"], "thousand": [false, "thousand"], "three": [false, "three"], "trip": [false, "trip"], "twelve": [false, "twelve"], "twenty": [false, "twenty"], "two": [false, "two"], "usd": [true, "$"], "week": [true, "wk"], "weekly": [false, "weekly"], "weeks": [true, "wk"], "x": [false, "x"], "year": [true, "a"], "years": [true, "a"], "yen": [true, "JPY"], "\u00a3": [true, "GBP"], "\u00a5": [true, "JPY"], "\u00b5s": [true, "us"], "\u03bcg": [true, "\u03bcg"], "\u20ac": [true, "EUR"]}')

# --- duration phrases ---------------------------------------------------------

WORD_NUM = {"two": 2, "three": 3, "four": 4, "five": 5, "six": 6, "seven": 7, "eight": 8, "nine": 9, "ten": 10}
DURATION_PHRASES = [
    (r"\b(?:a|one)\s+week\s+and\s+a\s+half\b", 1.5, "weeks"),
    (r"\b(?:one|a)\s+and\s+a\s+half\s+weeks?\b", 1.5, "weeks"),
    (r"\bhalf\s+a\s+week\b", 0.5, "weeks"),
    (r"\b(\d+(?:\.\d+)?)\s*weeks?\b", -1.0, "weeks"),
    (r"\b(two|three|four|five|six|seven|eight|nine|ten)\s+weeks?\b", -2.0, "weeks"),
    (r"\b(?:a|one)\s+week\b", 1.0, "weeks"),
    (r"\b(\d+(?:\.\d+)?)\s*days?\b", -1.0, "days"),
    (r"\b(\d+(?:\.\d+)?)\s*hours?\b", -1.0, "hours"),
    (r"\b(five|six|seven|eight|nine|ten|two|three|four)\s+hours?\b", -2.0, "hours"),
]
DURATION_PHRASES = [(re.compile(p, re.I), n, u) for p, n, u in DURATION_PHRASES]
UNIT_WORD = re.compile(r"\b(minutes?|hours?|days?|weeks?|months?|years?)\b")


def parse_duration_phrase(text):
    vt = (text or "").strip().lower()
    if not vt:
        return None, None
    for pattern, number, unit in DURATION_PHRASES:
        m = pattern.search(vt)
        if not m:
            continue
        if number == -1.0:
            try:
                return float(m.group(1)), unit
            except (IndexError, TypeError, ValueError):
                continue
        if number == -2.0:
            word = (m.group(1) or "").lower()
            if word not in WORD_NUM:
                continue
            return float(WORD_NUM[word]), unit
        return float(number), unit
    span = next(iter_number_words(vt), None)
    if span is None:
        return None, None
    m = UNIT_WORD.search(vt[span[2]:])
    if not m:
        return None, None
    return span[0], m.group(1).lower().rstrip("s") + "s"


# --- numeric answers -------------------------------------------------------------

NUM = re.compile(r"(?<![\w-])-?\d[\d,]*(?:\.\d+)?")
PCT = re.compile(r"(?<![\w-])-?\d[\d,]*(?:\.\d+)?\s?%")
CUR = re.compile(r"([$\u20ac\u00a3\u00a5])\s?-?\d[\d,]*(?:\.\d+)?|-?\d[\d,]*(?:\.\d+)?\s*(USD|EUR|GBP|usd|eur|gbp)")
BARE = re.compile(r"-?\d[\d,]*(?:\.\d+)?")
TOKEN = re.compile("([A-Za-z\u00b5\u03bc%\u20ac\u00a3\u00a5$][A-Za-z0-9\u00b5\u03bc%]{0,12})")
UNIT_SYMBOLS = {"$", "\u00a3", "%", "\u20ac"}


def to_number(text):
    return float(text.replace(",", ""))


def canonical(surface):
    return UNIT_READINGS[surface][1]


def parse_numeric_answer(answer):
    text = (answer or "").strip()
    if not text:
        return None, None, ""
    m = PCT.search(text)
    if m:
        return to_number(BARE.search(m.group(0)).group(0)), "percent", m.group(0)
    m = CUR.search(text)
    if m:
        surface = m.group(1) if m.group(1) is not None else m.group(2)
        return to_number(BARE.search(m.group(0)).group(0)), canonical(surface), m.group(0)
    m = NUM.search(text)
    if m:
        rest = text[m.end():].strip()
        t = TOKEN.match(rest)
        unit = None
        if t and (UNIT_READINGS[t.group(1)][0] or t.group(1) in UNIT_SYMBOLS):
            unit = canonical(t.group(1))
        elif "%" in text:
            unit = "percent"
        return to_number(m.group(0)), unit, m.group(0)
    value = parse_number_words(text)
    return (float(value), None, text) if value is not None else (None, None, text)


# --- random texts --------------------------------------------------------------------

WORDS = ["a", "an", "one", "two", "three", "five", "ten", "twenty", "twelve", "half", "and", "once", "dozen",
         "hundred", "thousand", "week", "weeks", "Weeks", "day", "days", "hour", "hours", "HOURS", "minute",
         "minutes", "month", "months", "year", "years", "weekly", "people", "stayed", "for", "spent", "about",
         "Two", "A4", "COVID-19", "x-5", "hr", "hrs", "usd", "Usd", "USD", "eur", "EUR", "gbp", "percent", "pct",
         "kg", "km", "mph", "µs", "μg", "count", "dollars", "yen", "in", "stock", "apples", "off", "maybe", "am",
         "pm", "miles", "week-long", "trip", "shift", "and a half", "bucks", "L", "Hz", "x", "ml"]
SYMBOLS = ["$", "€", "£", "¥", "%", "-", ".", ",", ":", "(", ")"]
DIGITS = ["0123456789", "\u0660\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669",
          "\u0966\u0967\u0968\u0969\u096a\u096b\u096c\u096d\u096e\u096f",
          "\uff10\uff11\uff12\uff13\uff14\uff15\uff16\uff17\uff18\uff19"]
SEPARATORS = [" ", " ", " ", "  ", "\t", "\u00a0", "\u2003", "\x1c", ", ", " (", ") ", ". ", "-", ":", "\n"]


def number(rng):
    digits = rng.choice(DIGITS) if rng.random() < 0.2 else DIGITS[0]
    out = "-" if rng.random() < 0.2 else ""
    out += "".join(rng.choice(digits) for _ in range(rng.randint(1, 4)))
    if rng.random() < 0.25:
        out += "," + "".join(rng.choice(digits) for _ in range(rng.randint(0, 3)))
    if rng.random() < 0.3:
        out += "." + "".join(rng.choice(digits) for _ in range(rng.randint(0, 2)))
    if rng.random() < 0.1:
        out += rng.choice(["am", "pm", ":30"])
    return out


def random_text(rng):
    parts = []
    for _ in range(rng.randint(0, 6)):
        kind = rng.random()
        if kind < 0.35:
            parts.append(number(rng))
            # A number may be glued to what follows it (one that ends in a
            # letter is not, so that every unit token is a listed one).
            glue = not parts[-1][-1].isalpha() and rng.random() < 0.3
            parts.append("" if glue else rng.choice(SEPARATORS))
        elif kind < 0.85:
            parts.append(rng.choice(WORDS))
            parts.append(rng.choice(SEPARATORS))
        else:
            parts.append(rng.choice(SYMBOLS))
            parts.append(rng.choice(SEPARATORS))
    return "".join(parts)


def main():
    count = int(sys.argv[1])
    rng = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 72)
    for _ in range(count):
        text = random_text(rng)
        value, unit = parse_duration_phrase(text)
        avalue, aunit, raw = parse_numeric_answer(text)
        print(json.dumps({"text": text, "duration": [value, unit],
                          "answer": {"value": avalue, "unit_shape": aunit, "raw": raw}}, ensure_ascii=True))


if __name__ == "__main__":
    main()
