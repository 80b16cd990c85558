#!/usr/bin/env python3
"""A stand-in for the local Ollama server, for tests.

Listens on 127.0.0.1 (port 0 by default) and prints the bound port on the
first line of standard output. Routes:

  POST /api/embed     {"model": ..., "input": [texts] or text}
                      -> {"model": ..., "embeddings": [[768 floats], ...]}
                      Vectors are deterministic (derived from the SHA-256 of
                      the text) and of unit length, so equal texts give equal
                      vectors and cosine distances are stable across runs.
                      With --embedding words a text's vector is instead the
                      normalised sum of its lower-case words' hashed
                      features (eight signed positions each), so that texts
                      sharing words are near.
                      A text containing "[[dim=N]]" gets a vector of N values;
                      a request with a text containing "[[fail]]" is
                      answered 500.
  POST /api/generate, POST /api/chat
                      scripted generations: {"response"/"message": --reply}
  GET  /api/tags      {"models": [{"name": --model}, ...]}
  GET  /api/ps        resident models: {"models": [{"name": m, "model": m}]}
                      for each --model, unless scripted (see "ps" below)
  POST /_control      JSON {"mode": ..., "delay": seconds, "reply": text}
                      changes the behaviour at run time; answers the state.
                      For /api/tags also: "models" (list of names),
                      "tags_status" (status code), "tags_body" (text) or
                      "tags_body_hex" (raw bytes) in place of the list, and
                      "tags_headers" (extra headers, e.g. a Location);
                      "tags_reset": true restores the plain list answer.
                      For /api/ps: "ps" (the "models" value as given, any
                      JSON: objects with only "name" or only "model",
                      non-object elements), "ps_body" (raw text in place of
                      the whole answer), "ps_reset": true (back to --model).
                      Per route: "route_modes" {path: mode} overrides the
                      mode for that path ("" or null removes the override),
                      "route_status" {path: status} answers that status with
                      a JSON error body. "generate_script": [replies] are
                      used by /api/generate one per request, in order, before
                      falling back to "reply": a text is the "response"; an
                      object {"raw": text, "status": n} is sent as the body
                      as it stands; {"omit": true} leaves "response" out.
                      "trickle_interval": seconds between bytes in trickle
                      mode (default 0.2). "log_reset": true empties the log.
  POST /api/pull      {"name": model} -> NDJSON progress: "pulling manifest",
                      four "downloading" lines of one part ("pull_total"
                      bytes, default 10 MiB) and "success"; the model then
                      joins the /api/tags list. With "pull_error" set (a
                      text; null clears it) the stream ends with {"error"}
                      after the manifest line instead.
                      /api/chat also takes "chat_done": false (the answer
                      says it is not done); a blank "reply" gives blank
                      content; route_modes error500/hang apply as elsewhere.
  GET  /_stats        {"requests": n, "embed_requests": n, "inputs": [...],
                       "mode": ..., "generations_at_once": n,
                       "connections": n}: "generations_at_once" is the most
                      /api/generate and /api/chat requests that were being
                      answered at the same time; "connections" counts the
                      connections accepted so far (the control routes' too)
  GET  /_log          {"requests": [{"method", "path", "body"}, ...]}: every
                      request to the model routes, the body as raw text

Modes (--mode or /_control):
  ok          normal answers
  wrong_dim   every embedding has 512 values
  short       one embedding fewer than the texts sent
  error500    status 500 with a text body
  down        the connection is closed without an answer
  not_json    status 200 with a body that is not JSON
  hang        the request is read, then nothing is sent until the client
              goes away
  trickle     the normal answer, sent one byte at a time (see
              "trickle_interval"), so that no single read waits long

--strict-models makes the server hold exactly the --model names (and what
is pulled later), as a real one does: /api/embed, /api/generate and
/api/chat answer 404 {"error": "model \"X\" not found, try pulling it
first"} for any other model (names compared trimmed, lower-cased, without
a trailing ":latest"); a model starts cold (not in memory) unless named by
--loaded; a request to a held model loads it, and its "keep_alive" of 0 (or
"0", "0s") unloads it after the answer; /api/ps lists only the loaded
models. /_control takes "unload": true (every model leaves memory, as when
the server's keep-alive runs out) or a list of names, and "load": [names].
/_stats then also gives "loaded" (names) and "loads" (how many times a
model was brought into memory).

--delay makes every model route wait that many seconds before answering.
Only the Python 3 standard library is used.
"""

import argparse
import hashlib
import json
import math
import re
import select
import socket
import struct
import sys
import threading
import time

from fake_http import QuietHandler, serve

MODES = ("ok", "wrong_dim", "short", "error500", "down", "not_json", "hang", "trickle")
HANG_LIMIT_S = 120.0


