#!/usr/bin/env python3
"""Independent recomputation of surface-evidence ids and hashes and of
state witness hashes, with the standard library alone.

Usage: state_witness_check.py < INPUT

INPUT is one JSON object {"evidence": [...], "witnesses": [...]} (either
list may be missing). Each evidence item has the fields of a surface
evidence record by name; each witness has its 25 fields by name. Prints one
JSON line:
  {"evidence_ids": [...], "evidence_hashes": [...], "witness_hashes": [...]}

Evidence id: SHA-256 of the canonical JSON (sorted keys, "," and ":", non-ASCII
kept, no NaN) of tenant, project, subject, namespace, source hash, extractor
version and producer contract hash (each trimmed, required), the channel as
given, entity and predicate keys (trimmed, white-space runs to one blank,
case-folded), the operation as given and the two offsets. An item whose
required part is blank gives null. Evidence hash: the same digest over eleven
fields as given (with the item's own evidence_id). Witness hash: the same
digest over every member but witness_hash.
"""
import hashlib
import json
import sys


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False, allow_nan=False)


def sha(value):
    return hashlib.sha256(canonical(value).encode("utf-8")).hexdigest()


def required(value):
    text = (value or "").strip()
    if not text:
        raise ValueError("required")
    return text


def key(value):
    return " ".join(required(value).split()).casefold()


def evidence_id(item):
    try:
        payload = {
            "tenant_id": required(item.get("tenant_id")),
            "project_id": required(item.get("project_id")),
            "subject_principal_id": required(item.get("subject_principal_id")),
            "channel_id": item.get("channel_id") or "",
            "namespace": required(item.get("namespace")),
            "entity_key": key(item.get("entity")),
            "predicate_key": key(item.get("predicate")),
            "operation": item.get("operation", "set"),
            "source_hash": required(item.get("source_hash")),
            "source_start": int(item["source_start"]),
            "source_end": int(item["source_end"]),
            "extractor_version": required(item.get("extractor_version")),
            "producer_contract_hash": required(item.get("producer_contract_hash")),
        }
    except ValueError:
        return None
    return sha(payload)


def evidence_hash(item):
    names = ("entity", "evidence_id", "extractor_version", "predicate", "producer_contract_hash", "source_hash",
             "source_quote", "source_ref", "valid_from")
    payload = {name: item.get(name) for name in names}
    payload["operation"] = item.get("operation", "set")
    payload["surface_value"] = item.get("surface_value")
    return sha(payload)


def witness_hash(witness):
    return sha({name: value for name, value in witness.items() if name != "witness_hash"})


def main():
    data = json.load(sys.stdin)
    evidence = data.get("evidence", [])
    witnesses = data.get("witnesses", [])
    print(json.dumps({
        "evidence_ids": [evidence_id(item) for item in evidence],
        "evidence_hashes": [evidence_hash(item) for item in evidence],
        "witness_hashes": [witness_hash(w) for w in witnesses],
    }))


if __name__ == "__main__":
    main()
