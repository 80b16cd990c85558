#!/usr/bin/env python3
"""Independent oracle for the coverage data reader (tests only).

Usage: coverage_oracle.py DATA_FILE

Prints, as one JSON document, what coverage's own CoverageData answers:
{"has_arcs": bool, "files": {name: {line: [context, ...]}}} with every
context list sorted. Needs Debian's python3-coverage.
"""
import json
import sys

from coverage import CoverageData


def main():
    data = CoverageData(basename=sys.argv[1])
    data.read()
    files = {}
    for name in sorted(data.measured_files()):
        lines = data.contexts_by_lineno(name)
        files[name] = {str(line): sorted(set(contexts)) for line, contexts in sorted(lines.items())}
    json.dump({"has_arcs": data.has_arcs(), "files": files}, sys.stdout, ensure_ascii=True)


if __name__ == "__main__":
    main()
