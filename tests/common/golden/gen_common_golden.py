#!/usr/bin/env python3
"""Writes common_golden.json: expected outputs of the shared text helpers,
computed with the Python 3 standard library as an independent oracle.

Run from this folder:  python3 gen_common_golden.py > common_golden.json
The C++ tests read the committed file; the script is not part of the build.
"""
import hashlib
import hmac
import json
import math
import re
import struct
import sys
import unicodedata
from datetime import datetime, timezone

DOCS = [
    '{"b": 1, "a": [1, 2.5, -0.0, 1e16, 1e-5, 0.0001, 123456789.125], "c": null}',
    '{"text": "caf\\u00e9 \\ud83d\\ude00 \\u4e2d tab\\t nl\\n cr\\r bs\\\\ q\\" sl/ del\\u007f ctl\\u0001\\u001f bell\\u0007 bf\\b\\f"}',
    '[true, false, null, 0, -1, 9223372036854775807, -9223372036854775808, 18446744073709551615]',
    '{"nested": {"z": {}, "y": [], "x": [{}], "w": [[]]}, "empty": ""}',
    '{"k\\u00e9y": "v", "K": 1, "a\\ud83d\\ude00": 2, "a": 3, "\\u00e0": 4}',
    '[1.0, 2.5e-07, 1.7976931348623157e308, 5e-324, 0.1, 0.30000000000000004, 1e22, 123e-20, 9999999999999998.0, 1e15, 12345678901234567890.0]',
    '"plain string"',
    '{"deep": [[[{"a": [1, {"b": [2, 3]}]}]]]}',
    '{"\\u2028line\\u2029": "\\u2028", "zw": "\\u200b\\ufeff"}',
]
STYLES = {
    "compact": dict(separators=(",", ":"), ensure_ascii=False),
    "canonical": dict(separators=(",", ":"), ensure_ascii=False, sort_keys=True, allow_nan=False),
    "compact_sorted_ascii": dict(separators=(",", ":"), ensure_ascii=True, sort_keys=True),
    "compact_ascii": dict(separators=(",", ":"), ensure_ascii=True),
    "standard": dict(),
    "standard_utf8": dict(ensure_ascii=False),
    "indent2": dict(indent=2),
    "indent2_sorted": dict(indent=2, sort_keys=True),
    "indent2_utf8": dict(indent=2, ensure_ascii=False),
}


def bits(x):
    return "%016x" % struct.unpack("<Q", struct.pack("<d", x))[0]


FLOATS = [0.0, -0.0, 1.0, -1.5, 0.1, 1e16, 1e15, 9999999999999998.0, 1e-4, 1e-5, 0.00012345,
          123456789012345678.0, 1e100, 1e-100, 5e-324, 1.7976931348623157e308, 2.5e-07,
          1/3, 2/3, 100.0, 1e21, 1e22, 12345.678, -0.001, 3.14159e-10, 4.35, 2.675]

REPR_TEXTS = ["", "x", "it's", 'say "hi"', "both ' and \"", "back\\slash", "tab\tnl\ncr\r",
              "\x00\x07\x1f\x7f\x80\x9f", "caf\u00e9", "\u00a0nbsp", "\u200bzw", "\u2028",
              "\U0001F600", "\U000E0001", "\ud7ff", "\ue000", "\u4e2d\u6587", "\u0301"]

REPR_VALUES = ['null', 'true', 'false', '[1, "a", null, 2.5]', '{"k": [true, {"x": "it\'s"}]}',
               '1e16', '-0.0', '{}', '[]', '""']

INT_TEXTS = ["0", "42", " -7 ", "+5", "1_000", "4.2", "", " ", "1e3", "0x10", "1__0", "_1", "1_",
             "\u0663\u0664", "\u00a012\u2003", "9223372036854775807", "9223372036854775808",
             "-9223372036854775808", "12a", "--1", "\u00b2"]

