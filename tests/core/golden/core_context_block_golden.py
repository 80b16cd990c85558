#!/usr/bin/env python3
"""Golden code-context blocks for the core's context-injection tests.

An independent oracle, standard library only: it defines small fixture
stores (rows of the ingest store's file and chunk tables, and rows of the
watchers' chunk table) and computes, from the rules of the block, the text,
hash, token count, expiry and raw token count each project must get. The
C++ test seeds a fresh core database with the rows and compares the route's
answers with the JSON this script prints.

Usage: python3 core_context_block_golden.py > core_context_block_golden.json
"""

import hashlib
import json

TOTAL_BUDGET = 4000
DOCS_BUDGET = 1500
PER_FILE = 1000
MARKER = "# ... (file truncated to fit context budget)"


def is_doc(path):
    return path.lower().endswith((".md", ".rst", ".txt"))


def select(docs, code):
    chosen, docs_used, total = [], 0, 0
    for path, tokens, extra in docs:
        e = min(tokens, PER_FILE)
        if docs_used + e > DOCS_BUDGET or total + e > TOTAL_BUDGET:
            continue
        chosen.append((path, e, extra))
        docs_used += e
        total += e
    for path, tokens, extra in code:
        e = min(tokens, PER_FILE)
        if total + e > TOTAL_BUDGET:
            continue
        chosen.append((path, e, extra))
        total += e
    return chosen, total


