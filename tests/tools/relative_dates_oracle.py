#!/usr/bin/env python3
"""An independent second reading of relative dates, for tests.

Standard library only (re, datetime); shares nothing with the product.
Reads JSON lines on standard input and writes one JSON line per input line:

  {"fn": "resolve_interval", "query": text, "now_str": text}
      -> {"result": [start, end]} or {"result": null}
  {"fn": "resolve_write_anchor", "date_span": text|null, "session_anchor": text|null}
      -> {"result": "YYYY-MM-DD"} or {"result": null}
  {"fn": "_parse_now", "now_str": text|null}  -> {"result": "YYYY-MM-DD"|null}

A failure answers {"error": "value"} for an impossible reference date and
{"error": "range"} for a date moved outside years 1..9999.

Rules beyond the plain reading:
- "N units ago" as a write date is the window's centre (reference minus
  n x unit days), not its first day.
- "this <month>" with a month later than the reference's month is that
  whole month.
- A digit count may carry a decimal fraction ("1.5 weeks"); digits directly
  after a digit and "." or "," are no count ("1,000 days ago" has none).
- m/d/yy takes the century that puts the year nearest the reference year,
  the earlier on a tie (among years 1..9999); three- and four-digit years
  stay as written.
- A window or write date whose year, computed from the reference, leaves
  1..9999 is a range fault ("last year" in year 1, "December" in 9999 has
  its end on 31 December rather than the day before year 10000).
"""
import datetime
import json
import os
import re
import sys

# --- number words ---------------------------------------------------------
# The number-word reading of the fact ledger's golden generator (itself
# independent of the product); the phrase pattern is built here from its
# vocabulary.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "engine", "memory", "golden"))
from gen_fact_text_golden import VALUES, parse_number_words as number_words  # noqa: E402

_ALT = "|".join(re.escape(w) for w in sorted(VALUES, key=len, reverse=True))
NUMBER_WORDS = "(?:a|an|" + _ALT + r")(?:[\s-]+(?:and|a|an|" + _ALT + ")){0,7}"


# --- tables and patterns --------------------------------------------------

MONTH_NAMES = ["january", "february", "march", "april", "may", "june", "july", "august",
               "september", "october", "november", "december"]
MONTHS = {m: i + 1 for i, m in enumerate(MONTH_NAMES)}
MONTH_ALT = "|".join(MONTH_NAMES)
UNIT_DAYS = {"day": 1.0, "week": 7.0, "month": 30.44, "year": 365.25}
WEEKDAYS = {d: i for i, d in enumerate(
    ["monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"])}

COUNT = r"(?<!\d[.,])\d+(?:\.\d+)?|" + NUMBER_WORDS
AGO = re.compile(r"\b(" + COUNT + r")\s+(day|week|month|year)s?\s+ago\b", re.I)
PAST_N = re.compile(r"\b(?:last|past)\s+(" + COUNT + r"|couple of|few)\s+(day|week|month|year)s\b", re.I)
LAST_THIS_MONTH = re.compile(r"\b(last|this)\s+(" + MONTH_ALT + r")\b", re.I)
LAST_THIS_UNIT = re.compile(r"\b(last|this|past)\s+(week|month|year)\b", re.I)
MONTH_YEAR = re.compile(r"\b(" + MONTH_ALT + r")\s+(\d{4})\b", re.I)
BARE_MONTH = re.compile(r"\b(" + MONTH_ALT + r")\b(?!\s+\d)", re.I)
YESTERDAY = re.compile(r"\byesterday\b", re.I)
LAST_WEEKDAY = re.compile(r"\blast\s+(monday|tuesday|wednesday|thursday|friday|saturday|sunday)\b", re.I)
NOW = re.compile(r"(\d{4})[/-](\d{1,2})(?:[/-](\d{1,2}))?")
ISO = re.compile(r"\b(\d{4})-(\d{2})-(\d{2})\b")
US = re.compile(r"\b(\d{1,2})/(\d{1,2})/(\d{2,4})\b")
MONTH_DAY = re.compile(r"(?<![/\d])\b(\d{1,2})/(\d{1,2})\b(?!/)")
DMY = re.compile(r"\b(\d{1,2})(?:st|nd|rd|th)?\s+(?:of\s+)?(" + MONTH_ALT + r")\b(?:,?\s*(\d{4})\b)?", re.I)
MDY = re.compile(r"\b(" + MONTH_ALT + r")\s+(\d{1,2})(?:st|nd|rd|th)?(?:,?\s*(\d{4}))?\b", re.I)
TOMORROW = re.compile(r"\btomorrow\b", re.I)
TODAY = re.compile(r"\b(today|this morning|this afternoon|this evening|tonight)\b", re.I)