FLOAT_TEXTS = ["0", "1.5", " -2.5e3 ", "1.", ".5", ".", "1e", "1e+2", "inf", "-Infinity", "nan",
               "1_000.25", "1__0.0", "abc", "", "1e400", "-1e400", "1e-400", "\u0661.\u0665",
               "0x1p3", "infinit", "+.5e-2"]

SPACE_TEXTS = [" \t\n\r\x0b\x0cx\x1c\x1d\x1e\x1f ", "\u00a0a b\u3000", "\u200bword\u200b",
               "\u2028x\u2029", "\x85y\x85", "", "   ", "\u180ez\u180e", "a\u202fb\u205fc"]

NFKC_TEXTS = ["plain ascii", "\uff28\uff2f\uff37\u3000long", "\ufb01le \ufb03", "caf\u0065\u0301",
              "x\u0300y", "\u2460 \u00bd \u2163", "no\u00a0break\u2009thin", "\u1e9b\u0323",
              "\u00c5ngstr\u00f6m \u212b", "\u3326 \u32ff", "Stra\u00dfe", ""]
CASE_TEXTS = ["Hello WORLD", "Stra\u00dfe", "\u0130stanbul", "\u039f\u0394\u039f\u03a3",
              "\u03a3\u0391\u03a3 \u03a3", "\ufb01le", "\u1e9e", "\u00c9COLE", "\u0049\u0307",
              "\U00010400"]

LINES_TEXTS = ["a\nb\r\nc\rd", "x\x0by\x0cz", "1\x1c2\x1d3\x1e4\x1f5", "p\x85q\u2028r\u2029s",
               "trail\n", "\n\n", "", "no break", "\r\n\r"]

ROUNDS = [(2.675, 2), (0.125, 2), (0.375, 2), (2.5, 0), (3.5, 0), (-2.5, 0), (1234.5, -1),
          (1250.0, -2), (1350.0, -2), (1.005, 2), (0.5, 0), (-0.5, 0), (123.456, 1), (1e-320, 2),
          (15.0, -1), (25.0, -1), (5.0, -1), (-15.0, -1), (0.0005, 3), (1e300, -299),
          (150.0, 2), (-36.0, 6), (2.0 ** 60, 6), (1e300, 2), (4503599627370497.0, 0), (7.000001, 6)]

TIMES = [(0, 0), (1714564800, 0), (1714564800, 250000), (1714564800, 1), (951782400, 999999),
         (-86400, 0), (253402300799, 999999)]

ISO_TEXTS = ["2024-05-01T12:00:00Z", "2024-05-01T12:00:00+00:00", "2024-05-01T14:30:00+02:30",
             "2024-05-01T01:00:00-05:00", "2024-05-01 12:00:00", "2024-05-01T12:00:00.5Z",
             "2024-05-01T12:00:00.123456789+01:00", "2024-05-01", "2024-02-29T00:00:00Z",
             "2023-02-29T00:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T12:00Z", "2024-05-01T12Z",
             "2024-05-01T12:00:00+0130", "2024-05-01T12:00:00+01", "garbage", "2024-5-1"]

HASH_INPUTS = ["", "abc", "The quick brown fox jumps over the lazy dog", "caf\u00e9 \U0001F600"]
HMAC_CASES = [("key", "The quick brown fox jumps over the lazy dog"), ("", ""),
              ("k" * 100, "long key")]


def cp_ranges(pred):
    """'first-last' hex ranges (comma-separated) of the code points for which pred holds."""
    out, start = [], None
    for cp in range(0x110000):
        if pred(cp):
            if start is None:
                start = cp
        elif start is not None:
            out.append("%x-%x" % (start, cp - 1))
            start = None
    if start is not None:
        out.append("%x-10ffff" % start)
    return ",".join(out)


WORD_RE = re.compile(r"\w")


def try_int(t):
    try:
        v = int(t)
    except ValueError:
        return None
    return str(v) if -2**63 <= v < 2**63 else None


def try_float(t):
    try:
        v = float(t)
    except ValueError:
        return None
    return "nan" if math.isnan(v) else bits(v)


