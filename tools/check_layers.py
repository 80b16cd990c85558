#!/usr/bin/env python3
"""Checks that the folders of src/ depend on each other in one direction.

The layers are read from the `## Layers` table of docs/architecture.md: one
row per folder of src/ (path relative to src/ in backticks), its layer as an
integer and one line on what it owns. A file belongs to the row of its
nearest listed folder; the row `.` holds only the files directly in src/ (the
programs' entries) and is nobody's ancestor. Every quoted include of src/ is
resolved the way the build resolves it (beside the including file, then from
src/); includes that resolve outside src/ (system and third-party headers,
generated files) are not ours and are skipped.

The check fails, naming the file, the line and the include, when
  - a file includes a file of a row with a higher layer number;
  - any two folders of src/ include each other in a circle, directly or
    through others, whether they have rows of their own, share a row or a
    layer (the circle is named, one include per step);
    A circle listed, exactly, under `## Circles still to untie` is not a
    finding while it lasts; a listed one that is no longer a circle of
    folders as listed is (so the list only shrinks);
  - rows include each other in a circle that no circle of folders explains
    (folders sharing an ancestor's row);
  - the modules of one folder include each other in a circle (a module is a
    header and its source, named by the path without its suffix: `a.cpp`
    including `b.hpp` while `b.hpp` or `b.cpp` includes `a.hpp` is a circle);
    what they share belongs in a module of its own below them. Circles of
    modules may be listed still to untie like circles of folders;
  - the top-level packages (common, core, billing, settings, engine,
    proxy, programs) include each other in a circle;
  - a folder with source files has no row of its own or of an ancestor, or a
    row names a folder that does not exist (so the map cannot go stale).
A folder whose row covers several subfolders may order them in a section of
its own, `## Layers of ...` holding the same kind of table: its first row is
that folder, which holds only the files directly in it, and every subfolder
with source files needs a row there. Includes between those rows are held to
the same rules (no upward include, no circle).
Exit status 0 when the tree is clean, 1 with one line per finding otherwise.
"""

from __future__ import annotations

import argparse
import os
import re
import sys
from dataclasses import dataclass, field
from pathlib import Path

SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".cc", ".inc")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
ROW_RE = re.compile(r"^\|\s*(-?\d+)\s*\|\s*`([^`]+)`\s*\|(.*)\|\s*$")
ROOT_ROW = "."


@dataclass
class Include:
    file: str  # relative to src/
    line: int
    text: str
    target: str  # relative to src/


@dataclass
class Tree:
    rows: dict[str, int]
    findings: list[str] = field(default_factory=list)


def read_tables(map_path: Path) -> tuple[dict[str, dict[str, int]], list[str]]:
    """Each `## Layers...` section's table as {folder: layer} (rows in their
    order), keyed by the section's title, and the problems of the tables."""
    tables: dict[str, dict[str, int]] = {}
    problems: list[str] = []
    if not map_path.is_file():
        return tables, [f"{map_path}: missing (the layer map)"]
    rows: dict[str, int] | None = None
    for number, line in enumerate(map_path.read_text(encoding="utf-8").splitlines(), 1):
        if line.startswith("## "):
            title = line.strip()[3:]
            rows = tables.setdefault(title, {}) if title.startswith("Layers") else None
            continue
        if rows is None or not line.startswith("|"):
            continue
        match = ROW_RE.match(line)
        if not match:
            continue  # the header and its rule
        layer, folder = int(match.group(1)), match.group(2).strip().strip("/")
        if folder in rows:
            problems.append(f"{map_path}:{number}: folder `{folder}` has two rows")
        rows[folder] = layer
    if not tables.get("Layers"):
        problems.append(f"{map_path}: no rows in its `## Layers` table")
    return tables, problems


KNOT_RE = re.compile(r"^-\s+((?:`[^`]+`[,\s]*)+)(?:[:;].*)?$")


def read_knots(map_path: Path) -> list[list[str]]:
    """The circles of folders still to untie, listed one a line (`- `a`, `b`:
    what ties them`) in the `## Circles still to untie` section: each is
    named as a note instead of a failure while it stays exactly as listed."""
    knots: list[list[str]] = []
    if not map_path.is_file():
        return knots
    inside = False
    for line in map_path.read_text(encoding="utf-8").splitlines():
        if line.startswith("## "):
            inside = line.strip() == "## Circles still to untie"
            continue
        match = KNOT_RE.match(line.strip()) if inside else None
        if match:
            knots.append(sorted(n.strip("/") for n in re.findall(r"`([^`]+)`", match.group(1))))
    return knots


