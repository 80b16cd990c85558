#!/usr/bin/env python3
"""Independent oracle for the strict Python front-end (tests only).

Runs the interpreter's own `ast` module over the snippet corpus and prints,
as one JSON document, for every snippet: its name and source, whether it
parses, every definition as (name, level, segment, scope hash) in breadth-first order,
its scope hash, each definition's site (qualified name, ordinal, lines), and the set of definition names and Name identifiers.
Standard library only.
"""
import ast
import hashlib
import json
import sys
from collections import deque

from python_corpus import CORPUS


DEFINITIONS = (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)


def definitions(tree, source):
    out = []
    queue = deque([(tree, 0)])
    while queue:
        node, level = queue.popleft()
        if isinstance(node, DEFINITIONS):
            segment = ast.get_source_segment(source, node)
            scope_hash = hashlib.sha1(segment.encode()).hexdigest()[:12]
            out.append([node.name, level, segment, scope_hash])
        for child in ast.iter_child_nodes(node):
            queue.append((child, level + 1))
    return out


def sites(tree):
    """Per definition, in the order of `definitions`: the dotted names of the
    enclosing definitions and its own, its ordinal among the definitions of
    that dotted name in source order, and its first and last lines."""
    found = []
    queue = deque([(tree, 0, "")])
    while queue:
        node, level, prefix = queue.popleft()
        if isinstance(node, DEFINITIONS):
            prefix = prefix + "." + node.name if prefix else node.name
            found.append((node, prefix))
        for child in ast.iter_child_nodes(node):
            queue.append((child, level + 1, prefix))
    ordinal = {}
    seen = {}
    for node, qualname in sorted(found, key=lambda f: (f[0].lineno, f[0].col_offset)):
        ordinal[id(node)] = seen.get(qualname, 0)
        seen[qualname] = ordinal[id(node)] + 1
    return [[qualname, ordinal[id(node)], node.lineno, node.end_lineno] for node, qualname in found]


def symbols(tree):
    names = set()
    for node in ast.walk(tree):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.Name):
            names.add(node.id)
    return sorted(names)


def main():
    results = []
    for name, source in CORPUS:
        entry = {"name": name, "source": source}
        try:
            tree = ast.parse(source)
        except (SyntaxError, ValueError, RecursionError, MemoryError):
            entry["valid"] = False
        else:
            entry["valid"] = True
            entry["defs"] = definitions(tree, source)
            entry["sites"] = sites(tree)
            entry["names"] = symbols(tree)
        results.append(entry)
    json.dump({"python": sys.version.split()[0], "cases": results}, sys.stdout, ensure_ascii=True)


if __name__ == "__main__":
    main()
