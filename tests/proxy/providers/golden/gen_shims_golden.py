#!/usr/bin/env python3
"""Independent oracle for the provider shims: parses each case body, places
the context block, and writes the serialised request exactly as it goes
upstream (compact separators, non-ASCII kept). Run from this folder:

    python3 gen_shims_golden.py > shims_golden.json

The C++ tests compare their bytes with the committed file. Standard library
only; the marker timestamp is fixed so the bytes are reproducible.
"""
import copy
import json
import re
import sys

TS = "2024-05-01T12:00:00Z"
CLOSE = "<!-- /ty -->"
# Python's own \s: the same whitespace the proxy's marker patterns use.
OPEN_RE = re.compile(r"<!--\s*ty:hash=([a-f0-9]+)(?:\s+ts=[^\s>]+)?(?:\s+block_id=[^\s>]+)?\s*-->")


def dumps(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False)


def truthy(v):
    return bool(v)


def text_of(v):
    if isinstance(v, str):
        return v
    return repr(v)


def wrap(block_text, block_hash):
    return "<!-- ty:hash=" + block_hash + " ts=" + TS + " -->\n" + block_text + "\n" + CLOSE


def block_re(h):
    return re.compile(r"<!--\s*ty:hash=" + re.escape(h) + r".*?-->.*?" + re.escape(CLOSE), re.DOTALL)


def replace_first(text, h, new):
    pat = block_re(h)
    m = pat.search(text)
    if not m:
        return None
    return text[:m.start()] + new + text[m.end():]


def remove_all(text, h):
    return block_re(h).sub(lambda m: "", text)


def flatten(content):
    if isinstance(content, str):
        return content
    if not isinstance(content, list):
        return ""
    out = []
    for p in content:
        if isinstance(p, dict):
            t = p.get("text", "")
            out.append(t if isinstance(t, str) else "")
    return "\n".join(out)


def inspect(messages, current):
    for i, m in enumerate(messages):
        if not isinstance(m, dict):
            continue
        c = m.get("content")
        if not isinstance(c, (str, list)):
            continue
        mm = OPEN_RE.search(flatten(c))
        if mm:
            return ("skip" if mm.group(1) == current else "replace", mm.group(1), i)
    return ("fresh_full", None, None)


def inject_messages(messages, block_text, block_hash):
    mode, old, idx = inspect(messages, block_hash)
    if mode == "skip":
        return messages
    wrapped = wrap(block_text, block_hash)
    if mode == "replace":
        c = messages[idx]["content"]
        if isinstance(c, str):
            r = replace_first(c, old, wrapped)
            if r is None:
                return list(messages)
            new_c = r
        else:
            new_c = None
            for k, p in enumerate(c):
                if isinstance(p, dict) and isinstance(p.get("text"), str):
                    r = replace_first(p["text"], old, wrapped)
                    if r is not None:
                        new_c = list(c)
                        new_c[k] = dict(p)
                        new_c[k]["text"] = r
                        break
            if new_c is None:
                return list(messages)
        out = list(messages)
        out[idx] = dict(messages[idx])
        out[idx]["content"] = new_c
        return out
    if messages and isinstance(messages[0], dict) and messages[0].get("role") == "system":
        c = messages[0].get("content")
        first = dict(messages[0])
        if c is None:
            first["content"] = wrapped
            return [first] + list(messages[1:])
        if isinstance(c, str):
            first["content"] = wrapped + "\n\n" + c
            return [first] + list(messages[1:])
        if isinstance(c, list):
            first["content"] = [{"type": "text", "text": wrapped}] + list(c)
            return [first] + list(messages[1:])
    return [{"role": "system", "content": wrapped}] + list(messages)


def delta_text(prev, curr, content=None):
    body = content if content is not None else "Context updated to hash " + curr
    return ("<!-- ty:delta from_hash=" + prev + " to_hash=" + curr + " ts=" + TS + " -->\n"
            + body + "\n" + CLOSE)


# --- OpenAI -----------------------------------------------------------------