def row_of(path: str, rows: dict[str, int]) -> str | None:
    """The nearest listed folder of a file (path relative to src/)."""
    folder = os.path.dirname(path)
    if not folder:
        return ROOT_ROW if ROOT_ROW in rows else None
    while folder:
        if folder in rows:
            return folder
        folder = os.path.dirname(folder)
    return None


def source_files(src: Path) -> list[str]:
    found = []
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames[:] = sorted(d for d in dirnames if not d.startswith("."))
        for name in sorted(filenames):
            if name.endswith(SOURCE_SUFFIXES) and not name.startswith("."):
                found.append(os.path.relpath(os.path.join(dirpath, name), src))
    return found


def read_includes(src: Path, files: list[str]) -> list[Include]:
    present = set(files)
    includes = []
    for rel in files:
        here = os.path.dirname(rel)
        with open(src / rel, encoding="utf-8", errors="replace") as handle:
            for number, line in enumerate(handle, 1):
                if "include" not in line:
                    continue
                match = INCLUDE_RE.match(line)
                if not match:
                    continue
                text = match.group(1)
                for candidate in (os.path.normpath(os.path.join(here, text)), os.path.normpath(text)):
                    if candidate in present:
                        includes.append(Include(rel, number, text, candidate))
                        break
    return includes


def strongly_connected(graph: dict[str, set[str]]) -> list[list[str]]:
    """Tarjan's components of more than one node (a node never includes itself here)."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    components: list[list[str]] = []
    counter = 0
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, iter(sorted(graph.get(start, ()))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, successors = work[-1]
            advanced = False
            for nxt in successors:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter
                    counter += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(graph.get(nxt, ())))))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    components.append(sorted(component))
    return components


def one_circle(component: list[str], graph: dict[str, set[str]]) -> list[str]:
    """A shortest circle through the component's first node, as a node list."""
    members = set(component)
    start = component[0]
    previous: dict[str, str] = {}
    frontier = [start]
    while frontier:
        following = []
        for node in frontier:
            for nxt in sorted(graph.get(node, ())):
                if nxt not in members:
                    continue
                if nxt == start:
                    path = [node]
                    while path[-1] != start:
                        path.append(previous[path[-1]])
                    return list(reversed(path)) + [start]
                if nxt not in previous:
                    previous[nxt] = node
                    following.append(nxt)
        frontier = following
    return component + [start]


def report_circles(kind: str, edges: dict[tuple[str, str], Include], findings: list[str],
                   skip: list[list[str]] = ()) -> list[list[str]]:
    """Names one circle of each knot of `edges` with the include of each step;
    knots equal to one of `skip` were named already. Returns the knots."""
    graph: dict[str, set[str]] = {}
    for a, b in edges:
        graph.setdefault(a, set()).add(b)
        graph.setdefault(b, set())
    components = strongly_connected(graph)
    for component in components:
        if component in skip:
            continue
        circle = one_circle(component, graph)
        findings.append(f"circle of {kind}: " + " -> ".join(f"`{n}`" for n in circle)
                        + (f" (all of {len(component)}: " + ", ".join(component) + ")"
                           if len(component) > len(circle) - 1 else ""))
        for a, b in zip(circle, circle[1:]):
            inc = edges[(a, b)]
            findings.append(f"  src/{inc.file}:{inc.line}: #include \"{inc.text}\" (`{a}` -> `{b}`)")
    return components


def inner_row_of(path: str, scope: str, rows: dict[str, int]) -> str | None:
    """The row of a file inside `scope` in a folder's own table: the scope's
    row holds only its direct files."""
    folder = os.path.dirname(path)
    if folder == scope:
        return scope
    while folder and folder != scope:
        if folder in rows:
            return folder
        folder = os.path.dirname(folder)
    return None