def vector_for(text, dim=768):
    """Deterministic unit vector of `dim` values for `text`."""
    values = []
    counter = 0
    seed = text.encode("utf-8")
    while len(values) < dim:
        block = hashlib.sha256(seed + struct.pack("<I", counter)).digest()
        for i in range(0, len(block), 4):
            (n,) = struct.unpack("<I", block[i:i + 4])
            values.append(n / 4294967295.0 * 2.0 - 1.0)
        counter += 1
    values = values[:dim]
    norm = math.sqrt(sum(v * v for v in values)) or 1.0
    return [round(v / norm, 7) for v in values]


_WORD = re.compile(r"[a-z0-9]+")
_FEATURES = {}


def word_features(word, dim):
    """Eight (position, sign) pairs of a word, from its SHA-256."""
    key = (word, dim)
    if key not in _FEATURES:
        h = hashlib.sha256(word.encode("utf-8")).digest()
        _FEATURES[key] = [(int.from_bytes(h[2 * k:2 * k + 2], "little") % dim, 1.0 if h[16 + k] & 1 else -1.0)
                          for k in range(8)]
    return _FEATURES[key]


def word_vector_for(text, dim=768):
    """Unit vector of `dim` values: the hashed features of the text's words."""
    values = [0.0] * dim
    for word in _WORD.findall(text.lower()):
        for position, sign in word_features(word, dim):
            values[position] += sign
    norm = math.sqrt(sum(v * v for v in values))
    if not norm:
        return vector_for(text, dim)
    return [round(v / norm, 7) for v in values]


def requested_dim(text):
    marker = "[[dim="
    start = text.find(marker)
    if start < 0:
        return None
    end = text.find("]]", start)
    try:
        return int(text[start + len(marker):end])
    except ValueError:
        return None


def canonical(name):
    name = str(name or "").strip().lower()
    return name[:-len(":latest")] if name.endswith(":latest") else name


class State:
    def __init__(self, mode, delay, reply, models, embedding="text", strict=False, loaded=None):
        self.lock = threading.Lock()
        self.strict = strict
        self.loaded = [] if loaded is None else list(loaded)  # names as held
        self.loads = 0
        self.embedding = embedding
        self.mode = mode
        self.delay = delay
        self.reply = reply
        self.models = models
        self.requests = 0
        self.embed_requests = 0
        self.inputs = []
        self.tags_requests = 0
        self.tags_answer = None  # (status, body bytes or None, headers) when scripted
        self.ps_models = None  # the scripted "models" value of /api/ps
        self.ps_body = None  # raw text answered by /api/ps
        self.route_modes = {}
        self.route_status = {}
        self.generate_script = []
        self.trickle_interval = 0.2
        self.log = []
        self.pull_error = None  # text: the pull stream ends with this error
        self.pull_total = 10 * 1024 * 1024
        self.chat_done = True
        self.generating = 0
        self.generations_at_once = 0
        self.connections = 0

    def snapshot(self):
        with self.lock:
            return {
                "mode": self.mode,
                "delay": self.delay,
                "requests": self.requests,
                "embed_requests": self.embed_requests,
                "inputs": list(self.inputs),
                "tags_requests": self.tags_requests,
                "generations_at_once": self.generations_at_once,
                "connections": self.connections,
                "loaded": list(self.loaded),
                "loads": self.loads,
            }

    def held(self, name):
        """The held model of that name, or None (lock held by the caller)."""
        for m in self.models:
            if canonical(m) == canonical(name):
                return m
        return None

    def use(self, name, keep_alive):
        """A request to `name`: loads it; keep_alive 0 unloads it at once
        after the answer (lock held by the caller)."""
        held = self.held(name)
        if held is None:
            return
        if str(keep_alive).strip() in ("0", "0s", "0m"):
            self.loaded = [m for m in self.loaded if canonical(m) != canonical(held)]
            return
        if not any(canonical(m) == canonical(held) for m in self.loaded):
            self.loaded.append(held)
            self.loads += 1


