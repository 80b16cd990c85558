#!/usr/bin/env python3
"""Golden texts of a consolidation run, written with the standard library
only: the prompt of two facts, a manifest, a report, a dead-letter line and
two vectors at cosine exactly 0.85 and 0.8499 after float32 packing."""
import hashlib
import json
import math
import struct

TEMPLATE = (
    "Summarize the numbered LOCAL FACTS into one durable\n"
    "abstraction without inventing details. Return JSON only:\n"
    '{"abstraction":"concise durable pattern","member_ids":[1,2,3]}.\n'
    "Use only members actually supported by the abstraction.\n"
    "\n"
    "LOCAL FACTS:\n"
    "{cluster}\n"
)


def prompt(texts):
    numbered = "\n".join(f"{i}. {t}" for i, t in enumerate(texts, 1))
    return TEMPLATE.replace("{cluster}", numbered)


def ids(values):
    return "[" + ", ".join(str(v) for v in values) + "]"


def manifest():
    return {
        "run_id": 3,
        "project_id": "p\u00e9",
        "trigger": "manual",
        "started_at": "2025-03-01T12:34:56Z",
        "clusters": [{"member_ids": [4, 7, 7], "abstraction_id": 11, "silhouette": round(0.912345, 4)}],
        "skipped": [
            {"member_ids": [1, 2], "reason": "low_cohesion", "silhouette": round(0.123456, 4)},
            {"member_ids": [5], "reason": "budget_exceeded"},
            {"member_ids": [6, 8], "reason": "synthesis_failed", "error": "boom"},
        ],
        "abstractions_created": [11],
        "facts_demoted": [4, 7, 7],
        "review_queue_resolved": [2, 9],
        "llm_calls": 2,
        "wall_seconds": round(4.21749, 3),
        "policy_version": "v\u21921",
        "decision_watermark": "",
    }


def report(m):
    lines = [
        f"# Consolidation report \u2014 run {m['run_id']}",
        "",
        f"- project: {m['project_id']}",
        f"- trigger: {m['trigger']}",
        f"- policy: {m['policy_version']}",
        f"- decision watermark: {m['decision_watermark'] or '(none)'}",
        f"- llm calls: {m['llm_calls']} / wall: {m['wall_seconds']}s",
        f"- undo: `quillmere-scrivan consolidate --undo {m['run_id']}`",
        "",
        "## Abstractions written (members demoted)",
    ]
    for c in m["clusters"]:
        lines.append(f"- abstraction #{c['abstraction_id']} \u2190 facts {ids(c['member_ids'])} (silhouette {c['silhouette']})")
    if not m["clusters"]:
        lines.append("- (none)")
    lines += ["", "## Skipped clusters"]
    for s in m["skipped"]:
        line = f"- {s['reason']}: facts {ids(s['member_ids'])}"
        if "silhouette" in s:
            line += f", silhouette {s['silhouette']}"
        lines.append(line)
    if not m["skipped"]:
        lines.append("- (none)")
    lines += ["", "## Review-queue conflicts resolved: " + (ids(m["review_queue_resolved"]) if m["review_queue_resolved"] else "(none)"), ""]
    return "\n".join(lines) + "\n"


def f32(v):
    return list(struct.unpack("<%df" % len(v), struct.pack("<%df" % len(v), *v)))


def cosine(a, b):
    dot = sum(x * y for x, y in zip(a, b))
    return dot / (math.sqrt(sum(x * x for x in a)) * math.sqrt(sum(y * y for y in b)))


if __name__ == "__main__":
    p = prompt(["Use tabs.", "Line length {cluster} 100"])
    print("prompt", len(p.encode()), hashlib.sha256(p.encode()).hexdigest())
    m = manifest()
    print("manifest", json.dumps(m))
    print("report_sha256", hashlib.sha256(report(m).encode()).hexdigest())
    print("report", json.dumps(report(m)))
    # Unit vectors whose float32 forms meet at the stated cosines: (1, 0)
    # against (0.85, y) with y chosen so the stored pair is exactly at it.
    for target in (0.85, 0.8499):
        b = f32([target, math.sqrt(1 - target * target)])
        print("cos", target, b, repr(cosine(f32([1.0, 0.0]), b)))
