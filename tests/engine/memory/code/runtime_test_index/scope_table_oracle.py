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


def walk_functions(tree, visit):
    """Calls visit(node, dotted name) for every function and async function,
    in pre-order: enclosing classes and functions lend their names, nothing
    else does."""

    def walk(node, prefix):
        for child in ast.iter_child_nodes(node):
            if isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef)):
                name = prefix + [child.name]
                visit(child, ".".join(name))
                walk(child, name)
            elif isinstance(child, ast.ClassDef):
                walk(child, prefix + [child.name])
            else:
                walk(child, prefix)

    walk(tree, [])


def stdlib_files():
    """(absolute path, relative path) of every .py file of the standard
    library, sorted."""
    root = sysconfig.get_paths()["stdlib"]
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS)
        for name in sorted(filenames):
            if name.endswith(".py"):
                path = os.path.join(dirpath, name)
                out.append((path, os.path.relpath(path, root).replace(os.sep, "/")))
    return root, sorted(out)


def rows(tree, relpath):
    out = []

    def row(node, name):
        start = min([node.lineno] + [d.lineno for d in node.decorator_list])
        out.append([start, node.end_lineno or node.lineno, relpath + "::" + name])

    walk_functions(tree, row)
    return out


def main():
    root, paths = stdlib_files()
    files = {}
    for path, rel in paths:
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
