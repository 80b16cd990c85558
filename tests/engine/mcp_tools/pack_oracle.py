#!/usr/bin/env python3
"""Independent oracle for the query-ranked code pack: reads
{"project_id", "query", "budget", "rows": [...]} (rows in file_path, line_start
order) on stdin and prints the pack as JSON, or null."""
import hashlib
import json
import re
import sys

TERM_RE = re.compile(r"[A-Za-z0-9_]+")


def term(value):
    t = value.casefold().strip("_")
    if t.endswith("ing") and len(t) > 5:
        return t[:-3]
    if t.endswith("ies") and len(t) > 4:
        return t[:-3] + "y"
    if t.endswith("s") and len(t) > 3:
        return t[:-1]
    return t


def terms(value):
    return [t for t in (term(m.group(0)) for m in TERM_RE.finditer(value or "")) if len(t) >= 2]


def query_terms(query):
    found = set(terms(query))
    folded = " ".join(TERM_RE.findall(query.casefold()))
    entry = bool(re.search(r"\b(entry point|entrypoint|application entry)\b", folded))
    if entry:
        found |= {"main", "index", "app", "page"}
    if "application" in found:
        found.add("app")
    if "configuration" in found or "configure" in found:
        found.add("config")
    if "deployment" in found:
        found |= {"config", "deploy", "docker", "compose"}
    if "repository" in found:
        found.add("repo")
    return found, entry


def bonus(path):
    p = path.casefold().replace("\\", "/")
    for marker in ("src/app/page.", "src/main.", "src/index.", "main.", "app."):
        if p.startswith(marker) or ("/" + marker) in p:
            return 20
    return 0


def estimate(row):
    return int(row.get("token_estimate") or 0) or max(1, len(row.get("text") or "") // 4)


def pack(req):
    qterms, entry = query_terms(req["query"])
    if not qterms or not req["rows"]:
        return None
    ranked = []
    raw = 0
    for row in req["rows"]:
        raw += estimate(row)
        path = row.get("file_path") or ""
        text = row.get("text") or ""
        pt, bt = set(terms(path)), set(terms(text))
        ph, bh = len(qterms & pt), len(qterms & bt)
        if not ph and not bh:
            continue
        body = " ".join(terms(text))
        freq = sum(min(4, body.count(t)) for t in qterms)
        score = 8 * ph + 3 * bh + freq + (bonus(path) if entry else 0)
        ranked.append((score, path.casefold(), int(row.get("line_start") or 0), row))
    if not ranked:
        return None
    ranked.sort(key=lambda e: (-e[0], e[1], e[2]))
    chosen, used = [], 0
    for _, _, _, row in ranked:
        est = estimate(row)
        if chosen and used + est > req["budget"]:
            continue
        chosen.append(row)
        used += est
        if used >= req["budget"] or len(chosen) >= 16:
            break
    lines = ["# Query-ranked project context: " + req["project_id"], "# Query: " + req["query"].strip(),
             "# Scopes included: %d" % len(chosen), ""]
    digest = hashlib.sha256(req["project_id"].encode())
    paths = []
    for row in chosen:
        start = int(row.get("line_start") or 0)
        end = int(row.get("line_end") or 0) or start
        lines += ['<file path="%s" lines="%d-%d">' % (row["file_path"], start, end), row.get("text") or "", "</file>", ""]
        digest.update(("\n%s:%d:%s" % (row["file_path"], start, row["stable_hash"])).encode())
        if row["file_path"] not in paths:
            paths.append(row["file_path"])
    text = "\n".join(lines).rstrip() + "\n"
    return {"block_text": text, "block_hash": digest.hexdigest()[:16], "token_count": max(1, len(text) // 4),
            "raw_codebase_tokens": raw, "source_paths": paths}


print(json.dumps(pack(json.load(sys.stdin))))
