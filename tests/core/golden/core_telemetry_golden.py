#!/usr/bin/env python3
"""Golden telemetry rows for the core's turn-telemetry intake.

An independent oracle, standard library only: a table of request bodies is
posted in order to one fresh core database that holds one price row
(anthropic / claude-x: input 3.0, output 15.0, cache read 0.3 per million
tokens, input 6.0 from 200000 prompt tokens on) and the core's default
cohort (never in a baseline window, no statistics). The script works out
every row of the timeline table and every chat-session row the bodies must
leave, from the intake's rules. Chat-session ids are random, so rows name
their chat session by "provider/external id".

Usage: python3 core_telemetry_golden.py > core_telemetry_golden.json
"""

import json
import re

FIELDS = [
    ("session_id", None), ("turn_id", None), ("user_turn_id", None), ("user_turn_number", None),
    ("model_invocation_index", 1), ("is_user_turn_start", True), ("project_id", None),
    ("external_session_id", None), ("message_id", None), ("client_source", None), ("role", None),
    ("text", None), ("char_count", None), ("provider", None), ("model", None),
    ("actual_input_tokens", None), ("actual_output_tokens", None), ("baseline_full_repo", None),
    ("baseline_naive_rag", None), ("baseline_no_context", None), ("tokens_estimated", False),
    ("block_hash", None), ("injected", False), ("latency_ms_total", None), ("latency_ms_ttft", None),
    ("cache_eligible", False), ("cache_hit_estimated", False), ("cached_input_tokens", 0),
    ("cache_measurement_source", None), ("counterfactual_input_tokens", None),
    ("injected_context_tokens", 0), ("primary_output_eligible", True), ("incomplete", False),
]

LOCAL = {"local", "mcp", "ollama", "qwen", "llamacpp", "llama-cpp", "lmstudio", "lm-studio"}
PRICES = {("anthropic", "claude-x"): {"input": 3.0, "output": 15.0, "cache_read": 0.3,
                                      "tiers": [(200000, 6.0)]}}


def billable(provider):
    return bool(provider) and provider.strip().casefold() not in LOCAL


def rates(provider, model):
    if not billable(provider):
        return None
    base = re.sub(r"-(\d{8}|\d{4}-\d{2}-\d{2})$", "", model)
    return PRICES.get((provider, model)) or PRICES.get((provider, base))


def input_rate(tokens, r):
    rate = r["input"]
    for minimum, price in r["tiers"]:
        if tokens >= minimum:
            rate = price
    return rate


def input_savings(baseline, actual, r):
    if baseline <= actual:
        return 0.0
    return max(0.0, baseline * input_rate(baseline, r) / 1e6 - actual * input_rate(actual, r) / 1e6)


def cache_savings(cached, r):
    if r.get("cache_read") is None:
        return 0.0
    return max(0.0, cached * input_rate(cached, r) / 1e6 - cached * r["cache_read"] / 1e6)


def valid_external(value):
    return re.fullmatch(r"[A-Za-z0-9_.\-]{1,256}", value) is not None