def check_inner(title: str, rows: dict[str, int], src: Path, files: list[str], includes: list[Include],
                findings: list[str]) -> None:
    """The rules over one folder's own table (its first row is the folder)."""
    if not rows:
        findings.append(f"docs/architecture.md: `## {title}` has no rows")
        return
    scope = next(iter(rows))
    for folder in rows:
        if not (src / folder).is_dir() or not (folder == scope or folder.startswith(scope + "/")):
            findings.append(f"docs/architecture.md: row `{folder}` of `## {title}` names no folder of src/{scope}")
    inside = [f for f in files if f.startswith(scope + "/")]
    for folder in sorted({os.path.dirname(f) for f in inside if inner_row_of(f, scope, rows) is None}):
        findings.append(f"src/{folder}: holds source files but has no row of its own or of an ancestor "
                        f"in `## {title}`")
    edges: dict[tuple[str, str], Include] = {}
    for inc in includes:
        if not (inc.file.startswith(scope + "/") and inc.target.startswith(scope + "/")):
            continue
        here, there = inner_row_of(inc.file, scope, rows), inner_row_of(inc.target, scope, rows)
        if here is None or there is None or here == there:
            continue
        if rows[there] > rows[here]:
            findings.append(f"src/{inc.file}:{inc.line}: #include \"{inc.text}\" reaches up from "
                            f"`{here}` (layer {rows[here]} of `## {title}`) to `{there}` (layer {rows[there]})")
        edges.setdefault((here, there), inc)
    report_circles(f"folders of `## {title}`", edges, findings)


def check(root: Path) -> list[str]:
    src = root / "src"
    map_path = root / "docs" / "architecture.md"
    tables, findings = read_tables(map_path)
    rows = tables.get("Layers", {})
    for folder in sorted(rows):
        if folder != ROOT_ROW and not (src / folder).is_dir():
            findings.append(f"{map_path.relative_to(root)}: row `{folder}` names no folder of src/")
    files = source_files(src)
    unlisted = sorted({os.path.dirname(f) or ROOT_ROW for f in files if row_of(f, rows) is None})
    for folder in unlisted:
        findings.append(f"src/{folder}: holds source files but has no row of its own or of an "
                        f"ancestor in {map_path.relative_to(root)}")
    row_edges: dict[tuple[str, str], Include] = {}
    package_edges: dict[tuple[str, str], Include] = {}
    includes = read_includes(src, files)
    for title, inner in tables.items():
        if title != "Layers":
            check_inner(title, inner, src, files, includes, findings)
    for inc in includes:
        here, there = row_of(inc.file, rows), row_of(inc.target, rows)
        if here is not None and there is not None and here != there:
            if rows[there] > rows[here]:
                findings.append(f"src/{inc.file}:{inc.line}: #include \"{inc.text}\" reaches up from "
                                f"`{here}` (layer {rows[here]}) to `{there}` (layer {rows[there]})")
            row_edges.setdefault((here, there), inc)
        a, b = inc.file.split("/")[0], inc.target.split("/")[0]
        if "/" in inc.file and "/" in inc.target and a != b:
            package_edges.setdefault((a, b), inc)
    # Every folder is checked against every other, whatever rows they share:
    # a row that covers several folders must not hide a circle among them.
    folder_edges: dict[tuple[str, str], Include] = {}
    for inc in includes:
        a, b = os.path.dirname(inc.file) or ROOT_ROW, os.path.dirname(inc.target) or ROOT_ROW
        if a != b:
            folder_edges.setdefault((a, b), inc)
    module_edges: dict[tuple[str, str], Include] = {}
    for inc in includes:
        a, b = os.path.splitext(inc.file)[0], os.path.splitext(inc.target)[0]
        if a != b and os.path.dirname(a) == os.path.dirname(b):
            module_edges.setdefault((a, b), inc)
    knots = read_knots(map_path)
    folder_circles = report_circles("folders", folder_edges, findings, skip=knots)
    module_circles = report_circles("modules", module_edges, findings, skip=knots)
    for knot in knots:
        if knot not in folder_circles and knot not in module_circles:
            findings.append(f"{map_path.relative_to(root)}: the circle of " + ", ".join(f"`{n}`" for n in knot)
                            + " is listed as still to untie but is not a circle of folders or modules as "
                            "listed (untied or changed): take it off the list")
    report_circles("rows", row_edges, findings, skip=folder_circles)
    report_circles("packages", package_edges, findings)
    return findings


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", type=Path, default=Path(__file__).resolve().parent.parent,
                        help="the repository (holding src/ and docs/architecture.md)")
    args = parser.parse_args(argv)
    findings = check(args.root)
    for finding in findings:
        print(finding)
    if findings:
        print(f"check_layers: {sum(1 for f in findings if not f.startswith('  '))} problem(s); "
              "the layers are the `## Layers` tables of docs/architecture.md", file=sys.stderr)
        return 1
    print("check_layers: every include of src/ keeps to the layers of docs/architecture.md")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