class Handler(QuietHandler):
    state = None  # set in main

    # As the real server does (Go sets TCP_NODELAY): on a kept-alive
    # connection a body written after its head would otherwise wait for the
    # client's delayed acknowledgement.
    disable_nagle_algorithm = True

    def setup(self):
        super().setup()
        with self.state.lock:
            self.state.connections += 1

    trickle = False  # set per request by the prelude

    def _send(self, status, payload, content_type="application/json"):
        data = payload if isinstance(payload, bytes) else json.dumps(payload).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if not self.trickle:
            self.wfile.write(data)
            return
        self.wfile.flush()
        interval = self.state.trickle_interval
        try:
            for i in range(len(data)):
                self.wfile.write(data[i:i + 1])
                self.wfile.flush()
                time.sleep(interval)
        except OSError:
            self.close_connection = True

    def _record(self, raw):
        with self.state.lock:
            self.state.log.append({"method": self.command, "path": self.path,
                                   "body": raw.decode("utf-8", "replace")})

    def _hang(self):
        """Sends nothing until the client closes its side (or a long limit)."""
        self.close_connection = True
        end = time.monotonic() + HANG_LIMIT_S
        sock = self.connection
        while time.monotonic() < end:
            ready, _, _ = select.select([sock], [], [], 0.05)
            if ready:
                try:
                    if not sock.recv(1, socket.MSG_PEEK):
                        return
                except OSError:
                    return
                time.sleep(0.05)

    def _model_route_prelude(self):
        """Counts the request and applies delay/down/error/hang modes and
        scripted statuses. Returns True when the caller should still answer
        normally."""
        st = self.state
        with st.lock:
            st.requests += 1
            mode, delay = st.route_modes.get(self.path, st.mode), st.delay
            status = st.route_status.get(self.path)
        if delay:
            time.sleep(delay)
        if mode == "down":
            self.drop_connection()
            return False
        if mode == "hang":
            self._hang()
            return False
        self.trickle = mode == "trickle"
        if mode == "error500":
            self._send(500, b"model runner has unexpectedly stopped", "text/plain")
            return False
        if mode == "not_json":
            self._send(200, b"<html>not json</html>", "text/html")
            return False
        if status is not None:
            self._send(status, {"error": "scripted status %d" % status})
            return False
        return True

    def _pull(self, name):
        st = self.state
        with st.lock:
            error, total = st.pull_error, st.pull_total
        lines = [{"status": "pulling manifest"}]
        if error:
            lines.append({"error": str(error)})
        else:
            digest = "sha256:" + hashlib.sha256(str(name).encode("utf-8")).hexdigest()
            for part in range(1, 5):
                lines.append({"status": "downloading", "digest": digest, "total": total,
                              "completed": total * part // 4})
            lines += [{"status": "verifying sha256 digest"}, {"status": "writing manifest"},
                      {"status": "success"}]
            with st.lock:
                if name and name not in st.models:
                    st.models.append(str(name))
        data = b"".join(json.dumps(line).encode("utf-8") + b"\n" for line in lines)
        self.send_response(200)
        self.send_header("Content-Type", "application/x-ndjson")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _refused(self, body):
        """Under --strict-models: answers 404 for a model not held and
        returns True; otherwise notes the use of the model."""
        st = self.state
        if not st.strict or not isinstance(body, dict):
            return False
        name = body.get("model")
        with st.lock:
            if st.held(name) is None:
                refused = True
            else:
                refused = False
                st.use(name, body.get("keep_alive"))
        if refused:
            self._send(404, {"error": 'model "%s" not found, try pulling it first' % name})
        return refused

    def do_GET(self):
        if self.path == "/_stats":
            self._send(200, self.state.snapshot())
        elif self.path == "/_log":
            with self.state.lock:
                entries = list(self.state.log)
            self._send(200, {"requests": entries})
        elif self.path == "/api/ps":
            self._record(b"")
            if not self._model_route_prelude():
                return
            st = self.state
            with st.lock:
                scripted, raw = st.ps_models, st.ps_body
                models = list(st.loaded) if st.strict else list(st.models)
            if raw is not None:
                self._send(200, raw.encode("utf-8"))
            elif scripted is not None:
                self._send(200, {"models": scripted})
            else:
                self._send(200, {"models": [{"name": m, "model": m} for m in models]})
        elif self.path == "/api/tags":
            st = self.state
            with st.lock:
                st.tags_requests += 1
                models, scripted = list(st.models), st.tags_answer
            if scripted is None:
                self._send(200, {"models": [{"name": m} for m in models]})
                return
            status, body, headers = scripted
            if body is None:
                body = json.dumps({"models": [{"name": m} for m in models]}).encode("utf-8")
            self.send_response(status)
            for name, value in headers.items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        else:
            self._send(404, {"error": "not found"})

    def do_POST(self):
        raw = self.read_body()
        try:
            body = json.loads(raw.decode("utf-8")) if raw else {}
        except ValueError:
            body = None
        if self.path != "/_control":
            self._record(raw)
        if self.path == "/_control":
            st = self.state
            with st.lock:
                if isinstance(body, dict):
                    if body.get("mode") in MODES:
                        st.mode = body["mode"]
                    if "delay" in body:
                        st.delay = float(body["delay"])
                    if "reply" in body:
                        st.reply = str(body["reply"])
                    if "models" in body:
                        st.models = [str(m) for m in body["models"]]
                    if body.get("tags_reset"):
                        st.tags_answer = None
                    if "ps" in body:
                        st.ps_models = body["ps"]
                    if "ps_body" in body:
                        st.ps_body = None if body["ps_body"] is None else str(body["ps_body"])
                    if body.get("ps_reset"):
                        st.ps_models, st.ps_body = None, None
                    for path, mode in dict(body.get("route_modes", {})).items():
                        if mode in MODES:
                            st.route_modes[path] = mode
                        else:
                            st.route_modes.pop(path, None)
                    for path, status in dict(body.get("route_status", {})).items():
                        if status is None:
                            st.route_status.pop(path, None)
                        else:
                            st.route_status[path] = int(status)
                    if "generate_script" in body:
                        st.generate_script = list(body["generate_script"])
                    if "pull_error" in body:
                        st.pull_error = body["pull_error"]
                    if "pull_total" in body:
                        st.pull_total = int(body["pull_total"])
                    if "chat_done" in body:
                        st.chat_done = body["chat_done"]
                    if "trickle_interval" in body:
                        st.trickle_interval = float(body["trickle_interval"])
                    if body.get("log_reset"):
                        st.log = []
                    unload = body.get("unload")
                    if unload is True:
                        st.loaded = []
                    elif isinstance(unload, list):
                        gone = {canonical(n) for n in unload}
                        st.loaded = [m for m in st.loaded if canonical(m) not in gone]
                    for name in body.get("load", []) or []:
                        st.use(name, None)
                    if any(k in body for k in ("tags_status", "tags_body", "tags_body_hex", "tags_headers")):
                        raw = None
                        if "tags_body_hex" in body:
                            raw = bytes.fromhex(body["tags_body_hex"])
                        elif "tags_body" in body:
                            raw = str(body["tags_body"]).encode("utf-8")
                        st.tags_answer = (int(body.get("tags_status", 200)), raw,
                                          dict(body.get("tags_headers", {})))
            self._send(200, self.state.snapshot())
            return
        if self.path == "/api/embed":
            if body is None or not isinstance(body, dict):
                self._send(400, {"error": "invalid JSON"})
                return
            texts = body.get("input")
            if isinstance(texts, str):
                texts = [texts]
            if not isinstance(texts, list):
                self._send(400, {"error": "input must be a list"})
                return
            with self.state.lock:
                self.state.embed_requests += 1
                self.state.inputs.extend(texts)
                mode = self.state.mode
            if not self._model_route_prelude():
                return
            if self._refused(body):
                return
            if any(isinstance(t, str) and "[[fail]]" in t for t in texts):
                self._send(500, {"error": "scripted failure"})
                return
            vectors = []
            for text in texts:
                dim = 512 if mode == "wrong_dim" else (requested_dim(text) or 768)
                embed = word_vector_for if self.state.embedding == "words" else vector_for
                vectors.append(embed(text, dim))
            if mode == "short" and vectors:
                vectors = vectors[:-1]
            self._send(200, {"model": body.get("model"), "embeddings": vectors})
            return
        if self.path == "/api/pull":
            if not self._model_route_prelude():
                return
            self._pull((body or {}).get("name") if isinstance(body, dict) else None)
            return
        if self.path in ("/api/generate", "/api/chat"):
            st = self.state
            with st.lock:
                st.generating += 1
                st.generations_at_once = max(st.generations_at_once, st.generating)
            try:
                self._generate(body)
            finally:
                with st.lock:
                    st.generating -= 1
            return
        self._send(404, {"error": "not found"})

    def _generate(self, body):
        if not self._model_route_prelude():
            return
        if self._refused(body):
            return
        with self.state.lock:
            scripted = self.state.generate_script
            reply = scripted.pop(0) if (scripted and self.path == "/api/generate") else self.state.reply
        if isinstance(reply, dict):
            if "raw" in reply:
                self._send(int(reply.get("status", 200)), str(reply["raw"]).encode("utf-8"))
            else:
                self._send(200, {"model": (body or {}).get("model"), "done": True})
            return
        if self.path == "/api/generate":
            self._send(200, {"model": (body or {}).get("model"), "response": reply, "done": True})
        else:
            with self.state.lock:
                done = self.state.chat_done
            self._send(200, {"model": (body or {}).get("model"),
                             "message": {"role": "assistant", "content": reply}, "done": done})


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--mode", choices=MODES, default="ok")
    parser.add_argument("--delay", type=float, default=0.0)
    parser.add_argument("--reply", default="ok")
    parser.add_argument("--model", action="append", default=None)
    parser.add_argument("--embedding", choices=("text", "words"), default="text")
    parser.add_argument("--strict-models", action="store_true")
    parser.add_argument("--loaded", action="append", default=[])
    args = parser.parse_args()
    Handler.state = State(args.mode, args.delay, args.reply, args.model or ["nomic-embed-text:latest"], args.embedding,
                          strict=args.strict_models, loaded=args.loaded)
    serve(Handler, args.port)


if __name__ == "__main__":
    sys.exit(main())
