#!/usr/bin/env python3
"""Golden memory blocks, per-turn deltas and line ids, written independently
of the C++ code (Python 3 standard library only).

Each block case gives the locked rules, the project id, the candidates, the
plan's selection (indices into the candidates, in plan order) and the
deduplication switch; the expected block bytes, token count, layer ids and
the invariant cost the plan is told come from the rendering below. Delta
cases give the candidates and the selection among the facts and relations
that are sent. Run from this directory:

    python3 gen_pack_golden.py > pack_golden.json
"""
import json
import re

DATE_INSTRUCTION = (
    'When your answer refers to a time, give the ABSOLUTE date. Every excerpt is prefixed with its session date '
    'in a [session <date>] header; resolve any relative reference ("yesterday", "last week", "a few days ago") '
    'against the header of the excerpt it appears in, and state the resolved calendar date. Never answer with a '
    'relative expression alone.')
HEDGE = {"high": "Established pattern", "med": "Probable pattern", "low": "Tentative pattern"}
LINE_ID = re.compile(r"^L\d{3,}(?:\s|$)")


def estimate(text):
    return max(1, len(text) // 4)


def cand(kind, id_, text="", **fields):
    c = {"kind": kind, "id": id_, "text": text}
    c.update(fields)
    return c


def render_relation(c):
    if c.get("pack_text"):
        return c["pack_text"]
    if c.get("subject") and c.get("relation"):
        obj = " " + c["object"] if c.get("object") else ""
        return (c["subject"] + " " + c["relation"] + obj).strip()
    return c["text"]


def render_abstraction(c):
    label = HEDGE.get(c.get("confidence")) if isinstance(c.get("confidence"), str) else None
    n = c.get("evidence_count")
    if label and n:
        return "%s (%d observations): %s" % (label, n, c["text"])
    return c["text"]


def episode_ids(c):
    try:
        v = json.loads(c.get("provenance") or "[]")
        return set(v) if isinstance(v, list) else set()
    except (ValueError, TypeError):
        return set()


def block(rules, project_id, candidates, selection, dedup):
    rules = (rules or "").strip()
    chosen = [candidates[i] for i in selection]
    facts = [c for c in chosen if c["kind"] == "fact"]
    rels = [c for c in chosen if c["kind"] in ("assertion", "relation")]
    absts = [c for c in chosen if c["kind"] == "abstraction"]
    if dedup and facts and rels:
        union = set()
        for r in rels:
            union |= episode_ids(r)
        if union:
            facts = [f for f in facts if not (episode_ids(f) & union)]
    sections = []
    if rules:
        sections += ["## Locked rules", rules, ""]
    for heading, lines in (("## Key facts", ["- " + f["text"] for f in facts]),
                           ("## Relations", ["- " + render_relation(r) for r in rels]),
                           ("## Project gist", [render_abstraction(a) for a in absts])):
        if lines:
            sections += [heading] + lines + [""]
    header = ("# Project memory: " + project_id).rstrip()
    body = "\n".join([header, ""] + sections).rstrip() + "\n"
    return {
        "block_text": body,
        "token_count": estimate(body),
        "invariant_cost": estimate(rules) if rules else 0,
        "layers": {"L2": [c["id"] for c in facts], "L3": [c["id"] for c in rels],
                   "L4": [c["id"] for c in absts]},
    }


def delta(candidates, selection):
    kept = [c for c in candidates if c["kind"] in ("fact", "assertion", "relation")]
    if not kept:
        return {"asks_plan": False, "delta": ""}
    chosen = [candidates[i] for i in selection]
    if not chosen:
        return {"asks_plan": True, "delta": ""}
    lines = ["- " + (render_relation(c) if c["kind"] in ("assertion", "relation") else c["text"]) for c in chosen]
    return {"asks_plan": True, "delta": "\n".join(["## Relevant to this request"] + lines) + "\n"}


def number(text, width=3):
    if text == "":
        return text
    ends = text.endswith("\n")
    pieces = text.split("\n")
    if ends and pieces[-1] == "":
        pieces.pop()
    out = []
    for pos, piece in enumerate(pieces, 1):
        m = LINE_ID.match(piece)
        if m and int(piece[1:m.end()].strip()) == pos:
            out.append(piece)
        else:
            out.append("L%0*d %s" % (width, pos, piece))
    return "\n".join(out) + ("\n" if ends else "")


MIXED = [
    cand("fact", 1, "The API listens on port 8080"),
    cand("assertion", 2, "database port 5432", subject="database", relation="port", object="5432"),
    cand("fact", 3, "Tests run with pytest -q   "),
    cand("abstraction", 4, "Errors are wrapped before logging", confidence="med", evidence_count=4),
    cand("relation", 5, "cache uses redis", subject="cache", relation="uses", object=""),
    cand("fact", 6, "Deploys go through the staging cluster"),
]

BLOCKS = [
    ("no rules, no selection", "", "p1", [], [], False),
    ("empty project id", "", "", [], [], False),
    ("project id with trailing blanks", "", "p9  \t", [], [], False),
    ("white-space rules", " \n\t \u3000\n", "p1", [], [], False),
    ("rules trimmed, inner lines kept", "\n  Never push to main.\n\n  Use tabs.  \n", "p1", [], [], False),
    ("long rules whole", "R" * 2000 + "\nsecond line", "p1", [], [], False),
    ("multibyte rules priced in code points", "Règle: ne jamais écrire « main » ✓", "p1", [], [], False),
    ("four layers in layer order", "Keep it short.", "p1", MIXED, [3, 4, 0, 1, 5, 2], False),
    ("trailing blanks of the last line removed", "", "p1", [cand("fact", 7, "last line   \t")], [0], False),
    ("abstraction renderings", "", "p1",
     [cand("abstraction", 10, "high twelve", confidence="high", evidence_count=12),
      cand("abstraction", 11, "med four", confidence="med", evidence_count=4),
      cand("abstraction", 12, "low one", confidence="low", evidence_count=1),
      cand("abstraction", 13, "evidence zero", confidence="high", evidence_count=0),
      cand("abstraction", 14, "evidence absent", confidence="high"),
      cand("abstraction", 15, "unknown band", confidence="HIGH", evidence_count=9),
      cand("abstraction", 16, "no band", evidence_count=9)],
     [0, 1, 2, 3, 4, 5, 6], False),
    ("relation renderings", "", "p1",
     [cand("assertion", 20, "text20", pack_text="original sentence", subject="s", relation="r", object="o"),
      cand("assertion", 21, "text21", subject="db", relation="port", object=""),
      cand("relation", 22, "text22", subject="", relation="port", object="1"),
      cand("assertion", 23, "text23", subject="  api ", relation="timeout", object="30s  "),
      cand("assertion", 24, "text24")],
     [0, 1, 2, 3, 4], False),
    ("other kinds dropped", "", "p1",
     [cand("fact", 30, "kept fact"), cand("episode", 31, "an episode"), cand("code_chunk", 32, "def f(): pass"),
      cand("", 33, "no kind")],
     [1, 0, 2, 3], False),
]

DEDUP_SET = [
    cand("fact", 40, "fact from episode 5", provenance="[5]"),
    cand("fact", 41, "fact from episode '5'", provenance='["5"]'),
    cand("fact", 42, "fact from 7.0", provenance="[7.0]"),
    cand("fact", 43, "object provenance", provenance='{"a": 5}'),
    cand("fact", 44, "number provenance", provenance="5"),
    cand("fact", 45, "malformed provenance", provenance="[5,"),
    cand("fact", 46, "unhashable element", provenance="[[5], 5]"),
    cand("fact", 47, "no provenance"),
    cand("assertion", 48, "rel", subject="a", relation="b", object="c", provenance="[5, 7, true]"),
    cand("fact", 49, "fact from episode 1 (meets true)", provenance="[1]"),
]
for on in (False, True):
    BLOCKS.append(("dedup " + ("on" if on else "off"), "", "p1", DEDUP_SET, list(range(len(DEDUP_SET))), on))
BLOCKS.append(("dedup on, relation without episodes", "", "p1",
               [cand("fact", 50, "f", provenance="[5]"), cand("assertion", 51, "r", provenance="[]")], [0, 1], True))

DELTAS = [
    ("facts and relations in plan order", MIXED, [4, 0, 1]),
    ("only abstractions", [cand("abstraction", 60, "gist", confidence="high", evidence_count=9)], []),
    ("empty selection", MIXED, []),
    ("no trimming", [cand("fact", 61, "ends with blanks  ")], [0]),
]

LINE_TEXTS = [
    ("", 3), ("\n", 3), ("a", 3), ("a\n", 3), ("a\n\n", 3), ("a\nb\n\nc", 3), ("a\r\nb\r\n", 3), ("x\n", 5),
    ("\n".join("line %d" % i for i in range(1, 1002)) + "\n", 3),
    ("a\nb\nL003 foo\nd\n", 3), ("a\nb\nL009 foo\nd\n", 3), ("a\nb\nc\nd\nL2048 is the L2 size\n", 3),
    ("L001\nL0002 x\nL003\tx\nL04 x\nL005x\nl006 x\n L007 x\n", 3),
    ("L١٢٣ x\nL٠٠٢ y\n", 3),
]

CUES = ["Can you give me an overview of the auth module?", "Summarise what we did so far", "SUMMARY please",
        "recapitulate the plan", "what is the main point", "what did we decide", "summar", "ésummary of it",
        "give me a recap", "walk me through it", "walk me  through it", "what did we discuss", "what did we cover?",
        "main themes", "the summary_x", "Überblick overview!", "so farther", ""]


def main():
    out = {
        "blocks": [dict(name=n, rules=r, project_id=p, candidates=c, selection=s, dedup=d, **block(r, p, c, s, d))
                   for (n, r, p, c, s, d) in BLOCKS],
        "deltas": [dict(name=n, candidates=c, selection=s, **delta(c, s)) for (n, c, s) in DELTAS],
        "date_instruction": DATE_INSTRUCTION,
        "line_ids": [{"text": t, "width": w, "numbered": number(t, w)} for (t, w) in LINE_TEXTS],
        "cues": [{"question": q, "fires": bool(q) and re.search(
            r"\b(summar\w+|overview|recap|walk me through|what did we (?:discuss|cover)|main (?:points|themes)|so far)\b",
            q, re.IGNORECASE) is not None} for q in CUES],
    }
    for case in out["line_ids"]:
        assert number(case["numbered"], case["width"]) == case["numbered"], "numbering must be idempotent"
    print(json.dumps(out, ensure_ascii=True, indent=1))


if __name__ == "__main__":
    main()
