"""The four JSON columns of one logged answer, as the standard library writes
them (", " and ": ", ASCII escapes; the policy with sorted keys). Prints one
column per line; the answer-log test holds these lines."""
import json

plan = {"op": "sum", "entity": "caf\u00e9 \U0001F600", "qdate": "2024-05-01",
        "coverage_scope_session_ids": ["s\u00e9"], "weight": 1.5, "n": 3, "_fuzzy": False}
support = [7, 3]
reasons = ["r\u00e9", "scope_incomplete"]
policy = {
    "certificate_policy": "quillmere-answer-certificate/3",
    "certificate_decision_watermark": "wm1_cert",
    "operation": "SUM",
    "reference_date": "2024-05-01",
    "scope_entity": "caf\u00e9 \U0001F600",
    "scope_session_ids": ["s\u00e9"],
    "route": "ledger",
    "recovered": False,
    "population_closed": False,
    "note": "\U0001F600",
    "claim_tier": "ABSTAIN",
    "answer_surface": "certified_state_memory",
}
print(json.dumps(plan))
print(json.dumps(support))
print(json.dumps(reasons))
print(json.dumps(policy, sort_keys=True))