def sanitize_tool_history(messages):
    if not isinstance(messages, list):
        return []
    out, pending = [], set()
    for e in messages:
        if not isinstance(e, dict):
            continue
        role = e.get("role")
        if role == "assistant" and isinstance(e.get("tool_calls"), list):
            pending = set()
            valid = []
            for call in e["tool_calls"]:
                fn = call.get("function") if isinstance(call, dict) else None
                name = fn.get("name") if isinstance(fn, dict) else None
                if isinstance(name, str) and name.strip():
                    valid.append(call)
                else:
                    cid = call.get("id") if isinstance(call, dict) else None
                    pending.add(json.dumps(cid))
            upd = dict(e)
            if valid:
                upd["tool_calls"] = valid
            else:
                del upd["tool_calls"]
            if valid or e.get("content") not in (None, ""):
                out.append(upd)
            continue
        if role == "tool":
            if json.dumps(e.get("tool_call_id")) not in pending:
                out.append(e)
            continue
        pending = set()
        out.append(e)
    return out


def openai_tokens(text):
    return int(len(text) / 3.5)


def openai_wrap_for_cache(content):
    t = openai_tokens(content)
    if t < 1024:
        return content + "\n<!-- pad:" + " " * ((1024 - t + 16) * 4) + "-->"
    return content


def openai_parse(body):
    extra = {k: v for k, v in body.items() if k not in ("messages", "tools", "model", "stream")}
    option = extra.pop("quillmere_rung2", None)
    model = text_of(body["model"]) if "model" in body else ""
    if isinstance(option, dict):
        cat = option.get("category")
        category = None if cat is None else text_of(cat)
        enabled = option["enabled"] is True if "enabled" in option else False
        rung2 = text_of(option["model"]) if truthy(option.get("model")) else None
        threshold = float(option["threshold"]) if "threshold" in option else 0.7
        if not enabled:
            reason = "router disabled"
        elif not rung2:
            reason = "no rung-2 model configured"
        elif not (0.0 <= threshold <= 1.0):
            reason = "invalid routing threshold"
        else:
            reason = "private routing service unavailable; retained rung 1"
        extra["_quillmere_rung2_route"] = {"escalated": False, "category": category,
                                           "reason": reason,
                                           "version": "private-engine/model-route-v1"}
    tools = body.get("tools")
    return {"messages": sanitize_tool_history(body.get("messages")), "system": None,
            "tools": list(tools) if tools is not None else [], "model": model,
            "stream": truthy(body.get("stream")), "extra": extra,
            "client_stream": body["stream"] if "stream" in body else None, "has_stream": "stream" in body}


def openai_inject(p, text, h):
    mode = inspect(p["messages"], h)[0]
    if mode == "skip":
        return p
    q = dict(p)
    if mode == "fresh_full" and isinstance(p["messages"], list):
        # A message of its own: the client's messages keep their bytes.
        q["messages"] = [{"role": "system", "content": wrap(openai_wrap_for_cache(text), h)}] + list(p["messages"])
        return q
    q["messages"] = inject_messages(p["messages"], openai_wrap_for_cache(text), h)
    return q


def openai_serialize(p):
    out = {"model": p["model"], "messages": p["messages"]}
    if p["tools"]:
        out["tools"] = p["tools"]
    if p["stream"]:
        out["stream"] = True
    elif p.get("has_stream"):
        out["stream"] = p["client_stream"]
    for k, v in p["extra"].items():
        if k != "_quillmere_rung2_route":
            out[k] = v
    return out


# --- Anthropic --------------------------------------------------------------

def anthropic_parse(body):
    # The client's cache breakpoints stay where it set them.
    body = copy.deepcopy(body)
    tools = body.get("tools")
    return {"messages": body.get("messages") or [], "system": body.get("system"),
            "tools": list(tools) if tools is not None else [],
            "model": text_of(body["model"]) if "model" in body else "",
            "stream": truthy(body.get("stream")),
            "extra": {k: v for k, v in body.items()
                      if k not in ("messages", "tools", "model", "stream", "system")}}


def anthropic_scan(system):
    if system is None:
        return None, ""
    if isinstance(system, str):
        m = OPEN_RE.search(system)
        if not m:
            return None, system
        return m.group(1), remove_all(system, m.group(1)).strip()
    if not isinstance(system, list):
        return None, ""
    found, parts = None, []
    for b in system:
        if not isinstance(b, dict):
            continue
        t = b.get("text", "")
        m = OPEN_RE.search(t)
        if m and found is None:
            found = m.group(1)
            rest = remove_all(t, found).strip()
            if rest:
                parts.append(rest)
            continue
        if t:
            parts.append(t)
    return found, "\n".join(parts)


