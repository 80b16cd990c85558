#!/usr/bin/env python3
"""Golden answers of the core's chat-history routes for a table of fixture chats.

An independent oracle, standard library only. The fixture is a list of
telemetry bodies posted in order to a fresh core database (one row each),
after which every row gets the stored time listed beside its body. The
script keeps its own copy of the rows the intake stores (client source
normalised, invalid external ids marked "invalid" and left unlinked) and
works out, from the routes' rules, the answer of every request in the
query table: GET /context, GET /context/for-chat, and
POST /context/for-chat-rewrite while the model server cannot be reached
(the recent-turns answer), at the fixed time NOW.

Chat-session ids are random: targets and answers name them
"{chat:<provider>/<external id>}", which the test replaces by the real ids.

Usage: python3 core_chat_history_golden.py > core_chat_history_golden.json
"""

import datetime
import json
import re
import urllib.parse

NOW = datetime.datetime(2026, 1, 1, 0, 0, 0, 123456, tzinfo=datetime.timezone.utc)
VALID_EXT = re.compile(r"[A-Za-z0-9_.\-]{1,256}")
LONG = "This turn is long enough to be a candidate for the rewrite context: "


def post(time, session_id, turn_id, text, role=None, project_id="p1", **extra):
    body = {"session_id": session_id, "turn_id": turn_id, "project_id": project_id}
    if role is not None:
        body["role"] = role
    if text is not None:
        body["text"] = text
    body.update(extra)
    return {"time": time, "body": body}


def chat(time, provider, ext, turn_id, text, role=None, source="chat", **extra):
    return post(time, "s-" + provider, turn_id, text, role, client_source=source, provider=provider,
                external_session_id=ext, **extra)


# 3991 characters, some of them two bytes long: "[ASSISTANT] " + this is
# 4003 characters (and far more bytes).
BIG = ("é" * 1000 + "x" * 2991)

FIXTURE = [
    # Project p1, coding rows (no client source is coding too).
    post("2025-12-31 01:00:00", "code-1", 1, "alpha answer", "assistant", client_source="coding"),
    post("2025-12-31 02:00:00", "code-1", 2, "question one", "user"),
    post("2025-12-31 03:00:00", "code-1", 3, "alpha answer", "assistant"),
    post("2025-12-31 04:00:00", "code-2", 1, "shared text", "user", client_source="harness"),
    post("2025-12-31 05:00:00", "code-2", 2, "shared text", "assistant"),
    post("2025-12-31 06:00:00", "code-2", 3, "no role text"),
    post("2025-12-31 07:00:00", "code-2", 4, "", "user"),
    post("2025-12-31 08:00:00", "code-2", 5, None, "user"),
    post("2025-12-31 09:00:00", "code-1", 4, "alpha answer", "assistant"),
    post("2025-12-31 09:30:00", "code-3", 1, "empty role text", ""),
    post("2025-12-31 09:40:00", "code-3", 2, "ümlaut role", "straße"),
    # A chat client's row without a chat: kept out of the project scope.
    post("2025-12-31 10:00:00", "web-1", 1, "chat row without chat", "user", client_source="web"),
    # Project "default" and a big text.
    post("2025-12-30 12:00:00", "d-1", 1, "default project text", "user", project_id="default"),
    post("2025-12-30 13:00:00", "big-1", 1, BIG, "assistant", project_id="big"),
    # Chats.
    chat("2025-12-29 00:00:00", "claude", "chat-A", 1, LONG + "first question", "user"),
    chat("2025-12-31 22:00:00", "claude", "chat-A", 2, LONG + "first answer", "assistant"),
    chat("2025-12-31 23:00:00", "claude", "chat-A", 3, "short one", "user"),
    chat("2025-12-31 23:59:00", "claude", "chat-A", 4, LONG + "first answer", "assistant", source="browser_ext"),
    chat("2025-12-31 23:59:30", "claude", "chat-A", 5, LONG + "no role", None),
    chat("2026-01-01 00:00:05", "claude", "chat-A", 6, LONG + "from the future", "user", source="Browser_Ext"),
    chat("2025-12-31 11:00:00", "claude", "chat-B", 1, "other chat question", "user"),
    chat("2025-12-31 11:30:00", "claude", "chat-B", 2, "other chat answer", "assistant"),
    chat("2025-12-31 12:00:00", "openai", "chat-A", 1, "same id, other provider", "user"),
    chat("2025-12-31 12:30:00", "claude", "bad id!", 1, "invalid external id", "user"),
    # A coding client naming a chat: linked, but its rows are not "chat".
    chat("2025-12-31 13:00:00", "claude", "chat-C", 1, "coding client in a chat", "user", source="coding"),
]


