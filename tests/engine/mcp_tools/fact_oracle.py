#!/usr/bin/env python3
"""Independent oracle for a verified code fact's evidence hash and
idempotency key: argv = project_id subject relation object rel_path quote;
prints {"evidence_sha256", "idempotency_key"} as JSON."""
import hashlib
import json
import sys

project_id, subject, relation, obj, rel_path, quote = (a.strip() for a in sys.argv[1:7])
evidence = hashlib.sha256(f"{rel_path}\n{quote}".encode("utf-8")).hexdigest()
key = hashlib.sha256("\n".join([project_id, subject, relation, obj, evidence]).encode("utf-8")).hexdigest()
print(json.dumps({"evidence_sha256": evidence, "idempotency_key": key}))
