#!/usr/bin/env python3
"""Independent check of the state index's per-key hash chains.

Usage: state_chain_check.py DB TENANT PROJECT

Reads every event of the tenant and project from memory_state_events with
the standard library alone, walks each state key's versions in order, and
checks that each version follows the previous one, names the previous
event's hash (64 zeros for version 1), and that its event_hash is the
SHA-256 of the canonical JSON (sorted keys, no blanks, non-ASCII kept) of
its 23 request columns as stored plus observed_at, event_version and
previous_event_hash. Prints one JSON line:
  {"ok": true, "count": N, "broken_at": null, "keys": K}    when intact
  {"ok": false, "count": N, "broken_at": EVENT_ID}         at the first break
"""
import hashlib
import json
import sqlite3
import sys

GENESIS = "0" * 64
HASHED = (
    "tenant_id", "project_id", "subject_principal_id", "channel_id", "actor_principal_id",
    "conversation_id", "session_id", "turn_id", "namespace", "entity", "entity_key",
    "predicate", "predicate_key", "operation", "value_json", "valid_from", "schema_version",
    "extractor_version", "confidence", "source_ref", "source_hash", "idempotency_key",
    "supersedes_event_id",
)


def event_hash(row, version, previous):
    payload = {name: row[name] for name in HASHED}
    payload["observed_at"] = row["observed_at"]
    payload["event_version"] = version
    payload["previous_event_hash"] = previous
    text = json.dumps(payload, sort_keys=True, separators=(",", ":"), ensure_ascii=False,
                      allow_nan=False)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def check(db, tenant, project):
    conn = sqlite3.connect(db)
    conn.row_factory = sqlite3.Row
    rows = conn.execute(
        "SELECT * FROM memory_state_events WHERE tenant_id=? AND project_id=? "
        "ORDER BY subject_principal_id,channel_id,namespace,entity_key,predicate_key,event_version",
        (tenant, project)).fetchall()
    heads = {}
    for row in rows:
        key = tuple(str(row[c]) for c in
                    ("subject_principal_id", "channel_id", "namespace", "entity_key", "predicate_key"))
        version, previous = heads.get(key, (0, GENESIS))
        broken = (row["event_version"] != version + 1 or row["previous_event_hash"] != previous)
        if not broken:
            try:
                broken = event_hash(row, version + 1, previous) != row["event_hash"]
            except (TypeError, ValueError):  # a value no writer of the index stores
                broken = True
        if broken:
            return {"ok": False, "count": len(rows), "broken_at": row["event_id"]}
        heads[key] = (version + 1, row["event_hash"])
    return {"ok": True, "count": len(rows), "broken_at": None, "keys": len(heads)}


def main(argv):
    if len(argv) != 4:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    print(json.dumps(check(argv[1], argv[2], argv[3])))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