class Core:
    def __init__(self):
        self.rows = []
        self.chats = {}  # (provider, ext) -> turn_count

    def find(self, **where):
        return [r for r in self.rows if all(r[k] == v for k, v in where.items())]

    def post(self, sent):
        b = {name: sent.get(name, default) for name, default in FIELDS}
        message_id = b["message_id"] or None  # empty counts as absent, stored as null
        label = (b["client_source"] or "").strip().lower()
        client_source = "chat" if label in ("chat", "browser_ext", "web") else "coding"
        is_new_turn = b["is_user_turn_start"]
        if message_id and self.find(session_id=b["session_id"], message_id=message_id):
            is_new_turn = False
        chat = None
        if b["external_session_id"] and b["provider"]:
            ext, provider = b["external_session_id"].strip(), b["provider"].strip()
            if ext and provider and valid_external(ext):
                key = (provider, ext)
                self.chats[key] = self.chats.get(key, 0) + (1 if is_new_turn else 0)
                chat = "%s/%s" % key
            else:
                client_source = "invalid"
        prior = 0
        if b["user_turn_id"]:
            done = [r["model_invocation_index"] or 1 for r in self.find(session_id=b["session_id"],
                                                                          user_turn_id=b["user_turn_id"])
                    if not r["incomplete"] and r["actual_output_tokens"] is not None]
            prior = max(done) if done else 0
        candidate = not b["incomplete"] and b["actual_output_tokens"] is not None
        owns = b["primary_output_eligible"] and candidate and (
            not b["user_turn_id"] or b["model_invocation_index"] >= prior)
        counterfactual = None
        if (b["counterfactual_input_tokens"] is not None and b["primary_output_eligible"] and b["injected"]
                and not b["incomplete"] and billable(b["provider"])):
            taken = [r for r in self.find(session_id=b["session_id"])
                     if r["counterfactual_input_tokens"] is not None and not r["incomplete"]]
            if not taken:
                counterfactual = b["counterfactual_input_tokens"]
        saved_input = saved_cache = 0.0
        basis = "input_measured"
        cached = max(0, b["cached_input_tokens"])
        if not b["incomplete"] and b["provider"] and b["model"] and b["actual_input_tokens"] is not None:
            r = rates(b["provider"], b["model"])
            if r is not None:
                if counterfactual is not None:
                    saved_input = input_savings(counterfactual, b["actual_input_tokens"], r)
                if cached > 0:
                    saved_cache = cache_savings(cached, r)
                    if saved_cache > 0:
                        basis = "cache_measured"
        if b["user_turn_id"] and owns:
            for r in self.find(session_id=b["session_id"], user_turn_id=b["user_turn_id"]):
                if (r["model_invocation_index"] or 1) <= b["model_invocation_index"]:
                    r["saved_output_cost_usd"] = 0.0
                    r["primary_output_invocation"] = 0
        row = {
            "session_id": b["session_id"], "message_id": message_id, "client_source": client_source,
            "turn_id": b["turn_id"], "user_turn_id": b["user_turn_id"], "user_turn_number": b["user_turn_number"],
            "model_invocation_index": b["model_invocation_index"],
            "is_user_turn_start": int(b["is_user_turn_start"]), "project_id": b["project_id"],
            "provider": b["provider"], "model": b["model"], "actual_input_tokens": b["actual_input_tokens"],
            "actual_output_tokens": b["actual_output_tokens"], "chat_session_id": chat, "role": b["role"],
            "text": b["text"], "char_count": b["char_count"], "baseline_no_context": b["baseline_no_context"],
            "baseline_full_repo": b["baseline_full_repo"], "baseline_naive_rag": b["baseline_naive_rag"],
            "tokens_estimated": int(b["tokens_estimated"]), "block_hash": b["block_hash"],
            "injected": int(b["injected"]), "latency_ms_total": b["latency_ms_total"],
            "latency_ms_ttft": b["latency_ms_ttft"], "cache_eligible": int(b["cache_eligible"]),
            "cache_hit_estimated": int(b["cache_hit_estimated"]), "cached_input_tokens": cached,
            "cache_measurement_source": b["cache_measurement_source"],
            "counterfactual_input_tokens": counterfactual,
            "injected_context_tokens": max(0, b["injected_context_tokens"]),
            "primary_output_invocation": int(owns), "incomplete": int(b["incomplete"]),
            "saved_input_cost_usd": round(saved_input, 6), "saved_cache_cost_usd": round(saved_cache, 6),
            "saved_output_cost_usd": 0.0, "measurement_basis": basis, "baseline_period": 0,
        }
        old = self.find(session_id=b["session_id"], message_id=message_id) if message_id else []
        if not old:
            self.rows.append(row)
            return
        stored = old[0]
        keep_first = {"turn_id", "project_id", "provider", "model", "role", "baseline_no_context", "injected",
                      "cache_hit_estimated", "session_id", "message_id"}
        keep_unless_null = {"baseline_full_repo", "baseline_naive_rag", "block_hash", "user_turn_id",
                            "user_turn_number", "counterfactual_input_tokens", "client_source", "chat_session_id"}
        for k, v in row.items():
            if k in keep_first:
                continue
            if k in keep_unless_null and v is None:
                continue
            stored[k] = v


PRICED = {"provider": "anthropic", "model": "claude-x-20251201", "actual_input_tokens": 20000}


def body(**fields):
    b = {"session_id": "s1", "turn_id": 1, "project_id": "proj"}
    b.update(fields)
    return b


def priced(**fields):
    return body(**dict(PRICED, **fields))


