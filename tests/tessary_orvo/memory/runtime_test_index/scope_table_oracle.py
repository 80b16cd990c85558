#!/usr/bin/env python3
"""Independent oracle for the scope table (tests only).

Walks every .py file of this interpreter's standard library (third-party
package folders left out) with the `ast` module and prints, as one JSON
document, {"root": <stdlib>, "files": {relative path: rows or null}}: one
row [start line, end line, scope id] per function and async function in
pre-order, the start being the smallest of its own line and its
decorators' lines; null for a file that is not UTF-8 or does not parse.
Standard library only.
"""
import ast
import json
import os
import sys
import sysconfig

SKIP_DIRS = {"site-packages", "dist-packages", "__pycache__"}


def rows(tree, relpath):
    out = []

    def walk(node, prefix):
        for child in ast.iter_child_nodes(node):
            if isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef)):
                name = prefix + [child.name]
                start = min([child.lineno] + [d.lineno for d in child.decorator_list])
                end = child.end_lineno or child.lineno
                out.append([start, end, relpath + "::" + ".".join(name)])
                walk(child, name)
            elif isinstance(child, ast.ClassDef):
                walk(child, prefix + [child.name])
            else:
                walk(child, prefix)

    walk(tree, [])
    return out


def main():
    root = sysconfig.get_paths()["stdlib"]
    files = {}
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS)
        for name in sorted(filenames):
            if not name.endswith(".py"):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            with open(path, "rb") as f:
                data = f.read()
            try:
                tree = ast.parse(data.decode("utf-8"), filename=rel)
            except (UnicodeDecodeError, SyntaxError, ValueError, RecursionError, MemoryError):
                files[rel] = None
                continue
            files[rel] = rows(tree, rel)
    json.dump({"root": root, "files": files}, sys.stdout, ensure_ascii=True)


if __name__ == "__main__":
    main()
