#!/usr/bin/env python3
"""Golden session ids and provenance hashes for test_provenance.cpp."""
import hashlib


def session_sha(raw, project="default"):
    body = raw or ""
    material = body if project == "default" else project + "\0" + body
    return hashlib.sha256(material.encode("utf-8")).hexdigest()


def provenance_hash(session_id, quote):
    return hashlib.sha256(f"{session_id}|{quote}".encode("utf-8")).hexdigest()


if __name__ == "__main__":
    print(session_sha("abc", "p"))
    print(session_sha("abc"))
    print(session_sha(""))
    print(session_sha("abc", "Default"))
    print(provenance_hash("s1", "I have 3 cats"))