ANTHROPIC_MAX_BREAKPOINTS = 4


def anthropic_inject(p, text, h):
    existing, user = anthropic_scan(p["system"])
    if existing == h:
        return p
    block = {"type": "text", "text": wrap(text, h), "cache_control": {"type": "ephemeral"}}
    system = [block]
    own = p["system"]
    if isinstance(own, str):
        if user.strip():
            system.append({"type": "text", "text": user})
    elif isinstance(own, list):
        # The client's blocks as sent, the first marked block cut out.
        found = False
        for b in own:
            if not isinstance(b, dict):
                continue
            t = b.get("text", "")
            m = OPEN_RE.search(t) if not found else None
            if m:
                found = True
                rest = remove_all(t, m.group(1)).strip()
                if rest:
                    kept = copy.deepcopy(b)
                    kept["text"] = rest
                    system.append(kept)
                continue
            if t:
                system.append(copy.deepcopy(b))
    tools = copy.deepcopy(p["tools"])
    messages = copy.deepcopy(p["messages"])
    # The client's breakpoints in prompt order; beyond the limit the
    # earliest lose theirs.
    marks = [t for t in tools if isinstance(t, dict) and "cache_control" in t]
    before_block = len(marks)
    marks += [b for b in system[1:] if "cache_control" in b]
    for m in messages:
        content = m.get("content") if isinstance(m, dict) else None
        if not isinstance(content, list):
            continue
        for b in content:
            if not isinstance(b, dict):
                continue
            if "cache_control" in b:
                marks.append(b)
            inner = b.get("content")
            if isinstance(inner, list):
                marks += [x for x in inner if isinstance(x, dict) and "cache_control" in x]
    excess = max(0, len(marks) - (ANTHROPIC_MAX_BREAKPOINTS - 1))
    for b in marks[:excess]:
        del b["cache_control"]
    after = marks[max(excess, before_block):]
    if any(isinstance(b["cache_control"], dict) and b["cache_control"].get("ttl") == "1h" for b in after):
        block["cache_control"]["ttl"] = "1h"
    q = dict(p)
    q["system"] = system
    q["tools"] = tools
    q["messages"] = messages
    return q


def anthropic_serialize(p):
    out = {"model": p["model"], "messages": p["messages"]}
    if p["system"] is not None:
        out["system"] = p["system"]
    if p["tools"]:
        out["tools"] = p["tools"]
    if p["stream"]:
        out["stream"] = True
    out.update(p["extra"])
    return out


# --- Ollama -----------------------------------------------------------------

def ollama_parse(body):
    chat = "messages" in body
    own = "messages" if chat else "system"
    extra = {k: v for k, v in body.items() if k not in (own, "model", "stream")}
    extra["_ollama_endpoint"] = "chat" if chat else "generate"
    return {"messages": list(body["messages"]) if chat else [],
            "system": None if chat else body.get("system"), "tools": [],
            "model": text_of(body["model"]) if "model" in body else "",
            "stream": truthy(body["stream"]) if "stream" in body else True, "extra": extra}


def ollama_inject(p, text, h):
    if p["extra"].get("_ollama_endpoint", "chat") == "chat":
        if inspect(p["messages"], h)[0] == "skip":
            return p
        q = dict(p)
        q["messages"] = inject_messages(p["messages"], text, h)
        return q
    existing = p["system"] if isinstance(p["system"], str) and p["system"] else ""
    m = OPEN_RE.search(existing)
    if m:
        if m.group(1) == h:
            return p
        r = replace_first(existing, m.group(1), wrap(text, h))
        new = existing if r is None else r
    else:
        new = wrap(text, h) + "\n\n" + existing if existing.strip() else wrap(text, h)
    q = dict(p)
    q["system"] = new
    return q


def ollama_serialize(p):
    rest = {k: v for k, v in p["extra"].items() if k != "_ollama_endpoint"}
    if p["extra"].get("_ollama_endpoint", "chat") == "chat":
        out = {"model": p["model"], "messages": p["messages"]}
    else:
        out = {"model": p["model"], "prompt": rest.pop("prompt", "")}
        if p["system"] is not None:
            out["system"] = p["system"]
    out["stream"] = bool(p["stream"])
    out.update(rest)
    return out