class Core:
    def __init__(self):
        self.rows = []
        self.chats = {}

    def store(self, item):
        b = item["body"]
        source = (b.get("client_source") or "").strip().lower()
        source = "chat" if source in ("chat", "browser_ext", "web") else "coding"
        chat_key = None
        ext, prov = b.get("external_session_id"), b.get("provider")
        if ext and prov:
            e, p = ext.strip(), prov.strip()
            if e and p and VALID_EXT.fullmatch(e):
                chat_key = "{chat:%s/%s}" % (p, e)
                self.chats.setdefault(chat_key, p)
            else:
                source = "invalid"
        self.rows.append({
            "id": len(self.rows) + 1, "turn_id": b["turn_id"], "role": b.get("role"), "text": b.get("text"),
            "recorded_at": item["time"], "session_id": b["session_id"], "chat_session_id": chat_key,
            "project_id": b["project_id"], "client_source": source,
        })


def transcript(turns):
    return "\n\n".join("[" + (t["role"] or "assistant").upper() + "] " + t["text"] for t in turns)


def dedupe(rows, limit):
    groups = {}
    for r in rows:
        g = groups.setdefault(r["text"], {"roles": [], "time": r["recorded_at"]})
        if r["role"] is not None:
            g["roles"].append(r["role"])
        g["time"] = max(g["time"], r["recorded_at"])
    entries = [{"role": min(g["roles"]) if g["roles"] else None, "text": text, "time": g["time"]}
               for text, g in groups.items()]
    entries.sort(key=lambda e: e["time"], reverse=True)
    return entries[:limit]


