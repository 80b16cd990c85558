#!/usr/bin/env python3
"""Independent oracle for the audited ingest: envelope ids and ack chains.

  ingest_oracle.py ids            < bodies.json   -> JSON list of envelope ids
  ingest_oracle.py chain DB PROJECT               -> JSON {"ok", "links": [...]}

Envelope ids: sha256 of json.dumps(env, sort_keys=True, separators=(",", ":"),
ensure_ascii=False) with every default filled in and every null left out, the
schema under "schema". Ack hashes: sha256(prev_hash + canonical ack_json
without ack_hash, prev_hash and replayed), from 64 "0".
Standard library only.
"""
import hashlib
import json
import sqlite3
import sys

ITEM_DEFAULTS = {
    "text": None, "role": None, "ts": None, "type": "mutable_fact", "importance": 5,
    "valid_from": "", "world": "main", "unverified": False, "is_revert": False,
    "subject": None, "relation": None, "object": None, "path": None,
    "change_type": "modified", "git_sha": None, "symbols_mutated": [], "scope_precise": False,
}
ENVELOPE_DEFAULTS = {"schema": "vestig/v0", "producer": "unknown", "sent_at": None, "idempotency_key": None}


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def envelope_id(body):
    env = dict(ENVELOPE_DEFAULTS)
    for key, value in body.items():
        env["schema" if key == "schema_version" else key] = value
    items = []
    for item in env["items"]:
        full = dict(ITEM_DEFAULTS)
        full.update(item)
        items.append({k: v for k, v in full.items() if v is not None})
    env["items"] = items
    env = {k: v for k, v in env.items() if v is not None}
    return hashlib.sha256(canonical(env).encode("utf-8")).hexdigest()


def chain(db, project):
    conn = sqlite3.connect(db)
    rows = conn.execute(
        "SELECT envelope_id, ack_json, ack_hash, prev_hash FROM ingest_envelopes "
        "WHERE project_id = ? AND status = 'committed' ORDER BY committed_at, rowid", (project,)).fetchall()
    by_prev = {}
    for row in rows:
        by_prev.setdefault(row[3], []).append(row)
    head, links, ok = "0" * 64, [], True
    while head in by_prev:
        children = by_prev[head]
        if len(children) != 1:
            ok = False
            break
        eid, ack_json, ack_hash, _ = children[0]
        payload = json.loads(ack_json)
        for key in ("ack_hash", "prev_hash", "replayed"):
            payload.pop(key, None)
        recomputed = hashlib.sha256((head + canonical(payload)).encode("utf-8")).hexdigest()
        links.append({"envelope_id": eid, "prev_hash": head, "ack_hash": recomputed})
        if recomputed != ack_hash:
            ok = False
            break
        head = ack_hash
    return {"ok": ok and len(links) == len(rows), "links": links}


def main():
    if sys.argv[1] == "ids":
        bodies = json.loads(sys.stdin.buffer.read().decode("utf-8"))
        print(json.dumps([envelope_id(b) for b in bodies]))
    else:
        print(json.dumps(chain(sys.argv[2], sys.argv[3])))


if __name__ == "__main__":
    main()