STEPS = [
    # The worked example: tiered counterfactual and a cache-read saving.
    priced(session_id="money", counterfactual_input_tokens=250000, cached_input_tokens=10000, injected=True,
           cache_measurement_source="usage", latency_ms_total=900, latency_ms_ttft=120, tokens_estimated=True,
           block_hash="b1", baseline_full_repo=7, baseline_naive_rag=8, baseline_no_context=9,
           cache_eligible=True, cache_hit_estimated=True, injected_context_tokens=300, user_turn_number=4),
    # A second eligible counterfactual of the session is stored as null.
    priced(session_id="money", turn_id=2, counterfactual_input_tokens=250000, injected=True),
    # Counterfactual below the actual count: stored, no saving.
    priced(session_id="small", counterfactual_input_tokens=100, injected=True),
    # A repeated message id: one row; measured columns follow the second
    # post, identity columns keep the first, null keeps linkage columns.
    body(message_id="m1", text="a", role="user", provider="acme", model="m", injected=True, block_hash="h1",
         external_session_id="chat-1", client_source="chat", baseline_full_repo=3),
    body(message_id="m1", turn_id=9, text="ab", role="assistant", provider="acme", model="other", injected=False,
         char_count=2, external_session_id="chat-1", client_source="chat", baseline_no_context=4),
    body(message_id="m2", text="c", provider=" acme ", external_session_id=" chat-1 ", client_source="chat"),
    body(session_id="c1", client_source=" Browser_Ext "),
    body(session_id="c2", client_source="harness"),
    body(session_id="c3", client_source="WEB"),
    body(session_id="c4", external_session_id="a b", provider="claude"),
    body(session_id="c5", external_session_id="x" * 257, provider="claude"),
    body(session_id="c6", external_session_id="ok", provider="   "),
    body(session_id="c7", external_session_id="ab", client_source="web"),
    # One user turn: index 1 then 2 (2 takes over); another: 2 then 1.
    priced(session_id="t", user_turn_id="u1", model_invocation_index=1, actual_output_tokens=100),
    priced(session_id="t", user_turn_id="u1", model_invocation_index=2, actual_output_tokens=100),
    priced(session_id="t", user_turn_id="u2", model_invocation_index=2, actual_output_tokens=100),
    priced(session_id="t", user_turn_id="u2", model_invocation_index=1, actual_output_tokens=100),
    # Not primary-eligible, and an invocation without output.
    priced(session_id="t", user_turn_id="u3", actual_output_tokens=5, primary_output_eligible=False),
    priced(session_id="t", user_turn_id="u3", model_invocation_index=2),
    priced(session_id="inc", incomplete=True, injected=True, counterfactual_input_tokens=90000,
           cached_input_tokens=500, actual_output_tokens=5),
    # An incomplete row's counterfactual would not block the next one.
    priced(session_id="inc", turn_id=2, injected=True, counterfactual_input_tokens=90000),
    body(session_id="l1", provider="ollama", model="qwen", actual_input_tokens=10, injected=True,
         counterfactual_input_tokens=9000),
    body(session_id="l2", provider=" LM-Studio ", model="m", actual_input_tokens=10, injected=True,
         counterfactual_input_tokens=9000),
    body(session_id="l3", provider="mcp", model="m", actual_input_tokens=10, injected=True,
         counterfactual_input_tokens=9000, cached_input_tokens=50),
    body(session_id="unpriced", provider="acme", model="m", actual_input_tokens=10, injected=True,
         counterfactual_input_tokens=9000, cached_input_tokens=50),
    priced(session_id="neg", cached_input_tokens=-5, injected_context_tokens=-1),
    priced(session_id="coh", actual_output_tokens=10),
    body(session_id="e", message_id="", text="one"),
    body(session_id="e", message_id="", text="two"),
    body(session_id="noproj", project_id="", is_user_turn_start=False),
]


def main():
    core = Core()
    for step in STEPS:
        core.post(step)
    chats = [{"provider_id": p, "external_session_id": e, "turn_count": n} for (p, e), n in core.chats.items()]
    print(json.dumps({"price": PRICES[("anthropic", "claude-x")] | {"provider": "anthropic", "model": "claude-x"},
                      "bodies": STEPS, "rows": core.rows, "chat_sessions": chats},
                     indent=1, ensure_ascii=False))


if __name__ == "__main__":
    main()