def get_context(core, q):
    project_id = q.get("project_id", "default")
    ext, prov = q.get("external_session_id"), q.get("provider")
    limit = int(q.get("limit", 20))
    scope, entries = "project", []
    if ext and prov:
        scope = "session"
        e, p = ext.strip(), prov.strip()
        if e and p and VALID_EXT.fullmatch(e):
            key = "{chat:%s/%s}" % (p, e)
            entries = dedupe([r for r in core.rows if r["chat_session_id"] == key
                              and r["client_source"] in ("chat", "browser_ext") and r["text"]], limit)
    else:
        entries = dedupe([r for r in core.rows if r["project_id"] == project_id
                          and r["client_source"] in ("coding", None) and r["text"]], limit)
    text = transcript(list(reversed(entries)))
    return 200, {"text": text, "token_count": max(1, len(text) // 4) if entries else 0,
                 "project_id": project_id, "external_session_id": ext, "scope": scope}


def turn_record(r):
    return {k: r[k] for k in ("turn_id", "role", "text", "recorded_at", "session_id", "chat_session_id")}


def context_for_chat(core, q):
    cs, scope, limit = q["chat_session_id"], q.get("scope", "session"), int(q.get("limit", 20))
    if scope == "provider":
        if cs not in core.chats:
            return 404, {"detail": "chat_session_id not found"}
        provider = core.chats[cs]
        rows = [r for r in core.rows if r["chat_session_id"] and core.chats[r["chat_session_id"]] == provider]
    else:
        rows = [r for r in core.rows if r["chat_session_id"] == cs]
    rows = sorted([r for r in rows if r["text"] is not None], key=lambda r: r["recorded_at"], reverse=True)[:limit]
    turns = [turn_record(r) for r in rows]
    return 200, {"chat_session_id": cs, "scope": scope, "turns": turns,
                 "text": transcript([{"role": t["role"], "text": t["text"]} for t in reversed(turns)]),
                 "turn_count": len(turns)}


def parse_time(text):
    return datetime.datetime.strptime(text, "%Y-%m-%d %H:%M:%S").replace(tzinfo=datetime.timezone.utc)


def age_human(dt):
    secs = max(0.0, (NOW - dt).total_seconds())
    if secs < 60:
        return "just now"
    for limit, div, unit in ((3600, 60, "minute"), (86400, 3600, "hour"), (float("inf"), 86400, "day")):
        if secs < limit:
            n = int(secs / div)
            return "%d %s%s ago" % (n, unit, "" if n == 1 else "s")


def rewrite_pending(core, body):
    cs = body.get("chat_session_id")
    if cs is None:
        key = "{chat:%s/%s}" % (body["provider_id"], body["external_session_id"])
        if key not in core.chats:
            return 200, {"retrieved_turns": [], "total_session_turns": 0, "degraded": False, "reason": "no_history"}
        cs = key
    if len(body["draft_prompt"].strip()) < 10:
        return 200, {"retrieved_turns": [], "degraded": False, "reason": "draft_too_short"}
    rows = [r for r in core.rows if r["chat_session_id"] == cs]
    if not rows:
        return 200, {"retrieved_turns": [], "total_session_turns": 0, "degraded": False, "reason": "no_history"}
    cands = sorted([r for r in rows if r["text"] is not None and len(r["text"]) >= 50],
                   key=lambda r: r["recorded_at"], reverse=True)[:20]
    turns = [{"timeline_id": r["id"], "role": r["role"], "text": r["text"],
              "captured_at": parse_time(r["recorded_at"]).strftime("%Y-%m-%dT%H:%M:%SZ"),
              "similarity_score": None, "recency_score": None, "final_score": None,
              "age_human": age_human(parse_time(r["recorded_at"]))} for r in reversed(cands)]
    return 200, {"retrieved_turns": turns, "token_budget_used": sum(len(t["text"]) // 4 for t in turns),
                 "token_budget_total": body.get("target_token_budget", 1500), "total_session_turns": len(rows),
                 "turns_with_embeddings": 0, "turns_pending_embedding": len(rows), "turns_considered": len(cands),
                 "turns_returned": len(turns), "degraded": True, "reason": "embeddings_pending"}


A = "{chat:claude/chat-A}"
CONTEXT_QUERIES = [
    {},
    {"project_id": "p1"},
    {"project_id": "p1", "limit": "2"},
    {"project_id": "p1", "external_session_id": "chat-A"},
    {"project_id": "p1", "provider": "claude"},
    {"external_session_id": "chat-A", "provider": "claude"},
    {"external_session_id": " chat-A ", "provider": " claude", "project_id": "ignored"},
    {"external_session_id": "chat-A", "provider": "openai"},
    {"external_session_id": "chat-C", "provider": "claude"},
    {"external_session_id": "bad id!", "provider": "claude"},
    {"external_session_id": "chat-A", "provider": "  "},
    {"external_session_id": "unknown", "provider": "claude"},
    {"project_id": "big"},
    {"project_id": "nobody"},
]
FOR_CHAT_QUERIES = [
    {"chat_session_id": A},
    {"chat_session_id": A, "limit": "2"},
    {"chat_session_id": A, "scope": "provider"},
    {"chat_session_id": A, "scope": "Provider"},
    {"chat_session_id": "{chat:claude/chat-C}"},
    {"chat_session_id": "cs_0000000000000000"},
    {"chat_session_id": "cs_0000000000000000", "scope": "provider"},
]
REWRITES = [
    {"chat_session_id": A, "draft_prompt": "  a draft long enough  ", "provider_id": "claude",
     "target_token_budget": 5},
    {"external_session_id": "chat-A", "draft_prompt": "a draft long enough", "provider_id": "claude"},
    {"external_session_id": "chat-A", "draft_prompt": "short", "provider_id": "openai"},
    {"external_session_id": "unknown", "draft_prompt": "short", "provider_id": "claude"},
    {"chat_session_id": "{chat:claude/chat-B}", "draft_prompt": "a draft long enough", "provider_id": "claude"},
    {"chat_session_id": "cs_0000000000000000", "draft_prompt": "a draft long enough", "provider_id": "claude"},
]


def main():
    core = Core()
    for item in FIXTURE:
        core.store(item)
    queries = []
    for q in CONTEXT_QUERIES:
        status, answer = get_context(core, q)
        queries.append({"method": "GET", "target": "/context?" + urllib.parse.urlencode(q, safe="{}:/") if q else "/context",
                        "status": status, "answer": answer})
    for q in FOR_CHAT_QUERIES:
        status, answer = context_for_chat(core, q)
        queries.append({"method": "GET", "target": "/context/for-chat?" + urllib.parse.urlencode(q, safe="{}:/"),
                        "status": status, "answer": answer})
    for body in REWRITES:
        status, answer = rewrite_pending(core, body)
        queries.append({"method": "POST", "target": "/context/for-chat-rewrite", "body": body, "status": status,
                        "answer": answer})
    print(json.dumps({"now": NOW.isoformat(), "fixture": FIXTURE, "queries": queries}, indent=1,
                     ensure_ascii=False))


if __name__ == "__main__":
    main()
