#!/usr/bin/env python3
"""Fetch the pinned npm artefacts listed in a lock file.

Each artefact is downloaded with `npm pack <package>@<version>`, its sha512
is checked against the lock before anything is extracted, and only the
listed paths are unpacked into <dest>/<name>/ (the leading "package/" is
dropped). A stamp file records the integrity that was installed, so a second
run with the same lock does nothing.
"""
import argparse
import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile


def sha512_integrity(path):
    h = hashlib.sha512()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return "sha512-" + base64.b64encode(h.digest()).decode()


def wanted(member_name, paths):
    for p in paths:
        if member_name == p or member_name.startswith(p.rstrip("/") + "/"):
            return True
    return False


def safe_target(dest, rel):
    target = os.path.realpath(os.path.join(dest, rel))
    if not target.startswith(os.path.realpath(dest) + os.sep):
        raise RuntimeError(f"refusing to extract outside {dest}: {rel}")
    return target


def install(art, dest_root, workdir):
    dest = os.path.join(dest_root, art["name"])
    stamp = os.path.join(dest, ".integrity")
    if os.path.exists(stamp) and open(stamp).read().strip() == art["integrity"]:
        return False
    spec = f'{art["package"]}@{art["version"]}'
    # A fresh machine fetches every artefact: say which one is under way.
    print(f"fetch_artifacts: fetching {spec}", flush=True)
    out = subprocess.run(["npm", "pack", spec, "--silent", "--pack-destination", workdir],
                         check=True, capture_output=True, text=True).stdout.strip().splitlines()
    tarball = os.path.join(workdir, out[-1])
    got = sha512_integrity(tarball)
    if got != art["integrity"]:
        raise RuntimeError(f"{spec}: integrity mismatch (got {got})")
    staging = dest + ".tmp"
    shutil.rmtree(staging, ignore_errors=True)
    os.makedirs(staging)
    with tarfile.open(tarball, "r:gz") as tar:
        for m in tar.getmembers():
            if not (m.isfile() and wanted(m.name, art["paths"])):
                continue
            rel = m.name.split("/", 1)[1]
            target = safe_target(staging, rel)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with tar.extractfile(m) as src, open(target, "wb") as dst:
                shutil.copyfileobj(src, dst)
            if m.mode & 0o111:
                os.chmod(target, 0o755)
    with open(os.path.join(staging, ".integrity"), "w") as f:
        f.write(art["integrity"] + "\n")
    shutil.rmtree(dest, ignore_errors=True)
    os.rename(staging, dest)
    os.remove(tarball)
    return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lock", required=True)
    ap.add_argument("--dest", required=True)
    args = ap.parse_args()
    lock = json.load(open(args.lock))
    os.makedirs(args.dest, exist_ok=True)
    fetched = []
    with tempfile.TemporaryDirectory() as workdir:
        for art in lock["artifacts"]:
            if install(art, args.dest, workdir):
                fetched.append(art["name"])
    if fetched:
        print("fetch_artifacts: installed " + ", ".join(fetched))
    return 0


if __name__ == "__main__":
    sys.exit(main())
