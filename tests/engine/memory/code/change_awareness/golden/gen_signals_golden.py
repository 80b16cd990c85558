#!/usr/bin/env python3
"""Writes signals_golden.json: what Python itself makes of literal values
(display text, equality, unhashable members), top-level value maps of sample
sources, value confirmations across a change, and revert-commit patterns. An
independent oracle for the C++ port.

Run from this folder:  python3 gen_signals_golden.py > signals_golden.json
"""
import ast
import json
import re
import sys

_REVERT_RE = re.compile(r'^Revert "|This reverts commit [0-9a-f]{7,40}', re.MULTILINE)
_REVERTED_SHA_RE = re.compile(r"This reverts commit ([0-9a-f]{7,40})")


def top_level_values(src):
    try:
        tree = ast.parse(src)
    except SyntaxError:
        return {}
    out = {}
    for node in tree.body:
        if isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name):
            try:
                out[node.targets[0].id] = ast.literal_eval(node.value)
            except ValueError:
                pass
    return out


def ast_confirms(pre_src, post_src, value):
    pre = top_level_values(pre_src)
    post = top_level_values(post_src)
    target = value if isinstance(value, str) else str(value)
    for name, post_value in post.items():
        if name in pre and pre[name] != post_value and str(post_value) == target:
            return True
    return False


def evaluate(rhs):
    """("ok", display) or ("error", exception name) for `X = rhs`."""
    try:
        values = top_level_values("X = " + rhs)
    except Exception as e:  # noqa: BLE001 - the kind is the answer
        return {"error": type(e).__name__}
    if "X" not in values:
        return {"skipped": True}
    return {"display": str(values["X"])}


LITERALS = [
    # integers of any size and base
    "0", "-0", "+7", "0x1F", "0o17", "0b1011", "1_000_000", "-12345678901234567890123456789",
    "0xFFFF_FFFF_FFFF_FFFF_FFFF", "10**3",
    # floats
    "1.0", "-2.5", "1e16", "1e15", "123456789012345678.0", "1e-5", "0.0001", "1.5e300", "1e309", "-1e309",
    "-0.0", "0.1", "2.5e-7", "1_0.5_0", ".5", "5.", "1E+2",
    # complex
    "2j", "2.5j", "1+2j", "-1 - 2j", "0.5+0j", "-0j", "-0.0+0j", "1e309j", "1e309-1e309j", "2j+1", "1j+2j",
    "-(1+2j)", "0j", "-2j",
    # booleans, None, Ellipsis and what is not a literal
    "True", "False", "None", "...", "-True", "--1", "not True", "1 + 2", "2 ** 8", "x", "f(1)", "f'{x}'",
    "[*a]", "{**d}", "{**d, 1: 2}", "lambda: 1", "(i for i in x)", "1 if x else 2", "set([1])", "set()",
    "frozenset()",
    # strings and bytes with every escape
    "'fast'", '"it\'s"', "'say \"hi\"'", "'both \\' and \"'", "'tab\\there'", "'line\\nbreak'", "'\\x00\\x7f'",
    "'\\u00e9t\\u00e9'", "'\\N{GREEK SMALL LETTER ALPHA}'", "'\\U0001F600'", "r'raw\\n'", "'a' 'b'", "'''tri\nple'''",
    "'\\101\\7'", "'back\\\\slash'", "'\\u200b'", "'\\x85'", "b'bytes'", "b'\\xff\\x00\\x7f'", "b\"it's\"",
    "b'\\'\"'", "rb'\\d'", "b'\\t\\n\\r'", "u'unicode'", "'caf\u00e9'", "b'a' b'b'", "['\\ud800', '\\udc80x', '\\udfff\\ud83d']",
    # containers
    "(1, 2)", "(1,)", "()", "[1, 2]", "[]", "{'a': 1}", "{}", "{1, 2}", "{1, 1.0, True}", "{0, False, 0.0, -0.0, 0j}",
    "{'a': 1, 'a': 2, 'b': 3}", "{1: 'a', True: 'b', 1.0: 'c'}", "[('x', b'y'), {'k': [None, ...]}]",
    "{'q': \"it's\"}", "(1, [2, (3,)])", "{(1, 2): 'tuple key'}", "[-1.5e-7, 2e+20, 3+4j]",
    # unhashable members and keys
    "{[1]}", "{(1, [2])}", "{[1]: 2}", "{{}: 1}", "{1: [2]}", "{set(): 1}", "{1, {2}}",
    "{[1], f(x)}", "{f(x), [1]}",
    # too large for the float of a complex literal
    "10000" + "0" * 400 + " + 1j",
]

