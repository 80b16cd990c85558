#!/usr/bin/env python3
"""Independent oracle for the runtime scope diff (tests only).

Takes every twentieth .py file of this interpreter's standard library (sorted,
third-party folders left out), makes a few mutated copies of each (a
comment, a statement inside the first function, a renamed function, a
module-level line, a changed docstring, a class attribute) and diffs each
pair with a reference built on `ast`: function digests over
ast.dump(include_attributes=False) with docstrings removed, the shell
digest over the module with functions turned into `pass` (dropped directly
in class bodies), and the diff's order of checks.

Prints {"root": <stdlib>, "cases": [{"file", "path", "mutation", "offset",
"remove", "insert", "status", "reason", "changed_scopes"}]}: the edited
source is the file's bytes with `remove` bytes at `offset` replaced by
`insert`; `path` is the relative path the diff is given. Standard library
only, with the scope walk and the file list of
scope_table_oracle.py.
"""
import ast
import hashlib
import json
import sys

from scope_table_oracle import stdlib_files, walk_functions

STRIDE = 20
FUNCS = (ast.FunctionDef, ast.AsyncFunctionDef)


def strip_docstrings(node):
    """Removes the docstring of every body below `node`, in place (each
    caller works on a tree parsed for it alone, which stands for the copy)."""
    for n in ast.walk(node):
        body = getattr(n, "body", None)
        if isinstance(body, list) and body:
            first = body[0]
            if isinstance(first, ast.Expr) and isinstance(first.value, ast.Constant) and isinstance(first.value.value, str):
                n.body = body[1:]
    return node


class Shell(ast.NodeTransformer):
    def visit_FunctionDef(self, node):
        return ast.Pass()

    visit_AsyncFunctionDef = visit_FunctionDef

    def visit_ClassDef(self, node):
        node.body = [self.visit(s) for s in node.body if not isinstance(s, FUNCS)]
        if not node.body:
            node.body = [ast.Pass()]
        return node


def digest(node):
    return hashlib.sha256(ast.dump(node, include_attributes=False).encode()).hexdigest()


def scope_digests(text, rel):
    # Docstring removal is local to each body, so stripping the whole tree
    # once equals stripping a copy of each function.
    tree = strip_docstrings(ast.parse(text, filename=rel))
    scopes = {}

    def record(node, name):
        scopes[rel + "::" + name] = digest(node)

    walk_functions(tree, record)
    shell = digest(strip_docstrings(Shell().visit(ast.parse(text, filename=rel))))
    return scopes, shell


def diff(baseline, after, rel):
    """`baseline`: the scope digests of the unedited file (computed once)."""
    old_scopes, old_shell = baseline
    try:
        new_scopes, new_shell = scope_digests(after.decode("utf-8"), rel)
    except (UnicodeDecodeError, SyntaxError, ValueError):
        return "fallback_required", "source-parse-error", []
    if set(old_scopes) != set(new_scopes):
        return "fallback_required", "scope-set-changed", []
    if old_shell != new_shell:
        return "fallback_required", "module-or-class-level-change", []
    changed = sorted(s for s in old_scopes if old_scopes[s] != new_scopes[s])
    if not changed:
        return "fallback_required", "no-runtime-scope-change", []
    return "resolved", "runtime-scope-diff", changed


def line_offsets(data):
    offsets = [0]
    for i, b in enumerate(data):
        if b == 0x0A:
            offsets.append(i + 1)
    return offsets


def mutations(data, tree):
    """(name, offset, remove, insert) splices of the file's bytes."""
    lines = line_offsets(data)
    at = lambda lineno, col: lines[lineno - 1] + col
    out = [("comment", 0, 0, b"# mutated\n"), ("module-line", len(data), 0, b"\n_mutated_module_level = 1\n")]
    funcs = [n for n in ast.walk(tree) if isinstance(n, FUNCS)]
    for f in funcs:
        first = f.body[0]
        start = at(first.lineno, 0)
        if first.lineno > f.lineno and data[start:start + first.col_offset].strip() == b"":
            indent = data[start:start + first.col_offset]
            out.append(("function-statement", start, 0, indent + b"_mutated = 1\n"))
            break
    for f in funcs:
        line = data[at(f.lineno, 0):at(f.lineno + 1, 0) if f.lineno < len(lines) else len(data)]
        key = b"def " + f.name.encode()
        pos = line.find(key, f.col_offset)
        if pos >= 0 and f.name.isascii():
            out.append(("rename", at(f.lineno, 0) + pos + 4, len(f.name), (f.name + "_mutated").encode()))
            break
    for f in funcs:
        first = f.body[0]
        if isinstance(first, ast.Expr) and isinstance(first.value, ast.Constant) and isinstance(first.value.value, str):
            v = first.value
            start, end = at(v.lineno, v.col_offset), at(v.end_lineno, v.end_col_offset)
            out.append(("docstring", start, end - start, b'"""mutated docstring"""'))
            break
    for c in ast.walk(tree):
        if isinstance(c, ast.ClassDef) and any(isinstance(s, (ast.Assign, ast.AnnAssign)) for s in c.body):
            first = c.body[0]
            start = at(first.lineno, 0)
            if first.lineno > c.lineno and data[start:start + first.col_offset].strip() == b"":
                out.append(("class-attr", start, 0, data[start:start + first.col_offset] + b"_mutated_attr = 1\n"))
                break
    return out


def main():
    root, paths = stdlib_files()
    cases = []
    for path, rel in paths[::STRIDE]:
        diff_path = "tessary_orvo/" + rel
        with open(path, "rb") as f:
            data = f.read()
        if b"\r" in data:
            continue
        try:
            tree = ast.parse(data.decode("utf-8"))
        except (UnicodeDecodeError, SyntaxError, ValueError):
            continue
        baseline = scope_digests(data.decode("utf-8"), diff_path)
        for name, offset, remove, insert in mutations(data, tree):
            after = data[:offset] + insert + data[offset + remove:]
            status, reason, changed = diff(baseline, after, diff_path)
            cases.append({"file": rel, "path": diff_path, "mutation": name, "offset": offset, "remove": remove,
                          "insert": insert.decode("utf-8"), "status": status, "reason": reason,
                          "changed_scopes": changed})
    json.dump({"root": root, "cases": cases}, sys.stdout, ensure_ascii=True)


if __name__ == "__main__":
    main()
