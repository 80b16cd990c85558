#!/usr/bin/env python3
"""Builds the runtime test index fixture (tests only).

Usage: make_fixture.py OUT_DIR

Writes a small repository under OUT_DIR/repo (a `tessary_orvo` package with
nested functions, methods, a property with getter and setter, decorators,
module-level code and a class attribute; `tests/` and `harness/tests/`
suites, one of which reads a source file as data), then records it twice
with `coverage run -m pytest` and a conftest that switches the dynamic
context to "test|" + node id per test:

  OUT_DIR/lines.coverage   line data
  OUT_DIR/arcs.coverage    arc data (--branch)

and writes two hand-made data files through coverage's own CoverageData,
with the same content listed in opposite orders, holding the odd contexts
the recorded run cannot produce:

  OUT_DIR/odd.coverage, OUT_DIR/odd-reversed.coverage

Needs Debian's python3-coverage and python3-pytest.
"""
import os
import subprocess
import sys
import textwrap

from coverage import CoverageData

FILES = {
    "conftest.py": '''
        import coverage
        import pytest


        @pytest.hookimpl(hookwrapper=True)
        def pytest_runtest_call(item):
            cov = coverage.Coverage.current()
            if cov is not None:
                cov.switch_context("test|" + item.nodeid)
            yield
            if cov is not None:
                cov.switch_context("")
    ''',
    "tessary_orvo/__init__.py": '''
        """Fixture package."""
    ''',
    "tessary_orvo/shapes.py": '''
        """Shapes used by the runtime test index fixture."""
        import functools

        SCALE = 2


        def trace(fn):
            @functools.wraps(fn)
            def wrapper(*args, **kwargs):
                return fn(*args, **kwargs)
            return wrapper


        @trace
        def area(w, h):
            def scaled(v):
                return v * SCALE
            return scaled(w) * h


        class Box:
            kind = "box"

            def __init__(self, size):
                self._size = size

            @property
            def size(self):
                return self._size

            @size.setter
            def size(self, value):
                self._size = value


        def unused():
            return 0
    ''',
    "tessary_orvo/late.py": '''
        """Imported by one test only, so its module level runs under it."""
        LIMIT = 3


        class Late:
            label = "late"
    ''',
    "harness/__init__.py": '''
        """Fixture harness package."""
    ''',
    "harness/tools.py": '''
        def double(x):
            return x * 2


        async def fetch(x):
            return x
    ''',
    "tests/test_shapes.py": '''
        from tessary_orvo import shapes


        def test_area():
            assert shapes.area(2, 3) == 12


        def test_size_read():
            assert shapes.Box(4).size == 4


        def test_size_write():
            box = shapes.Box(1)
            box.size = 5
            assert box._size == 5
    ''',
    "tests/test_late.py": '''
        def test_import_late():
            from tessary_orvo import late
            assert late.Late.label == "late"
    ''',
    "tests/test_reads.py": '''
        from pathlib import Path


        def test_reads_source():
            text = (Path(__file__).parent.parent / "tessary_orvo" / "shapes.py").read_text()
            assert "class Box" in text
    ''',
    "harness/tests/test_tools.py": '''
        import asyncio

        from harness import tools


        def test_double():
            assert tools.double(2) == 4


        class TestTools:
            def test_fetch(self):
                assert asyncio.run(tools.fetch(3)) == 3
    ''',
}


def write_repo(repo):
    for rel, text in FILES.items():
        path = os.path.join(repo, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(textwrap.dedent(text).lstrip("\n"))


def record(repo, data_file, branch):
    command = [sys.executable, "-m", "coverage", "run", "--data-file=" + data_file]
    if branch:
        command.append("--branch")
    command += ["-m", "pytest", "-q", "-p", "no:cacheprovider", "tests", "harness/tests"]
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    subprocess.run(command, cwd=repo, env=env, check=True, stdout=subprocess.DEVNULL)


def odd_data(repo, data_file, reverse):
    shapes = os.path.join(repo, "tessary_orvo", "shapes.py")
    tools = os.path.join(repo, "harness", "tools.py")
    gone = os.path.join(repo, "tessary_orvo", "gone.py")
    outside = os.path.join(os.path.dirname(repo), "outside.py")
    top = os.path.join(repo, "setup.py")
    entries = [
        ("test|", shapes, [10]),
        ("test|src/a.py::t", shapes, [10]),
        ("test|tests\\a.py::t", shapes, [10]),
        ("", shapes, [17]),
        ("other|tests/a.py::t", shapes, [17]),
        # The decorator line of `area` and a line of the nested `scaled`.
        ("test|tests/test_odd.py::test_decorator", shapes, [14]),
        ("test|tests/test_odd.py::test_nested", shapes, [17]),
        ("test|tests/test_odd.py::test_module", shapes, [4, 22]),
        ("test|harness/tests/t.py::TestK::test_m[case-1]", tools, [2]),
        ("test|tests/test_odd.py::test_gone", gone, [1]),
        ("test|tests/test_odd.py::test_outside", outside, [1]),
        ("test|tests/test_odd.py::test_top", top, [1]),
    ]
    if reverse:
        entries.reverse()
    data = CoverageData(basename=data_file)
    for context, path, lines in entries:
        data.set_context(context)
        data.add_lines({path: lines})
    data.write()


def main():
    out = os.path.abspath(sys.argv[1])
    repo = os.path.join(out, "repo")
    write_repo(repo)
    record(repo, os.path.join(out, "lines.coverage"), branch=False)
    record(repo, os.path.join(out, "arcs.coverage"), branch=True)
    odd_data(repo, os.path.join(out, "odd.coverage"), reverse=False)
    odd_data(repo, os.path.join(out, "odd-reversed.coverage"), reverse=True)


if __name__ == "__main__":
    main()
