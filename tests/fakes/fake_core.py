#!/usr/bin/env python3
"""A stand-in for the local core API, for tests of the proxy.

Listens on 127.0.0.1 (port 0 by default) and prints the bound port on the
first line of standard output. Every request except the control routes is
recorded and answered from a script.

Built-in answers (what an empty core would say):

  GET  /api/projects/active     {"project_id": null, "active": false}
  GET  /api/projects            {"projects": []}
  POST /sessions                {"session_id": <body's>, "watcher_session_id": "ws_<16 hex>"}
  POST /sessions/<id>/close     {"ok": true}
  POST /memory/certified-answer {"status": "abstained", "answer": "I don't know", "zone": "C"}
  POST /telemetry/session       {"ok": true}
  GET  /context/injection       a context payload for the query parameters
                                project_id and query: {"block_text",
                                "block_hash" (derived from both, so equal
                                requests get equal blocks), "block_built_at",
                                "token_count": 42, "expiry_hint_s": 3600,
                                "raw_codebase_tokens": 100000, "delta_text":
                                null}
  anything else                 404 {"detail": "Not Found"}

Scripts replace an answer. A script is a JSON object with any of:

  "status":  HTTP status (default 200)
  "json":    the reply body as JSON
  "body":    the reply body as raw text (wins over "json")
  "content_type": the reply's content type (default application/json)
  "headers": extra reply headers {name: value}
  "delay":   seconds to wait before answering (the "slow" core)
  "drop":    true: close the connection without any answer (the "down" core)

A route's script may also be a list of scripts: each request takes the next
one and the last one stays.

Control routes (never recorded, never delayed):

  POST /_control   {"routes": {"GET /api/projects": script, ...},
                    "mode": "ok" | "down", "delay": seconds,
                    "reset": true}
                   "routes" adds or replaces scripts (null removes one);
                   "mode" "down" drops every connection; "delay" delays
                   every answer; "reset" clears scripts, modes and the log
                   first.
  GET  /_requests  the recorded requests, oldest first:
                   [{"method", "path", "query" (raw), "params" ([[name,
                     value], ...] decoded), "headers": {lower-case name:
                     value}, "body": text}]; "path" is the target as sent
                   (a leading "//" stays).

Only the Python 3 standard library is used.
"""

import argparse
import hashlib
import json
import sys
import threading
import time
import uuid
from urllib.parse import parse_qsl

from fake_http import QuietHandler, serve


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        self.routes = {}
        self.mode = "ok"
        self.delay = 0.0
        self.log = []


def context_payload(query):
    params = dict(parse_qsl(query, keep_blank_values=True))
    project = params.get("project_id", "")
    text = params.get("query", "")
    digest = hashlib.sha256((project + "\x00" + text).encode("utf-8")).hexdigest()
    return {
        "block_text": "Project %s context" % (project or "default"),
        "block_hash": digest[:16],
        "block_built_at": "2026-01-01T00:00:00Z",
        "token_count": 42,
        "expiry_hint_s": 3600,
        "raw_codebase_tokens": 100000,
        "delta_text": None,
    }


def builtin_answer(method, path, body, query=""):
    if method == "GET" and path == "/api/projects/active":
        return {"json": {"project_id": None, "active": False}}
    if method == "GET" and path == "/api/projects":
        return {"json": {"projects": []}}
    if method == "POST" and path == "/sessions":
        session = body.get("session_id") if isinstance(body, dict) else None
        return {"json": {"session_id": session, "watcher_session_id": "ws_" + uuid.uuid4().hex[:16]}}
    if method == "POST" and path.startswith("/sessions/") and path.endswith("/close"):
        return {"json": {"ok": True}}
    if method == "POST" and path == "/memory/certified-answer":
        return {"json": {"status": "abstained", "answer": "I don't know", "zone": "C"}}
    if method == "POST" and path == "/telemetry/session":
        return {"json": {"ok": True}}
    if method == "GET" and path == "/context/injection":
        return {"json": context_payload(query)}
    return {"status": 404, "json": {"detail": "Not Found"}}


class Handler(QuietHandler):
    state = None  # set in main

    def _send(self, status, data, headers=None, content_type="application/json"):
        try:
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            for name, value in (headers or {}).items():
                self.send_header(name, str(value))
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        except OSError:
            # The client gave up (a time-out on its side); nothing to answer.
            self.close_connection = True

    def _control(self, raw):
        st = self.state
        try:
            body = json.loads(raw.decode("utf-8")) if raw else {}
        except ValueError:
            self._send(400, b'{"detail": "control body is not JSON"}')
            return
        with st.lock:
            if body.get("reset"):
                st.reset()
            for key, script in (body.get("routes") or {}).items():
                if script is None:
                    st.routes.pop(key, None)
                else:
                    st.routes[key] = list(script) if isinstance(script, list) else [script]
            if "mode" in body:
                st.mode = body["mode"]
            if "delay" in body:
                st.delay = float(body["delay"])
            answer = {"mode": st.mode, "delay": st.delay, "routes": sorted(st.routes)}
        self._send(200, json.dumps(answer).encode("utf-8"))

    def _next_script(self, method, path, body, query=""):
        st = self.state
        key = method + " " + path
        with st.lock:
            scripts = st.routes.get(key)
            if scripts:
                script = scripts[0] if len(scripts) == 1 else scripts.pop(0)
                return script, st.mode, st.delay
            mode, delay = st.mode, st.delay
        return builtin_answer(method, path, body, query), mode, delay

    def _handle(self, method):
        # The target as sent: the server collapses a leading "//" in
        # self.path, and urlsplit would read "//x" as a host name.
        target = self.raw_requestline.decode("latin-1").split()[1]
        path, _, query = target.partition("?")
        raw = self.read_body()
        if path == "/_control" and method == "POST":
            self._control(raw)
            return
        if path == "/_requests" and method == "GET":
            with self.state.lock:
                data = json.dumps(self.state.log).encode("utf-8")
            self._send(200, data)
            return
        text = raw.decode("utf-8", errors="replace")
        try:
            body = json.loads(text) if text else None
        except ValueError:
            body = None
        with self.state.lock:
            self.state.log.append({
                "method": method,
                "path": path,
                "query": query,
                "params": [list(p) for p in parse_qsl(query, keep_blank_values=True)],
                "headers": {name.lower(): value for name, value in self.headers.items()},
                "body": text,
            })
        script, mode, delay = self._next_script(method, path, body, query)
        wait = float(script.get("delay", 0) or 0) + delay
        if wait:
            time.sleep(wait)
        if mode == "down" or script.get("drop"):
            self.drop_connection()
            return
        if "body" in script:
            data = str(script["body"]).encode("utf-8")
        else:
            data = json.dumps(script.get("json")).encode("utf-8")
        self._send(int(script.get("status", 200)), data, script.get("headers"),
                   script.get("content_type", "application/json"))

    def do_GET(self):
        self._handle("GET")

    def do_POST(self):
        self._handle("POST")

    def do_PUT(self):
        self._handle("PUT")

    def do_DELETE(self):
        self._handle("DELETE")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    Handler.state = State()
    serve(Handler, args.port)
    return 0


if __name__ == "__main__":
    sys.exit(main())
