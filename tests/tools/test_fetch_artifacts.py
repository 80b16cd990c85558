#!/usr/bin/env python3
"""tools/fetch_artifacts.py with a stand-in `npm` on PATH: on a fresh
machine it says which artefact it is fetching before the fetch (the set-up
is not silent while it works), installs only the listed paths, and a second
run with the same lock says and changes nothing. A tarball whose sha512
differs from the lock is refused before anything is extracted."""
import base64
import hashlib
import io
import json
import os
import subprocess
import sys
import tarfile
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "tools", "fetch_artifacts.py")

FAKE_NPM = """#!/bin/sh
# npm pack <spec> --silent --pack-destination <dir>: copies the prepared tarball.
dest=""
while [ $# -gt 0 ]; do [ "$1" = --pack-destination ] && dest="$2"; shift; done
cp "$FAKE_TARBALL" "$dest/pkg-1.0.0.tgz"
echo pkg-1.0.0.tgz
"""


def tarball(path):
    with tarfile.open(path, "w:gz") as tar:
        for name, text in (("package/src/a.c", b"int a;\n"), ("package/README.md", b"readme\n")):
            info = tarfile.TarInfo(name)
            info.size = len(text)
            tar.addfile(info, io.BytesIO(text))


def integrity(path):
    return "sha512-" + base64.b64encode(hashlib.sha512(open(path, "rb").read()).digest()).decode()


def run(work, lock):
    with open(os.path.join(work, "lock.json"), "w") as f:
        json.dump({"artifacts": [lock]}, f)
    env = dict(os.environ, PATH=os.path.join(work, "bin") + ":" + os.environ["PATH"],
               FAKE_TARBALL=os.path.join(work, "pkg.tgz"))
    return subprocess.run([sys.executable, SCRIPT, "--lock", os.path.join(work, "lock.json"),
                           "--dest", os.path.join(work, "deps")], env=env, capture_output=True, text=True)


def main():
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    with tempfile.TemporaryDirectory() as work:
        os.makedirs(os.path.join(work, "bin"))
        npm = os.path.join(work, "bin", "npm")
        with open(npm, "w") as f:
            f.write(FAKE_NPM)
        os.chmod(npm, 0o755)
        tarball(os.path.join(work, "pkg.tgz"))
        lock = {"name": "pkg", "package": "pkg", "version": "1.0.0",
                "integrity": integrity(os.path.join(work, "pkg.tgz")), "paths": ["package/src"]}

        cases = [
            # (name, lock, status, stdout, installed file)
            ("fresh", lock, 0, "fetch_artifacts: fetching pkg@1.0.0\nfetch_artifacts: installed pkg\n", True),
            ("again", lock, 0, "", True),
        ]
        for name, entry, status, out, installed in cases:
            r = run(work, entry)
            check(r.returncode == status, f"{name}: status {r.returncode}: {r.stderr}")
            check(r.stdout == out, f"{name}: stdout {r.stdout!r}")
            check(os.path.isfile(os.path.join(work, "deps", "pkg", "src", "a.c")) == installed, f"{name}: a.c")
            check(not os.path.exists(os.path.join(work, "deps", "pkg", "README.md")), f"{name}: unlisted path")

        bad = dict(lock, name="bad", integrity="sha512-" + base64.b64encode(b"x" * 64).decode())
        r = run(work, bad)
        check(r.returncode != 0, "mismatch: accepted")
        check("integrity mismatch" in r.stderr, f"mismatch: {r.stderr}")
        check(not os.path.exists(os.path.join(work, "deps", "bad")), "mismatch: extracted")

    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