# --- Gemini -----------------------------------------------------------------

def coerce_parts(parts):
    chunks = []
    for p in parts:
        if not isinstance(p, dict):
            continue
        if isinstance(p.get("text"), str):
            chunks.append(p["text"])
        elif "inline_data" in p or "inlineData" in p:
            chunks.append("[inline_data]")
        elif "function_call" in p or "functionCall" in p:
            call = p.get("function_call") or p.get("functionCall") or {}
            chunks.append("[function_call:" + (text_of(call["name"]) if "name" in call else "?") + "]")
        elif "function_response" in p or "functionResponse" in p:
            chunks.append("[function_response]")
    return "\n".join(chunks)


def gemini_parse(body, model, op):
    contents = body.get("contents") or []
    if not isinstance(contents, list):
        contents = []
    msgs = []
    for e in contents:
        if not isinstance(e, dict):
            continue
        parts = list(e["parts"]) if "parts" in e else []
        role = e["role"] if "role" in e else "user"
        msgs.append({"role": "assistant" if role == "model" else role,
                     "content": coerce_parts(parts), "_gemini_parts": parts})
    si = body.get("systemInstruction")
    system = None
    if isinstance(si, str):
        system = si
    elif isinstance(si, dict) and isinstance(si.get("parts"), list):
        system = coerce_parts(si["parts"]) or None
    tools = body.get("tools")
    extra = {k: v for k, v in body.items() if k not in ("contents", "systemInstruction")}
    extra["_gemini_op"] = op
    extra["_gemini_model"] = model
    return {"messages": msgs, "system": system,
            "tools": list(tools) if isinstance(tools, list) else [],
            "model": model, "stream": op == "streamGenerateContent", "extra": extra}


def gemini_inject(p, text, h):
    s = p["system"]
    existing, user = None, ""
    if isinstance(s, str) and s:
        m = OPEN_RE.search(s)
        if m:
            existing, user = m.group(1), remove_all(s, m.group(1)).strip()
        else:
            user = s
    if existing == h:
        return p
    w = wrap(text, h)
    q = dict(p)
    q["system"] = w + "\n\n" + user if user.strip() else w
    return q


def gemini_serialize(p):
    contents = []
    for m in p["messages"]:
        role = m.get("role", "user")
        parts = m.get("_gemini_parts")
        if not (isinstance(parts, list) and parts):
            parts = [{"text": text_of(m.get("content", ""))}]
        contents.append({"role": "model" if role == "assistant" else role, "parts": parts})
    out = {"contents": contents}
    if p["system"] is not None and p["system"].strip():
        out["systemInstruction"] = {"parts": [{"text": p["system"]}]}
    if p["tools"]:
        out["tools"] = p["tools"]
    for k, v in p["extra"].items():
        if k not in ("_gemini_op", "_gemini_model"):
            out[k] = v
    return out


# --- Responses --------------------------------------------------------------

def first_marker_in_strings(v):
    if isinstance(v, str):
        m = OPEN_RE.search(v)
        return (m, v) if m else None
    items = v.values() if isinstance(v, dict) else v if isinstance(v, list) else []
    for c in items:
        r = first_marker_in_strings(c)
        if r:
            return r
    return None


def replace_string_once(v, target, new):
    # Replaces the first string value identical to `target` (document order).
    if isinstance(v, list):
        for i, c in enumerate(v):
            if isinstance(c, str) and c == target:
                v[i] = new
                return True
            if replace_string_once(c, target, new):
                return True
    elif isinstance(v, dict):
        for k, c in v.items():
            if isinstance(c, str) and c == target:
                v[k] = new
                return True
            if replace_string_once(c, target, new):
                return True
    return False


