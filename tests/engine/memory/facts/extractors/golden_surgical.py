"""Journal values of the surgical-replacement test's committed batch, as the
standard library writes and hashes them: the parent row's fingerprint
(compact, sorted, ASCII-escaped JSON), the batch id, and the three manifest
columns (", " and ": "). Prints one value per line; the test holds them."""
import hashlib
import json

sentence = "Spent $12 on lunch and $8 on coffee."
parent = {
    "event_id": 1, "session_id": "s1", "project_id": "default", "turn_id": 1,
    "event_type": "payment", "event_status": "realized", "aspect": "episodic",
    "row_state": "verified", "entity": "caf\u00e9 lunch", "entity_raw": "caf\u00e9 lunch",
    "bearer_entity": None, "measure_entity": None, "predicate": "spent",
    "value_num": 12.0, "unit": "$", "value_text": "$12", "t_valid": "2024-05-01",
    "t_valid_end": None, "quote": sentence, "span_start": 13, "span_end": 49,
    "confidence": 1.0, "precision": "exact", "provenance_hash": "ph",
    "writer_kind": "factory", "t_ingested": "2024-05-01 10:00:00",
    "superseded_by": None, "dedup_of": None, "event_cluster_id": None, "doubt": None, "payer": None,
    "times": None,
}


def sha(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def canon(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), default=str)


hashes = [{"event_id": 1, "row_sha256": sha(canon(parent))}]
source_sha = sha(sentence)
anchors = [[6, 9, 12.0], [23, 25, 8.0]]
material = {"anchors": anchors, "parents": hashes, "session_id": "s1",
            "source_sha256": source_sha, "source_start": 13, "turn_id": 1}
batch_id = sha(canon(material))
manifest = [{"start": s, "end": e, "span_sha256": sha(sentence[s:e]), "replacement_event_id": i}
            for (s, e, _), i in zip(anchors, [2, 3])]
print(batch_id)
print(source_sha)
print(json.dumps(hashes, sort_keys=True, separators=(", ", ": ")))
print(json.dumps([2, 3], separators=(", ", ": ")))
print(json.dumps(manifest, sort_keys=True, separators=(", ", ": ")))