EQUALITY = [
    ("1", "1.0"), ("1", "True"), ("1", "(1+0j)"), ("0.0", "-0.0"), ("0", "False"), ("2", "2.5"),
    ("9007199254740993", "9007199254740992.0"), ("9007199254740992", "9007199254740992.0"),
    ("1180591620717411303424", "1180591620717411303424.0"), ("1180591620717411303425", "1180591620717411303424.0"),
    ("1e309", "1e309"), ("1e309", "-1e309"), ("'a'", "b'a'"), ("(1, 2)", "[1, 2]"), ("(1, 2)", "(1.0, 2)"),
    ("[1, [2]]", "[True, [2.0]]"), ("{'a': 1, 'b': 2}", "{'b': 2, 'a': 1}"), ("{'a': 1}", "{'a': 2}"),
    ("{1, 2}", "{2, 1}"), ("{1, 2}", "{1, 3}"), ("set()", "{}"), ("None", "None"), ("None", "0"),
    ("...", "..."), ("2j", "2j"), ("1+2j", "1.0+2j"), ("-0.0+1j", "0.0+1j"), ("'fast'", "'slow'"), ("''", "b''"),
]

SOURCES = [
    "PORT = 4173\nHOST = 'localhost'\nTIMEOUT: int = 30\nA = B = 1\nX, Y = 1, 2\nif True:\n    Z = 3\n"
    "W = compute()\nV = -2.5\nS = set()\n",
    "X = 1\nX = h()\n", "X = 2\nX = 3\n", "A = 1\nB = 2\nA = 3\n", "def f(:\n", "return 5\nR = 1\n",
    "class C:\n    K = 1\nK = 2\n", "obj.attr = 1\nd['k'] = 2\nN = 3\nN += 1\n", "X = {[1]: 2}\n",
    "L = [1, 2]\nL = [1, 2, 3]\n", "\u00c5ngstr\u00f6m = 1\n\ufb01le = 2\n", "T = (\n    1,\n    2,\n)\n",
    "X = 1; Y = 2\n", "import os\nP = os.sep\nQ = 'q'\n",
]

CONFIRMS = [
    ("PORT = 4173\n", "PORT = 5173\n", "5173"), ("PORT = 4173\n", "PORT = 5173\n", 5173),
    ("PORT = 4173\n", "PORT = 5173\n", "4173"), ("PORT = 4173\n", "PORT = 5173.0\n", "5173"),
    ("PORT = 4173\n", "PORT = 5173.0\n", "5173.0"), ("M = 'fast'\n", "M = 'slow'\n", "slow"),
    ("M = 'fast'\n", "M = 'slow'\n", "'slow'"), ("D = True\n", "D = False\n", "False"),
    ("D = True\n", "D = False\n", "false"), ("T = (1, 2)\n", "T = [1, 2]\n", "[1, 2]"),
    ("N = 1\n", "N = 1.0\n", "1.0"), ("N = 1\n", "N = True\n", "True"), ("A = 1\n", "A = 1\nB = 2\n", "2"),
    ("A = 1\nB = 2\n", "A = 1\n", "2"), ("A = 1\n", "A = 2 +\n", "2"), ("A = 1 +\n", "A = 2\n", "2"),
    ("A = 1\nB = 5\n", "A = 5\nB = 6\n", "5"), ("S = {'x': 1}\n", "S = {'x': 2}\n", "{'x': 2}"),
    ("B = b'a'\n", "B = b'b'\n", "b'b'"), ("C = 1j\n", "C = 2j\n", "2j"), ("E = 1e15\n", "E = 1e16\n", "1e+16"),
    ("K = 'a'\n", "K = ' a'\n", "a"), ("K = 'a'\n", "K = ''\n", ""),
]

REVERTS = [
    'Revert "Add the cache"\n\nThis reverts commit 0123abcd.\n', 'Fix\nRevert "x"\n', 'Fix\n  Revert "x"\n',
    'revert "x"', "Revert x", "This reverts commit ABCDEF0", "this reverts commit abcdef0",
    "This reverts commit abc123", "This reverts commit abcdef0zz", "a\rRevert \"x\"", "x\u2028Revert \"y\"",
    "This reverts commit 1111111.\nThis reverts commit 2222222.", "This reverts commit " + "a" * 41, "", "Revert \"",
    "Merge: This reverts commit deadbeefcafe in part",
]

out = {
    "literals": [dict(rhs=r, **evaluate(r)) for r in LITERALS],
    "equality": [
        {"a": a, "b": b, "equal": ast.literal_eval(a) == ast.literal_eval(b)}
        for a, b in EQUALITY
    ],
    "sources": [
        {"src": s, "values": [[k, str(v)] for k, v in top_level_values(s).items()]}
        for s in SOURCES if not s.startswith("X = {[")
    ],
    "confirms": [
        {"pre": pre, "post": post, "value": v if isinstance(v, str) else None,
         "value_int": v if isinstance(v, int) else None, "confirms": ast_confirms(pre, post, v)}
        for pre, post, v in CONFIRMS
    ],
    "reverts": [
        {"message": m, "is_revert": bool(m) and bool(_REVERT_RE.search(m)),
         "sha": (lambda mm: mm.group(1) if mm else None)(_REVERTED_SHA_RE.search(m or ""))}
        for m in REVERTS
    ],
}
json.dump(out, sys.stdout, ensure_ascii=True, indent=1)
sys.stdout.write("\n")