def inject_instructions(body, text, h):
    out = copy.deepcopy(body)
    w = wrap(text, h)
    ins = out.get("instructions")
    if isinstance(ins, str):
        m = OPEN_RE.search(ins)
        if m and m.group(1) == h:
            return out, False
        r = replace_first(ins, m.group(1), w) if m else None
        new = r if r is not None else (w + "\n\n" + ins if ins else w)
        out["instructions"] = new
        return out, new != ins
    if isinstance(ins, list):
        found = first_marker_in_strings(ins)
        if found and found[0].group(1) == h:
            return out, False
        if found:
            r = replace_first(found[1], found[0].group(1), w)
            if r is not None:
                replace_string_once(ins, found[1], r)
                return out, True
        dev = {"type": "message", "role": "developer",
               "content": [{"type": "input_text", "text": w}]}
        out["instructions"] = [dev] + ins
        return out, True
    out["instructions"] = w
    return out, True


SHIMS = {
    "openai": (lambda b, c: openai_parse(b), openai_inject, openai_serialize),
    "anthropic": (lambda b, c: anthropic_parse(b), anthropic_inject, anthropic_serialize),
    "ollama": (lambda b, c: ollama_parse(b), ollama_inject, ollama_serialize),
    "gemini": (lambda b, c: gemini_parse(b, c.get("model", "gemini-x"), c.get("op", "generateContent")),
               gemini_inject, gemini_serialize),
}


def run(case):
    body = json.loads(case["body"])
    before = dumps(body)
    if case["shim"] == "responses":
        out, flag = body, None
        for _ in range(case["inject"]):
            out, flag = inject_instructions(out, case["block_text"], case["block_hash"])
        result = {"expect": dumps(out), "injected": flag}
    else:
        parse, inject, serialize = SHIMS[case["shim"]]
        p = parse(body, case)
        for _ in range(case["inject"]):
            p = inject(p, case["block_text"], case["block_hash"])
        result = {"expect": dumps(serialize(p))}
    assert dumps(body) == before, "oracle changed its input"
    return result


H1 = "0123456789abcdef"
H0 = "fedcba9876543210"
OLD = "<!-- ty:hash=" + H0 + " ts=2024-04-01T00:00:00Z -->\nold block\n" + CLOSE
CUR = "<!-- ty:hash=" + H1 + " ts=2024-04-30T00:00:00Z -->\nsame block\n" + CLOSE
BLOCK = "PROJECT STATE\npath C:\\work\\$1\\x and \\\\server, regex (a|b)$ \\1 \\g<0> caf\u00e9 \U0001F600"
LONG = "word " * 1200  # counts above the padding threshold


def c(shim, name, body, inject=1, block=BLOCK, h=H1, **kw):
    d = {"shim": shim, "name": name, "body": json.dumps(body, ensure_ascii=False),
         "inject": inject, "block_text": block, "block_hash": h}
    d.update(kw)
    return d