class RangeFault(Exception):
    pass


def shift(d, days, sign):
    """d moved by a duration of `days` (whole days of it), backwards for sign -1."""
    try:
        td = datetime.timedelta(days=days)
        return d + td if sign > 0 else d - td
    except OverflowError as e:
        raise RangeFault(str(e))


def parse_now(now_str):
    m = NOW.search(now_str or "")
    if not m:
        return None
    return datetime.date(int(m.group(1)), int(m.group(2)), int(m.group(3)) if m.group(3) is not None else 1)


def computed(year, month, day):
    """A date whose year was computed from the reference: outside 1..9999 is a range fault."""
    if not 1 <= year <= 9999:
        raise RangeFault("year %d is out of range" % year)
    return datetime.date(year, month, day)


def month_span(year, month):
    start = computed(year, month, 1)
    if month == 12:
        return start, computed(year, 12, 31)
    return start, shift(computed(year, month + 1, 1), 1, -1)


def count_of(text):
    w = text.lower()
    if w in ("a", "an"):
        return 1
    if re.fullmatch(r"\d+", w):
        return int(w)
    if re.fullmatch(r"\d+\.\d+", w):
        return float(w)
    return number_words(w)


def interval(query, now_str):
    """(family, interval or None, centre or None), family None when none matched."""
    now = parse_now(now_str)
    if now is None:
        return None, None, None
    q = query.lower()
    m = AGO.search(q)
    if m:
        n = count_of(m.group(1))
        if n is None:
            return "ago", None, None
        u = UNIT_DAYS[m.group(2).lower()]
        try:
            x = n * u
        except OverflowError as e:
            raise RangeFault(str(e))
        centre = shift(now, x, -1)
        pad = max(1.0, u / 2)
        return "ago", (shift(centre, pad, -1), shift(centre, pad, 1)), centre
    m = PAST_N.search(q)
    if m:
        w = m.group(1).lower()
        n = {"couple of": 2, "few": 3}.get(w)
        if n is None:
            n = count_of(w)
        if n is None:
            return "past_n", None, None
        try:
            x = n * UNIT_DAYS[m.group(2).lower()]
        except OverflowError as e:
            raise RangeFault(str(e))
        return "past_n", (shift(now, x, -1), now), None
    m = LAST_THIS_MONTH.search(q)
    if m:
        which, mon = m.group(1).lower(), MONTHS[m.group(2).lower()]
        if which == "last":
            year = now.year - 1 if mon >= now.month else now.year
            return "month", month_span(year, mon), None
        start, end = month_span(now.year, mon)
        if mon <= now.month:
            end = min(now, end)
        return "month", (start, end), None
    m = LAST_THIS_UNIT.search(q)
    if m:
        which, unit = m.group(1).lower(), m.group(2).lower()
        if unit == "week":
            ws = shift(now, now.weekday(), -1)
            if which == "this":
                return "unit", (ws, now), None
            return "unit", (shift(ws, 7, -1), shift(ws, 1, -1)), None
        if unit == "month":
            if which == "this":
                return "unit", (now.replace(day=1), now), None
            if now.month == 1:
                return "unit", month_span(now.year - 1, 12), None
            return "unit", month_span(now.year, now.month - 1), None
        if which == "this":
            return "unit", (computed(now.year, 1, 1), now), None
        return "unit", (computed(now.year - 1, 1, 1), computed(now.year - 1, 12, 31)), None
    m = MONTH_YEAR.search(q)
    if m:
        year = int(m.group(2))
        if year < 1:
            return "month_year", None, None
        return "month_year", month_span(year, MONTHS[m.group(1).lower()]), None
    m = BARE_MONTH.search(q)
    if m:
        mon = MONTHS[m.group(1).lower()]
        return "bare", month_span(now.year if mon <= now.month else now.year - 1, mon), None
    if YESTERDAY.search(q):
        d = shift(now, 1, -1)
        return "yesterday", (d, d), None
    m = LAST_WEEKDAY.search(q)
    if m:
        delta = (now.weekday() - WEEKDAYS[m.group(1).lower()]) % 7 or 7
        d = shift(now, delta, -1)
        return "weekday", (d, d), None
    return None, None, None


