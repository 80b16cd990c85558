#!/usr/bin/env python3
"""Independent collision signatures for the entity-resolution tests.

Prints one line per case: the signature (24 hex digits) or None. Standard
library only; the C++ code under test is not consulted.
"""
import hashlib
import re

STOP = {"in", "an", "new", "to", "for", "from", "of", "my", "and", "old", "the", "a", "on", "at", "with"}


def norm(s):
    return re.sub(r"\s+", " ", (s or "").strip().lower())


def stem_list(s):
    out = []
    for tok in re.findall(r"[a-z0-9']+", norm(s)):
        if len(tok) >= 3 and tok not in STOP:
            out.append(tok.rstrip("s"))
    return out


def signature(event_type, day, value, unit, entity, predicate):
    if not event_type or not day:
        return None
    heads = stem_list(entity)
    head = heads[-1] if heads else ""
    pstems = sorted(set(stem_list(predicate)))
    pred = pstems[0] if pstems else ""
    vs = None if value is None else (round(float(value), 2), (unit or "").lower())
    text = repr((event_type, day[:10], vs, head, pred))
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:24]


CASES = [
    ("purchase", "2024-03-05T09:12:00Z", 4, "USD", "Iced Coffees", "bought"),
    ("purchase", "2024-03-05", None, None, "Mom's", None),
    ("payment", "2024-03-05", 2.675, "$", "coffee shop", "went to"),
    ("activity", "2024-03-05", 1e16, None, "  Gym   Sessions ", "did"),
    ("purchase", "2024-03-05", 4.0, "$", "coffee", "bought"),
    ("purchase", "2024-03-05", 4.05, "$", "coffee", "bought"),
    ("purchase", "2024-03-05", 4, "usd", "Iced Coffees", "bought"),
    ("Purchase", "2024-03-05", 4, "USD", "Iced Coffees", "bought"),
    ("purchase", "2024-03-05", 0.125, "\u20ac", "caf\u00e9 news", "tab\there"),
    ("purchase", "", 4, "USD", "coffee", "bought"),
]

if __name__ == "__main__":
    for case in CASES:
        print(signature(*case))
