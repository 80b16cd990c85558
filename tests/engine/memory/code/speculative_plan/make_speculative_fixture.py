#!/usr/bin/env python3
"""Builds the speculative run fixture (tests only).

Usage: make_speculative_fixture.py OUT_DIR

Writes a git repository OUT_DIR/repo holding `tessary_orvo/calc.py` and
`tests/test_calc.py`, records it with `coverage run -m pytest` and the
per-test context conftest of the runtime test index fixture generator
(OUT_DIR/coverage.data, outside the repository), commits everything, and
makes OUT_DIR/venv with Debian's `python3 -m venv --system-site-packages`
(pytest from Debian). Prints the commit id.

`tests/test_calc.py::test_sandbox` reads the dictionary `calc.PROBE`, which
a replacement of calc.py fills, and tries what it asks from inside the run:
flooding the run's output pipe, sleeping in a child `sleep` (a unique
duration, to find it in /proc), counting CR LF in the copy of calc.py,
writing under /workspace, connecting to a port. It
fails with a JSON report of what it found, so the report reaches the
captured output.
"""
import os
import subprocess
import sys
import textwrap

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "runtime_test_index"))
import make_fixture  # noqa: E402

CALC = '''
"""Calculator of the speculative run fixture."""
PROBE = {}


def add(a, b):
    return a + b


def mul(a, b):
    return a * b
'''

TESTS = '''
import fcntl
import json
import os
import socket
import subprocess
import sys

from tessary_orvo import calc


def test_add():
    assert calc.add(2, 3) == 5


def test_mul():
    assert calc.mul(2, 3) == 6


def test_sandbox():
    assert calc.add(1, 1) == 2
    probe = calc.PROBE
    if not probe:
        return
    report = {}
    if "flood" in probe:
        # pytest holds the captured streams back; the run's own output pipe
        # is a descriptor it saved (standard input may be a pipe as well).
        for fd in range(3, 64):
            try:
                target = os.readlink("/proc/self/fd/%d" % fd)
                writable = fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_ACCMODE != os.O_RDONLY
            except OSError:
                continue
            if target.startswith("pipe:") and writable:
                os.write(fd, b"x" * probe["flood"])
                break
    if "sleep" in probe:
        subprocess.run(["sleep", probe["sleep"]], check=False)
    if "eol" in probe:
        with open("tessary_orvo/calc.py", "rb") as handle:
            report["crlf"] = handle.read().count(b"\\r\\n")
    if "write" in probe:
        try:
            with open(probe["write"], "w") as handle:
                handle.write("x")
            report["write"] = "ok"
        except OSError as exc:
            report["write"] = exc.__class__.__name__
    if "port" in probe:
        try:
            socket.create_connection(("127.0.0.1", probe["port"]), timeout=2).close()
            report["connect"] = "ok"
        except OSError as exc:
            report["connect"] = exc.__class__.__name__
    report["uid"] = os.getuid()
    report["env"] = dict(os.environ)
    assert not probe.get("report"), "PROBE-REPORT " + json.dumps(report, sort_keys=True)
'''


def git(repo, *args):
    subprocess.run(["git", "-c", "user.name=fixture", "-c", "user.email=fixture@example.invalid", *args],
                   cwd=repo, check=True, stdout=subprocess.DEVNULL)


def main():
    out = os.path.abspath(sys.argv[1])
    repo = os.path.join(out, "repo")
    files = {
        "conftest.py": make_fixture.FILES["conftest.py"],
        "tessary_orvo/__init__.py": '"""Fixture package."""\n',
        "tessary_orvo/calc.py": CALC,
        "tests/test_calc.py": TESTS,
    }
    for rel, text in files.items():
        path = os.path.join(repo, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as handle:
            handle.write(textwrap.dedent(text).lstrip("\n"))
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    subprocess.run([sys.executable, "-m", "coverage", "run", "--data-file=" + os.path.join(out, "coverage.data"),
                    "-m", "pytest", "-q", "-p", "no:cacheprovider", "tests"],
                   cwd=repo, env=env, check=True, stdout=subprocess.DEVNULL)
    git(repo, "init", "-q", "-b", "main")
    git(repo, "config", "core.autocrlf", "false")
    git(repo, "add", "-A")
    git(repo, "commit", "-q", "-m", "fixture")
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip",
                    os.path.join(out, "venv")], check=True)
    head = subprocess.run(["git", "rev-parse", "HEAD"], cwd=repo, check=True, capture_output=True, text=True)
    print(head.stdout.strip())


if __name__ == "__main__":
    main()
