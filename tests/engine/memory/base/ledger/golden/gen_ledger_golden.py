#!/usr/bin/env python3
"""Writes ledger_golden.json: the memory ledger's texts, keys, hashes, JSON
arrays and time forms, computed with the Python 3 standard library as an
independent oracle.

Run from this folder:  python3 gen_ledger_golden.py > ledger_golden.json
The C++ tests read the committed file; the script is not part of the build.
"""
import hashlib
import json
import re
import sys
from datetime import datetime, timezone

ARTICLES = {"the", "a", "an"}


def normalize_text(text):
    text = text.lower()
    text = re.sub(r"[^\w\s]", "", text)
    text = re.sub(r"\s+", " ", text)
    return text.strip()


def text_hash(text):
    return hashlib.sha256(normalize_text(text).encode("utf-8")).hexdigest()


def normalize_entity(text):
    normal = normalize_text(text)
    words = [w for w in normal.split() if w not in ARTICLES]
    return " ".join(words) if words else normal


def assertion_text(subject, relation, obj):
    tail = " " + obj.rstrip() if obj else ""
    return (subject.strip() + " " + relation.strip() + tail).strip()


def ledger_time(text):
    """A caller's time in the clock's form, or None when it does not read."""
    if not text:
        return None
    try:
        d = datetime.fromisoformat(text)
    except ValueError:
        return None
    if d.tzinfo is None:
        d = d.replace(tzinfo=timezone.utc)
    return d.astimezone(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def confidence_for(n):
    return "low" if n < 3 else ("med" if n <= 7 else "high")


TEXTS = [
    "Hello,   World!", "Gr\u00f6\u00dfe: 5 \u20ac", "...", "e\u0301x", "\u0130stanbul", "x\u00b2\u00bd",
    "The API port is 8443.", "the api port, is 8443", "snake_case_id stays", "don't", "foo.bar",
    "The API key, rotated.", "the api key rotated", "", "   ", "tab\there\nline\r\nbreak",
    "\u00a0nbsp\u3000ideographic\u2028sep\x1cfs", "\u039f\u0394\u039f\u03a3 \u03a3\u039f\u03a6\u039f\u03a3",
    "\u216b roman \u2160", "emoji \U0001F600 here", "\u4e2d\u6587\uff0c\u6807\u70b9\u3002",
    "\u0661\u0662\u0663 arabic digits", "\ufb01le \u01c5 titlecase", "a\u200bb zero width",
    "  leading and trailing  ", "x\u0307 dot above", "C++ / C# / F#", "na\u00efve caf\u00e9",
    "\u1e9e capital sharp", "\u24b6 circled", "\u00bd cup of \u00b2", "under_score__double_",
    "-hyphen-ated-", "'quoted' \"double\"", "\u201csmart quotes\u201d", "$100.00 \u00a3 \u00a5",
    "1,000,000", "v1.2.3", "\u0915\u093f\u0924\u093e\u092c devanagari", "\u0e01\u0e34\u0e19 thai",
    "\u3042\u30a2 kana \u30fc", "\U0001D7CE math digit", "\u2460 circled one", "A\u030aNGSTR\u00d6M",
    "a the an", "The", "The Customer's card", "a customer's card", "An an THE x", "the  quick, the fox",
    "Stra\u00dfe", "\u00dcber-Gr\u00f6\u00dfe_7",
]
# The benchmark's 200-character text: mixed case, punctuation, one accent.
BENCH = ("The deployment pipeline, version 2.4, runs on port 8443; retries=3 & timeout_ms = 1500. "
         "Caf\u00e9 owners said: \u201cit's fine!\u201d  Next step -> migrate db/users.sql to SHARD_02 today, "
         "then re-check the Gr\u00f6\u00dfe of every cache.")[:200]
TEXTS.append(BENCH)

TRIPLES = [
    ("Service", "listens on", "8443"), ("  padded  ", "  rel ", "  obj with lead  "),
    ("s", "r", ""), ("s", "r", None), ("s ", " r", "   "), ("", "", "x"), ("", "", ""),
    ("caf\u00e9", "costs", "\u20ac3\t"), ("\u3000s\u3000", "r", "o\u3000"),
]

TIMES = [
    "2026-02-01T01:00:00+02:00", "2026-01-31T23:00:00Z", "2026-01-31 23:00:00",
    "2026-01-31T23:00:00.999999Z", "2026-01-31", "2026-01-31T23:00", "2026-01-31T18:29:59-05:30",
    "2026-01-31T23:00:00+00:00", "garbage", "", "2026-13-01", "2026-02-30T00:00:00Z", "yesterday",
]

ID_LISTS = [[3, 7], [1], [4, 4, 9], [1, 2, 5], [9223372036854775807, -1, 0]]
NAME_LISTS = [["a.py", "b"], ["caf\u00e9.md"], ["\U0001F600", "q\"uote", "back\\slash", "tab\t"],
              ["core.dates", "format_date"]]

assert text_hash("The API port is 8443.") == text_hash("the api port, is 8443") == \
    "1f5d7696592c2aef96e236947369e120fce4bc61934b0adc52188386389f8435"

out = {
    "texts": [{"text": t, "normal": normalize_text(t), "hash": text_hash(t), "entity": normalize_entity(t)}
              for t in TEXTS],
    "bench_text": BENCH,
    "assertion_text": [{"subject": s, "relation": r, "object": o, "expect": assertion_text(s, r, o)}
                       for s, r, o in TRIPLES],
    "ledger_time": [{"text": t, "expect": ledger_time(t)} for t in TIMES],
    "id_lists": [{"ids": ids, "expect": json.dumps(ids)} for ids in ID_LISTS],
    "name_lists": [{"names": names, "expect": json.dumps(names)} for names in NAME_LISTS],
    "confidence": [{"n": n, "expect": confidence_for(n)} for n in (0, 2, 3, 7, 8, 100)],
}
json.dump(out, sys.stdout, ensure_ascii=True, indent=1)
sys.stdout.write("\n")