CASES = [
    # OpenAI
    c("openai", "roundtrip_unknown_keys", {"temperature": 0.2, "model": "gpt-4o", "zeta": {"b": 1, "a": [1.5, None]},
                                           "messages": [{"role": "user", "content": "hi \u00e9"}], "alpha": True,
                                           "stream": False, "tools": []}, inject=0),
    c("openai", "big_integers_kept_exact", {"model": "m", "seed": 123456789012345678901234567890,
                                            "logit_bias": {"50256": -100}, "n": -99999999999999999999,
                                            "messages": [{"role": "user", "content": "q"}]}),
    c("openai", "fresh_user_first", {"model": "m", "messages": [{"role": "user", "content": "q"}], "n": 1}),
    c("openai", "fresh_system_merge", {"messages": [{"role": "system", "content": "be brief", "name": "sys"},
                                                    {"role": "user", "content": "q"}], "model": "m"}),
    c("openai", "fresh_system_array_keeps_parts", {"model": "m", "messages": [
        {"role": "system", "content": [{"type": "text", "text": "rules"},
                                       {"type": "image_url", "image_url": {"url": "data:x"}}, "raw"]},
        {"role": "user", "content": "q"}]}),
    c("openai", "skip_same_hash", {"model": "m", "messages": [{"role": "user", "content": "x " + CUR + " y"}]}),
    c("openai", "replace_third_message", {"model": "m", "messages": [
        {"role": "user", "content": "a"}, {"role": "assistant", "content": "b"},
        {"role": "user", "content": "before\n" + OLD + "\nafter"}]}),
    c("openai", "replace_in_text_part_keeps_image", {"model": "m", "messages": [
        {"role": "system", "content": [{"type": "image_url", "image_url": {"url": "u"}},
                                       {"type": "text", "text": "pre " + OLD + " post"}]}]}),
    c("openai", "replace_without_close_unchanged", {"model": "m", "messages": [
        {"role": "system", "content": "<!-- ty:hash=" + H0 + " -->\nno close"}]}),
    c("openai", "long_block_not_padded", {"model": "m", "messages": []}, block=LONG),
    c("openai", "inject_twice", {"model": "m", "messages": [{"role": "user", "content": "q"}]}, inject=2),
    c("openai", "tools_null_absent", {"model": "m", "tools": None, "messages": [{"role": "user", "content": "q"}]}, inject=0),
    c("openai", "rung2_option_not_object", {"model": "m", "quillmere_rung2": True, "messages": []}, inject=0),
    c("openai", "rung2_route_record_not_forwarded", {"model": "m", "_quillmere_rung2_route": 1,
                                                      "quillmere_rung2": {"enabled": "true"}, "messages": []}, inject=0),
    c("openai", "sanitize_tool_history", {"model": "m", "messages": [
        {"role": "assistant", "content": None, "tool_calls": [
            {"id": "a", "type": "function", "function": {"name": "read", "arguments": "{}"}},
            {"id": "b", "type": "function", "function": {"name": "   ", "arguments": "{}"}}]},
        {"role": "tool", "tool_call_id": "a", "content": "ok"},
        {"role": "tool", "tool_call_id": "b", "content": "bad"},
        {"role": "assistant", "content": "", "tool_calls": [{"function": {"name": ""}}]},
        {"role": "tool", "content": "orphan"}, 7, "text",
        {"role": "user", "content": "next"}]}, inject=0),
    # Anthropic
    c("anthropic", "roundtrip_unknown_keys", {"model": "claude", "max_tokens": 100, "metadata": {"user_id": "u"},
                                              "messages": [{"role": "user", "content": [
                                                  {"type": "text", "text": "x", "cache_control": {"type": "ephemeral"}},
                                                  {"type": "tool_result", "content": [{"type": "text", "text": "r", "cache_control": {"type": "ephemeral"}}]}]},
                                                  {"role": "assistant", "content": "y", "cache_control": {"type": "ephemeral"}}],
                                              "tools": [{"name": "t", "cache_control": {"type": "ephemeral"}}],
                                              "stream": False, "system": None, "top_k": 3}, inject=0),
    c("anthropic", "fresh_no_system", {"model": "claude", "messages": [{"role": "user", "content": "q"}], "max_tokens": 5}),
    c("anthropic", "fresh_string_system", {"model": "claude", "system": "You are helpful.", "messages": []}),
    c("anthropic", "whitespace_system", {"model": "claude", "system": "  \n ", "messages": []}),
    c("anthropic", "skip_string_system", {"model": "claude", "system": "intro\n" + CUR, "messages": []}),
    c("anthropic", "replace_array_system", {"model": "claude", "system": [
        {"type": "text", "text": OLD, "cache_control": {"type": "ephemeral"}},
        {"type": "text", "text": "user one"}, {"type": "text", "text": "user two"}], "messages": []}),
    c("anthropic", "replace_keeps_text_around_marker_in_block", {"model": "claude", "system": [
        {"type": "text", "text": "lead " + OLD + " tail"}, {"type": "text", "text": "more"}], "messages": []}),
    c("anthropic", "replace_string_between_text", {"model": "claude", "system": "before\n\n" + OLD + "\n\nafter", "messages": []}),
    c("anthropic", "unclosed_old_marker_string", {"model": "claude", "system": " <!-- ty:hash=" + H0 + " --> dangling ", "messages": []}),
    c("anthropic", "inject_twice", {"model": "claude", "system": "s", "messages": [], "stream": True}, inject=2),
    c("anthropic", "tools_null_absent", {"model": "claude", "tools": None, "messages": []}, inject=0),
    c("anthropic", "client_breakpoints_over_the_limit", {"model": "claude", "tools": [
        {"name": "t", "cache_control": {"type": "ephemeral"}}], "system": [
        {"type": "text", "text": "s1", "cache_control": {"type": "ephemeral"}},
        {"type": "text", "text": "s2", "cache_control": {"type": "ephemeral", "ttl": "1h"}}], "messages": [
        {"role": "user", "content": [{"type": "text", "text": "m1", "cache_control": {"type": "ephemeral"}},
                                     {"type": "tool_result", "content": [
                                         {"type": "text", "text": "r", "cache_control": {"type": "ephemeral"}}]}]}]}),
    # Ollama
    c("ollama", "chat_roundtrip", {"model": "llama3", "messages": [{"role": "user", "content": "q"}],
                                   "options": {"temperature": 0}, "prompt": "p", "keep_alive": "5m"}, inject=0),
    c("ollama", "chat_fresh", {"model": "llama3", "messages": [{"role": "system", "content": "sys"}], "stream": False}),
    c("ollama", "chat_replace", {"model": "llama3", "messages": [{"role": "user", "content": OLD}]}),
    c("ollama", "generate_fresh_no_system", {"model": "llama3", "prompt": "why", "format": "json"}),
    c("ollama", "generate_fresh_user_system", {"prompt": "why", "system": " user system ", "model": "llama3"}),
    c("ollama", "generate_replace", {"model": "llama3", "prompt": "p", "system": "a\n" + OLD + "\n\nb"}),
    c("ollama", "generate_skip", {"model": "llama3", "prompt": "p", "system": CUR}),
    c("ollama", "generate_inject_twice", {"model": "llama3", "prompt": "p"}, inject=2),
    # Gemini
    c("gemini", "roundtrip", {"generationConfig": {"temperature": 0.1}, "contents": [
        {"role": "user", "parts": [{"text": "a"}, {"inline_data": {"mime_type": "image/png", "data": "AA=="}}]},
        {"role": "model", "parts": [{"functionCall": {"name": "f", "args": {}}}]},
        {"parts": []}, {"role": "user", "extra": 1}, 5],
        "safetySettings": [], "tools": [{"functionDeclarations": []}]}, inject=0, op="streamGenerateContent"),
    c("gemini", "fresh_no_system", {"contents": [{"role": "user", "parts": [{"text": "q"}]}]}),
    c("gemini", "fresh_two_parts", {"contents": [], "systemInstruction": {"parts": [{"text": "one"}, {"text": "two"}]}}),
    c("gemini", "replace_between_lines", {"contents": [], "systemInstruction": "line1\n\n" + OLD + "\n\nline2"}),
    c("gemini", "skip", {"contents": [], "systemInstruction": {"parts": [{"text": CUR}]}}),
    c("gemini", "whitespace_system_no_inject", {"contents": [], "systemInstruction": "   "}, inject=0),
    c("gemini", "contents_object", {"contents": {"role": "user"}, "tools": None}, inject=0),
    c("gemini", "inject_twice", {"contents": []}, inject=2),
    # Responses
    c("responses", "text_fresh", {"model": "o3", "instructions": "be terse", "input": "q"}),
    c("responses", "text_empty", {"instructions": "", "input": []}),
    c("responses", "text_skip", {"instructions": "x\n" + CUR}),
    c("responses", "text_replace", {"instructions": "before\n" + OLD + "\nafter"}),
    c("responses", "text_unclosed_old_marker", {"instructions": "<!-- ty:hash=" + H0 + " --> no close"}),
    c("responses", "text_two_blocks_old_first", {"instructions": OLD + "\n" + CUR}),
    c("responses", "list_fresh", {"instructions": [{"role": "system", "content": "s\u00e9"}]}),
    c("responses", "list_replace_in_place", {"instructions": [{"type": "message", "role": "developer",
                                                               "content": [{"type": "input_text", "text": "k " + OLD}]},
                                                              {"role": "user", "content": "u"}]}),
    c("responses", "list_skip", {"instructions": [{"content": [{"text": CUR}]}]}),
    c("responses", "object_replaced", {"instructions": {"a": 1}, "input": "q"}),
    c("responses", "absent", {"input": "q", "model": "m"}),
    c("responses", "inject_twice", {"instructions": "t"}, inject=2),
]

out = []
for case in CASES:
    case.update(run(case))
    out.append(case)
json.dump({"timestamp": TS, "cases": out}, sys.stdout, ensure_ascii=True, indent=1)
sys.stdout.write("\n")