def year_near(two_digits, reference_year):
    yy = int(two_digits)
    candidates = [c * 100 + yy for c in (reference_year // 100 - 1, reference_year // 100,
                                         reference_year // 100 + 1)]
    candidates = [y for y in candidates if 1 <= y <= 9999]
    return min(candidates, key=lambda y: (abs(y - reference_year), y))


def make_date(y, m, d):
    try:
        return datetime.date(y, m, d)
    except ValueError:
        return None


def nearest_before(now, month, day):
    """The yearless month/day nearest on or before now."""
    if not (1 <= month <= 12 and 1 <= day <= 31):
        return None
    year = now.year - 1 if (month, day) > (now.month, now.day) else now.year
    for _ in range(8):
        if year < 1:
            return None
        d = make_date(year, month, day)
        if d is not None:
            return d
        year -= 1
    return None


def write_anchor(date_span, session_anchor):
    if date_span is None or not date_span.strip():
        return None
    now = parse_now(session_anchor)
    if now is None:
        return None
    s = date_span.strip()
    m = ISO.search(s)
    if m:
        return make_date(int(m.group(1)), int(m.group(2)), int(m.group(3)))
    m = US.search(s)
    if m:
        y = m.group(3)
        year = year_near(y, now.year) if len(y) == 2 else int(y)
        return make_date(year, int(m.group(1)), int(m.group(2)))
    m = MONTH_DAY.search(s)
    if m:
        return nearest_before(now, int(m.group(1)), int(m.group(2)))
    m = MDY.search(s)
    if m:
        mon = MONTHS[m.group(1).lower()]
        if m.group(3) is not None:
            year = int(m.group(3))
        else:
            year = now.year if mon <= now.month else now.year - 1
        return make_date(year, mon, int(m.group(2)))
    m = DMY.search(s)
    if m:
        mon = MONTHS[m.group(2).lower()]
        if m.group(3) is not None:
            year = int(m.group(3))
        else:
            year = now.year if mon <= now.month else now.year - 1
        return make_date(year, mon, int(m.group(1)))
    if YESTERDAY.search(s):
        return shift(now, 1, -1)
    if TOMORROW.search(s):
        return shift(now, 1, 1)
    if TODAY.search(s):
        return now
    m = LAST_WEEKDAY.search(s)
    if m:
        delta = (now.weekday() - WEEKDAYS[m.group(1).lower()]) % 7 or 7
        return shift(now, delta, -1)
    family, iv, centre = interval(s, session_anchor)
    if iv is None:
        return None
    return centre if family == "ago" else iv[0]


def iso(d):
    return None if d is None else "%04d-%02d-%02d" % (d.year, d.month, d.day)


def answer(call):
    fn = call.get("fn")
    try:
        if fn == "resolve_interval":
            _, iv, _ = interval(call["query"], call["now_str"])
            return {"result": None if iv is None else [iso(iv[0]), iso(iv[1])]}
        if fn == "resolve_write_anchor":
            return {"result": iso(write_anchor(call.get("date_span"), call.get("session_anchor")))}
        if fn == "_parse_now":
            return {"result": iso(parse_now(call.get("now_str")))}
        return {"error": "unknown_function"}
    except RangeFault:
        return {"error": "range"}
    except ValueError:
        return {"error": "value"}


def main():
    out = sys.stdout
    for line in sys.stdin:
        if line.strip():
            out.write(json.dumps(answer(json.loads(line)), ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