def parse_iso(t):
    # The reference accepts these forms through fromisoformat (after "Z" -> +00:00
    # on old interpreters); 3.11 reads them directly. A naive result is UTC.
    try:
        d = datetime.fromisoformat(t)
    except ValueError:
        return None
    if d.tzinfo is None:
        d = d.replace(tzinfo=timezone.utc)
    d = d.astimezone(timezone.utc)
    return d.strftime("%Y-%m-%dT%H:%M:%S") + ".%06dZ" % d.microsecond


out = {
    "dumps": [
        {"doc": d, "style": s, "expect": json.dumps(json.loads(d), **kw)}
        for d in DOCS for s, kw in STYLES.items()
    ],
    "float_repr": [{"bits": bits(f), "expect": repr(f)} for f in FLOATS],
    "repr_text": [{"text": t, "expect": repr(t)} for t in REPR_TEXTS],
    "repr_value": [{"doc": d, "expect": repr(json.loads(d))} for d in REPR_VALUES],
    "parse_int": [{"text": t, "expect": try_int(t)} for t in INT_TEXTS],
    "parse_float": [{"text": t, "expect": try_float(t)} for t in FLOAT_TEXTS],
    "whitespace": [{"text": t, "strip": t.strip(), "lstrip": t.lstrip(), "rstrip": t.rstrip(),
                    "split": t.split(), "isspace": t.isspace()} for t in SPACE_TEXTS],
    "case": [{"text": t, "lower": t.lower(), "upper": t.upper(), "casefold": t.casefold()}
             for t in CASE_TEXTS],
    "nfkc": [{"text": t, "nfkc": unicodedata.normalize("NFKC", t)} for t in NFKC_TEXTS],
    "splitlines": [{"text": t, "plain": t.splitlines(), "keepends": t.splitlines(True)}
                   for t in LINES_TEXTS],
    "round": [{"x": bits(x), "n": n, "expect": bits(round(x, n))} for x, n in ROUNDS],
    "times": [],
    "iso_parse": [{"text": t, "expect": parse_iso(t)} for t in ISO_TEXTS],
    "hash": [{"text": t, "sha256": hashlib.sha256(t.encode()).hexdigest(),
              "sha1": hashlib.sha1(t.encode()).hexdigest(),
              "md5": hashlib.md5(t.encode()).hexdigest()} for t in HASH_INPUTS],
    # \w over every code point this interpreter's Unicode tables assign; the
    # unassigned ones are listed so a newer table on the other side is not
    # held against this one.
    "word_chars": {
        "word": cp_ranges(lambda cp: WORD_RE.match(chr(cp)) is not None),
        "unassigned": cp_ranges(lambda cp: unicodedata.category(chr(cp)) == "Cn"),
        "unicode_version": unicodedata.unidata_version,
        # "cp:lowered" (hex, code points of the lowered text joined by ".")
        # for every code point whose lower() differs from itself.
        "lower": ",".join("%x:%s" % (cp, ".".join("%x" % ord(c) for c in chr(cp).lower()))
                          for cp in range(0x110000) if chr(cp).lower() != chr(cp)),
    },
    "hmac": [{"key": k, "data": d,
              "expect": hmac.new(k.encode(), d.encode(), hashlib.sha256).hexdigest()}
             for k, d in HMAC_CASES],
}
for secs, micros in TIMES:
    d = datetime.fromtimestamp(secs, timezone.utc).replace(microsecond=micros)
    out["times"].append({
        "micros": secs * 1000000 + micros,
        "offset": d.isoformat(),
        "z": d.isoformat().replace("+00:00", "Z"),
        "naive": d.replace(tzinfo=None).isoformat(),
        "seconds": d.isoformat(timespec="seconds"),
        "millis": d.isoformat(timespec="milliseconds"),
        "sqlite": d.strftime("%Y-%m-%d %H:%M:%S"),
    })
json.dump(out, sys.stdout, ensure_ascii=True, indent=1)
sys.stdout.write("\n")
