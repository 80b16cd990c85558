#!/usr/bin/env python3
"""Golden vectors of the backfill's deterministic embedder.

An independent oracle with the standard library only: for each text, the
first 33 values of its vector (byte i mod 32 of the SHA-256 of the UTF-8
text, divided by 255.0) and the SHA-256 of the whole 768-value vector as
stored (little-endian float32, back to back).

Usage: python3 backfill_noop_golden.py > backfill_noop_golden.json
"""

import hashlib
import json
import struct

TEXTS = [
    "abc",
    "",
    "def f():\n    return 1\n",
    "h\u00e9llo \u4e16\u754c \U0001f600",
    "zero byte 2",  # its digest holds a 0 byte (value 0.0); "abc" holds 255 (1.0)
]


def vector(text):
    digest = hashlib.sha256(text.encode("utf-8")).digest()
    return [digest[i % 32] / 255.0 for i in range(768)]


def main():
    cases = []
    for text in TEXTS:
        v = vector(text)
        blob = struct.pack("<768f", *v)
        cases.append({
            "text": text,
            "head": v[:33],
            "min": min(v),
            "max": max(v),
            "blob_sha256": hashlib.sha256(blob).hexdigest(),
        })
    print(json.dumps({"noop": cases}, indent=1))


if __name__ == "__main__":
    main()
