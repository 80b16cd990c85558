#!/usr/bin/env python3
"""Second opinion on canonical JSON: rebuilds values from an unambiguous
description and writes Python's own canonical form of each.

Usage: canonical_oracle.py DESCRIPTIONS OUT. DESCRIPTIONS is a JSON array of
descriptions: null, true, false, {"i": "<decimal>"}, {"f": "<16 hex digits:
the bits of a double>"}, {"s": "<hex of UTF-8>"}, {"a": [items]},
{"o": [["<hex of the UTF-8 key>", item], ...]}. OUT gets one line per value:
the hex of the UTF-8 bytes of json.dumps(value, sort_keys=True,
separators=(",", ":"), ensure_ascii=False, allow_nan=False).
"""
import json
import struct
import sys


def build(d):
    if d is None or isinstance(d, bool):
        return d
    (kind, payload), = d.items()
    if kind == "i":
        return int(payload)
    if kind == "f":
        return struct.unpack(">d", bytes.fromhex(payload))[0]
    if kind == "s":
        return bytes.fromhex(payload).decode("utf-8")
    if kind == "a":
        return [build(x) for x in payload]
    if kind == "o":
        return {bytes.fromhex(k).decode("utf-8"): build(v) for k, v in payload}
    raise ValueError(kind)


def main():
    with open(sys.argv[1], encoding="ascii") as f:
        descriptions = json.load(f)
    with open(sys.argv[2], "w", encoding="ascii") as out:
        for d in descriptions:
            text = json.dumps(build(d), sort_keys=True, separators=(",", ":"), ensure_ascii=False, allow_nan=False)
            out.write(text.encode("utf-8").hex() + "\n")


if __name__ == "__main__":
    main()
