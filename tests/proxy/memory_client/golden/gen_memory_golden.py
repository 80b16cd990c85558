#!/usr/bin/env python3
"""Independent oracle for the proxy's memory-side ids and rows: user-turn ids,
client fingerprints, the visible user messages of a few histories, and the
telemetry row written for a fixed model call. Run from this folder:

    python3 gen_memory_golden.py > memory_golden.json

The C++ tests compare their values and bytes with the committed file.
Standard library only.
"""
import hashlib
import json
import sys


def dumps(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False)


def turn_id(session_id, number, sequence):
    raw = dumps([session_id, number, list(sequence)])
    return "utr_" + hashlib.sha256(raw.encode("utf-8")).hexdigest()[:20]


def fingerprint(headers):
    lower = {}
    for name, value in headers:
        lower.setdefault(name.lower(), value)
    agent = lower.get("user-agent") or "unknown"
    client = lower.get("x-client-name") or lower.get("x-stainless-package-version") or ""
    return hashlib.sha256((agent + "\n" + client).encode("utf-8")).hexdigest()[:16]


def content_text(content):
    def chosen(part):
        return part.get("text") or part.get("content")

    if isinstance(content, str):
        return content.strip()
    if isinstance(content, list):
        pieces = []
        for item in content:
            if isinstance(item, str):
                pieces.append(item)
            elif isinstance(item, dict) and isinstance(chosen(item), str):
                pieces.append(chosen(item))
        return "\n".join(pieces).strip()
    if isinstance(content, dict):
        value = chosen(content)
        return value.strip() if isinstance(value, str) else ""
    return ""


def visible_user_messages(messages):
    # The histories below hold no user-shaped tool results.
    out = []
    for m in messages:
        if isinstance(m, dict) and m.get("role") == "user":
            text = content_text(m.get("content"))
            if text:
                out.append(text)
    return out


SEQUENCES = [
    ("ses_0123456789abcdef", 1, ["fix the build"]),
    ("ses_0123456789abcdef", 2, ["fix the build", "now add a test"]),
    ("ses_0123456789abcdef", 1, []),
    ("client-own-id", 3, ["quote \" backslash \\ slash /", "tab\tnew\nline\rcr\bbs\fff", "ctl \x01\x1f del \x7f"]),
    ("ses_fedcba9876543210", 1, ["café crème — naïve", "中文提示：重构这个函数", "emoji 😀 and 𝄞"]),
    ("séance-ü", 7, ["line sep \u2028 para sep \u2029 nbsp \u00a0"]),
]

FINGERPRINTS = [
    [],
    [["User-Agent", ""]],
    [["User-Agent", "claude-cli/1.0.3 (external, cli)"]],
    [["user-agent", "OpenAI/Python 1.40.0"], ["X-Stainless-Package-Version", "1.40.0"]],
    [["user-agent", "Continue/0.9"], ["x-client-name", "continue"], ["x-stainless-package-version", "9.9"]],
    [["user-agent", "Ünïcode-Agent/1.0 ☃"], ["x-client-name", "éditeur"]],
    [["user-agent", "first"], ["User-Agent", "second"]],
    [["user-agent", "same"], ["authorization", "Bearer sk-aaaaaaaaaaaaaaaaaaaa"]],
]

HISTORIES = [
    ("golden-session", [
        {"role": "system", "content": "You are helpful."},
        {"role": "user", "content": "  Explain the retry loop  "},
    ]),
    ("golden-session", [
        {"role": "user", "content": [{"type": "text", "text": "Résumé du module"}, "et ses tests", {"type": "image"}]},
        {"role": "assistant", "content": "Voilà."},
        {"role": "user", "content": {"type": "text", "text": "", "content": "Ещё раз, пожалуйста 🙏"}},
    ]),
]

TELEMETRY_ROW = {
    "session_id": "ses_0123456789abcdef",
    "turn_id": 2,
    "user_turn_id": "utr_00112233445566778899",
    "user_turn_number": 2,
    "model_invocation_index": 3,
    "is_user_turn_start": False,
    "project_id": "proj-ü",
    "client_source": "coding",
    "provider": "anthropic",
    "model": "claude-sonnet-4",
    "actual_input_tokens": 1234,
    "actual_output_tokens": None,
    "baseline_full_repo": 250000,
    "baseline_naive_rag": None,
    "baseline_no_context": 321,
    "tokens_estimated": True,
    "block_hash": "abc123",
    "injected": True,
    "latency_ms_total": 987,
    "latency_ms_ttft": None,
    "cache_eligible": True,
    "cache_hit_estimated": False,
    "cached_input_tokens": 0,  # passed as -5
    "cache_measurement_source": "anthropic.cache_read_input_tokens",
    "counterfactual_input_tokens": None,
    "injected_context_tokens": 0,  # passed as null
    "primary_output_eligible": True,
    "incomplete": False,
}


def main():
    out = {
        "turn_ids": [
            {"session_id": s, "number": n, "sequence": seq, "id": turn_id(s, n, seq)} for s, n, seq in SEQUENCES
        ],
        "fingerprints": [{"headers": h, "id": fingerprint(h)} for h in FINGERPRINTS],
        "histories": [
            {
                "session_id": s,
                "messages": msgs,
                "sequence": visible_user_messages(msgs),
                "id": turn_id(s, 1, visible_user_messages(msgs)),
            }
            for s, msgs in HISTORIES
        ],
        "telemetry_row_keys": list(TELEMETRY_ROW.keys()),
        "telemetry_row_bytes": dumps(TELEMETRY_ROW),
    }
    assert len(TELEMETRY_ROW) == 28
    sys.stdout.write(json.dumps(out, ensure_ascii=False, indent=1) + "\n")


if __name__ == "__main__":
    main()