def lines_within(text, tokens, room):
    """The whole lines from the top of a chunk whose share of its tokens
    (spread over its characters, rounded up) is at most `room`, without the
    last line feed."""
    if not text or room <= 0:
        return ""
    kept, at = 0, 0
    while at < len(text):
        end = text.find("\n", at)
        end = len(text) if end < 0 else end + 1
        if -(-tokens * end // len(text)) > room:
            break
        kept = at = end
    out = text[:kept]
    return out[:-1] if out.endswith("\n") else out


def emit(parts, path, budget, chunks, on_emit):
    """chunks: list of (text, tokens, hash). A chunk that does not fit what
    is left of the budget is cut at a line boundary; the marker follows."""
    parts.append('<file path="%s">' % path)
    used, cut = 0, False
    for text, tokens, h in chunks:
        c = tokens or 1
        if used + c > budget:
            cut = True
            head = lines_within(text, c, budget - used)
            if head:
                parts.append(head)
                on_emit(h)
            break
        parts.append(text)
        on_emit(h)
        used += c
    if cut:
        parts.append(MARKER)
    parts.append("</file>")
    parts.append("")


def sized(parts):
    """The block text whose second header line states the size of the whole
    block (characters / 4, at least 1), the figure included."""
    files_line = parts[1]

    def render(t):
        parts[1] = files_line if t is None else "%s (~%d tokens)" % (files_line, t)
        return "\n".join(parts).rstrip() + "\n"

    t = max(1, len(render(None)) // 4)
    while True:
        text = render(t)
        now = max(1, len(text) // 4)
        if now == t:
            return text, t
        t = max(t, now)


def stub(raw):
    return {"block_text": "", "block_hash": "empty", "token_count": 0, "expiry_hint_s": 60,
            "raw_codebase_tokens": raw}


def from_code_chunks(project, rows):
    mine = [r for r in rows if r["project_id"] == project]
    if not mine:
        return None
    sums = {}
    for r in mine:
        sums[r["file_path"]] = sums.get(r["file_path"], 0) + r["token_estimate"]
    raw = sum(sums.values())
    order = sorted(sums.items(), key=lambda kv: (-kv[1], kv[0]))
    docs = [(p, t, None) for p, t in order if is_doc(p)][:20]
    code = [(p, t, None) for p, t in order if not is_doc(p)][:40]
    chosen, total = select(docs, code)
    if not chosen:
        return stub(raw or None)
    parts = ["# Project context: " + project, "# Files included: %d of %d" % (len(chosen), len(sums)), ""]
    hashes = [project]
    for path, budget, _ in chosen:
        chunks = sorted((r for r in mine if r["file_path"] == path), key=lambda r: r["line_start"])
        if not chunks:
            continue
        emit(parts, path, budget, [(r["text"], r["token_estimate"], r["stable_hash"]) for r in chunks],
             hashes.append)
    text, size = sized(parts)
    return {"block_text": text, "block_hash": hashlib.sha1("|".join(hashes).encode("utf-8")).hexdigest(),
            "token_count": size, "expiry_hint_s": 3600, "raw_codebase_tokens": raw or None}


def build(project, store):
    files = [f for f in store["codebase_files"] if f["project_id"] == project]
    if not files:
        block = from_code_chunks(project, store["code_chunks"])
        return block if block is not None else stub(None)
    raw = sum(f["token_count"] for f in files)
    order = sorted(files, key=lambda f: (-f["token_count"], f["path"]))
    docs = [(f["path"], f["token_count"], f["sha1"]) for f in order if is_doc(f["path"])][:20]
    code = [(f["path"], f["token_count"], f["sha1"]) for f in order if not is_doc(f["path"])][:40]
    chosen, total = select(docs, code)
    if not chosen:
        return stub(raw or None)
    parts = ["# Project context: " + project, "# Files included: %d of %d" % (len(chosen), len(files)), ""]
    for path, budget, _ in chosen:
        chunks = sorted((c for c in store["codebase_chunks"] if c["project_id"] == project and c["path"] == path),
                        key=lambda c: c["chunk_idx"])
        if not chunks:
            continue
        emit(parts, path, budget, [(c["text"], c["token_count"], None) for c in chunks], lambda h: None)
    text, size = sized(parts)
    material = project + "".join("\n%s:%s" % (p, sha) for p, _, sha in sorted(chosen, key=lambda c: c[0]))
    return {"block_text": text, "block_hash": hashlib.sha256(material.encode("utf-8")).hexdigest()[:16],
            "token_count": size, "expiry_hint_s": 300, "raw_codebase_tokens": raw}


def words(n, seed):
    return " ".join("%s%d" % (seed, i) for i in range(n))


def fixtures():
    store = {"codebase_files": [], "codebase_chunks": [], "code_chunks": []}

    def ingest(project, path, tokens, chunks):
        sha = hashlib.sha1(("%s:%s" % (project, path)).encode("utf-8")).hexdigest()
        store["codebase_files"].append({"project_id": project, "path": path, "sha1": sha, "token_count": tokens})
        for i, (text, t) in enumerate(chunks):
            store["codebase_chunks"].append({"project_id": project, "path": path, "chunk_idx": i, "text": text,
                                             "token_count": t})

    def watch(project, path, chunks):
        for i, (text, t) in enumerate(chunks):
            store["code_chunks"].append({
                "project_id": project, "file_path": path, "line_start": 1 + 10 * i, "line_end": 9 + 10 * i,
                "text": text, "token_estimate": t,
                "stable_hash": hashlib.sha256(text.encode("utf-8")).hexdigest()})

    # Ingest store: documentation 1000/400/100 fill the documentation budget
    # exactly; a later 50-token document is skipped, a 0-token one is taken
    # with budget 0 (its first chunk, then the marker); code up to 4000.
    p = "ingest"
    ingest(p, "README.md", 1000, [("# Readme\n" + words(5, "r"), 400), (words(4, "s"), 400), ("tail", 400)])
    ingest(p, "docs/guide.rst", 400, [("Guide ü", 400)])
    ingest(p, "NOTES.TXT", 100, [("notes", 0)])
    ingest(p, "late.md", 50, [("late", 50)])
    ingest(p, "zero.md", 0, [("zero first", 0), ("zero second", 0)])
    ingest(p, 'src/q"uote.py', 2000, [("big = 1\n", 1500), ("after = 2", 10)])
    ingest(p, "src/b.py", 1000, [("b = 1", 999)])
    ingest(p, "src/a.py", 1000, [("a = 1", 500), ("a2 = 2", 500), ("a3 = 3", 1)])
    ingest(p, "src/c.py", 900, [("c = 1", 900)])
    ingest(p, "src/nochunks.py", 0, [])
    ingest(p, "src/ü.py", 500, [("u = 'ü'", 500)])
    # The watchers' rows of the same project are never read.
    watch(p, "/abs/ignored.py", [("ignored", 5)])

    # Watcher store only.
    w = "watched"
    watch(w, "/r/README.MD", [("# Title", 700), ("more", 700)])
    watch(w, "/r/app.py", [("def f():\n    return 1\n", 600), ("def g(): pass", 0), ("def h(): pass", 600)])
    watch(w, "/r/lib.py", [("x = 1", 10)])
    watch(w, '/r/"odd".py', [("odd", 3)])

    # Many files: only the largest 20 documents and 40 code files are
    # candidates; the header still counts every file.
    m = "many"
    for i in range(25):
        ingest(m, "doc%02d.md" % i, 5 + i, [("doc %d" % i, 5 + i)])
    for i in range(45):
        ingest(m, "f%02d.py" % i, 10 + i, [("f %d" % i, 10 + i)])
    mw = "many-watched"
    for i in range(45):
        watch(mw, "/m/f%02d.py" % i, [("f %d" % i, 10 + i)])

    # The largest file is one long chunk, as the chunker leaves a module of
    # top-level statements: cut at a line boundary to its file's budget,
    # in both stores.
    long_text = "".join("line_%03d = compute(%d)  # step %d\n" % (i, i, i) for i in range(400))
    long_tokens = 2 * len(long_text) // 7
    watch("long-watched", "/l/big.py", [(long_text, long_tokens)])
    watch("long-watched", "/l/small.py", [("def small():\n    return 1\n", 7)])
    ingest("long", "big.py", long_tokens, [(long_text, long_tokens // 2), ("tail = 1", 10)])
    ingest("long", "README.md", 30, [("# Read me\n" + words(20, "w"), 30)])
    # A first chunk that is one line longer than its budget shows no line.
    ingest("long-line", "min.js", 1200, [("var a=" + "1," * 2400 + "0;", 1200)])

    # Files whose chunks are all missing from the ingest store: the header
    # lines only.
    ingest("chunkless", "a.py", 10, [])
    # A watcher file of 0 tokens: taken with budget 0, raw tokens null.
    watch("zero-watched", "/z/a.py", [("first", 0), ("second", 0)])
    return store


def main():
    store = fixtures()
    projects = ["ingest", "watched", "many", "many-watched", "chunkless", "zero-watched", "nothing", "long-watched",
                "long", "long-line"]
    out = {"store": store, "blocks": {p: build(p, store) for p in projects}}
    print(json.dumps(out, indent=1, ensure_ascii=False, sort_keys=True))


if __name__ == "__main__":
    main()
