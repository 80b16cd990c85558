#!/usr/bin/env python3
"""A scripted stand-in for model providers (and for any other HTTP peer the
proxy talks to), for tests.

Listens on 127.0.0.1 (port 0 by default) and prints the bound port on the
first line of standard output. Every path is scripted at run time through
the control routes; what arrives is recorded so that tests can inspect it.

Control routes (never scripted, never recorded):

  POST /_script    {"path": "/v1/chat/completions", "method": "POST",
                    "responses": [response, ...]}
                   Scripts one path (query ignored; "method" optional, any
                   method when absent). Responses are used in order; the
                   last one repeats. A response that has "times": n is used
                   n times before the next one. "path": "*" scripts every
                   path that has no script of its own.
  POST /_reset     forgets every script and every recorded request.
  GET  /_requests  {"requests": [record, ...]}; "?path=/x" keeps that path.

A response is an object; every member is optional:

  status          200
  reason          reason phrase (the standard one when absent)
  headers         [[name, value], ...] sent in this order (repeats allowed),
                  or an object {name: value}
  body            text (UTF-8), or body_b64, or body_json (any JSON value,
                  written compactly); the whole body is one write
  chunks          [text, ...] or chunks_b64: the body written piece by piece,
                  one write (and one HTTP chunk) per piece, exactly as given
  generate        {"kind": "openai_sse" | "responses_sse" | "ndjson" | "bytes",
                   "total_bytes": n, "piece": bytes per write (16384)}:
                  a large deterministic body made here, not sent through the
                  control route; the record carries its SHA-256
  framing         "chunked" (default with chunks/generate), "length"
                  (default with body) or "close" (no length; the end of the
                  body is the end of the connection)
  delay           seconds to wait before the status line
  chunk_delay     seconds to wait before each piece after the first
  drop_after      after this many pieces the connection is cut without
                  ending the body (a mid-stream failure)
  trailers        [[name, value], ...] sent after the last chunk (chunked
                  framing only)
  hang            "before_head" or "after_head" or "after_chunks": stop there
                  and wait (up to 600 s) until the peer closes the connection

  cache_pricing   "anthropic" | "openai" | "responses" | "gemini": the answer
                  is a whole answer of that protocol whose usage this fake
                  bills from the request as the provider's prompt cache
                  would (see PromptCache); the record gets "cache": {"write",
                  "read", "uncached" (bytes of the prompt in the provider's
                  cache order), "units" (what they cost, in uncached-byte
                  units), "prompt" (that text)}. Each pricing kind keeps its
                  own cache for the life of the fake.

A record: {"id", "method", "path", "query", "headers": [[name, value], ...],
"body" (text; null when not UTF-8), "body_b64", "received_at" (seconds),
"outcome": {"bytes_sent", "sha256" (of the body bytes written),
"completed" (the body was written to its end), "peer_closed" (the peer went
away before the end), "ended_at"}}.

Only the Python 3 standard library is used.
"""

import argparse
import base64
import hashlib
import json
import os
import select
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

HANG_LIMIT_S = 600.0


class Script:
    def __init__(self, responses):
        self.responses = list(responses) or [{}]
        self.index = 0
        self.used = 0

    def next(self):
        response = self.responses[min(self.index, len(self.responses) - 1)]
        self.used += 1
        times = response.get("times")
        if self.index < len(self.responses) - 1 and (times is None or self.used >= times):
            self.index += 1
            self.used = 0
        return response


class PromptCache:
    """A provider's prompt cache, by bytes of the prompt in its cache order.

    Anthropic ("anthropic"): the prompt is its tools, system blocks and
    message content blocks in that order; a block with "cache_control" is a
    breakpoint. A request reads the longest prefix that ends at a block
    boundary at or before its last breakpoint and that an earlier request
    wrote; it writes the prefixes up to each of its breakpoints, and pays
    for the bytes between what it read and its last breakpoint at the write
    price. Reads cost 0.1, writes 1.25, the rest 1 per byte.

    Automatic prefix caching ("openai", "responses", "gemini"): every prompt
    is kept; a request reads its longest common prefix with any earlier one,
    in steps of 64 bytes, at 0.1 (OpenAI) or 0.25 (Gemini) per byte; the rest
    costs 1 per byte. Nothing is charged for writing.
    """

    STEP = 64
    READ_PRICE = {"anthropic": 0.1, "openai": 0.1, "responses": 0.1, "gemini": 0.25}

    def __init__(self):
        self.lock = threading.Lock()
        self.written = {}   # kind -> set of prefix digests (Anthropic)
        self.prompts = {}   # kind -> list of earlier prompts (automatic)

    @staticmethod
    def _plain(value):
        if isinstance(value, dict):
            return {k: PromptCache._plain(v) for k, v in value.items() if k != "cache_control"}
        if isinstance(value, list):
            return [PromptCache._plain(v) for v in value]
        return value

    @staticmethod
    def _text(value):
        if isinstance(value, str):
            return value
        return json.dumps(PromptCache._plain(value), ensure_ascii=False, sort_keys=True)

    @staticmethod
    def anthropic_blocks(body):
        """[(text, breakpoint)] in the cache order."""
        out = []
        for tool in body.get("tools") or []:
            out.append((PromptCache._text(tool), isinstance(tool, dict) and "cache_control" in tool))
        system = body.get("system")
        if isinstance(system, str):
            out.append(("system:" + system, False))
        elif isinstance(system, list):
            for block in system:
                text = block.get("text", "") if isinstance(block, dict) else PromptCache._text(block)
                out.append(("system:" + text, isinstance(block, dict) and "cache_control" in block))
        for message in body.get("messages") or []:
            role = message.get("role", "")
            content = message.get("content")
            if isinstance(content, str):
                out.append((role + ":" + content, False))
                continue
            for block in content or []:
                if isinstance(block, dict) and block.get("type") == "text":
                    text = block.get("text", "")
                else:
                    text = PromptCache._text(block)
                out.append((role + ":" + text, isinstance(block, dict) and "cache_control" in block))
        return out

    @staticmethod
    def automatic_prompt(kind, body):
        pieces = []
        if kind == "openai":
            for tool in body.get("tools") or []:
                pieces.append(PromptCache._text(tool))
            for message in body.get("messages") or []:
                content = message.get("content")
                pieces.append(message.get("role", "") + ":" + (content if isinstance(content, str) else
                                                                PromptCache._text(content)))
                if message.get("tool_calls"):
                    pieces.append(PromptCache._text(message["tool_calls"]))
        elif kind == "responses":
            for tool in body.get("tools") or []:
                pieces.append(PromptCache._text(tool))
            instructions = body.get("instructions")
            if isinstance(instructions, str):
                pieces.append("instructions:" + instructions)
            items = body.get("input")
            if isinstance(items, str):
                items = [{"role": "user", "content": items}]
            for item in items or []:
                content = item.get("content") if isinstance(item, dict) else None
                if isinstance(content, list):
                    for part in content:
                        text = part.get("text") if isinstance(part, dict) else None
                        pieces.append(item.get("role", "") + ":" + (text if isinstance(text, str) else
                                                                    PromptCache._text(part)))
                elif isinstance(content, str):
                    pieces.append(item.get("role", "") + ":" + content)
                else:
                    pieces.append(PromptCache._text(item))
        else:
            system = body.get("systemInstruction")
            if isinstance(system, dict):
                for part in system.get("parts") or []:
                    pieces.append("system:" + (part.get("text", "") if isinstance(part, dict) else ""))
            for tool in body.get("tools") or []:
                pieces.append(PromptCache._text(tool))
            for entry in body.get("contents") or []:
                for part in entry.get("parts") or []:
                    text = part.get("text") if isinstance(part, dict) else None
                    pieces.append(entry.get("role", "") + ":" + (text if isinstance(text, str) else
                                                                 PromptCache._text(part)))
        return "\n".join(pieces)

    def bill(self, kind, body):
        with self.lock:
            if kind == "anthropic":
                return self._bill_anthropic(body)
            return self._bill_automatic(kind, body)

    def _bill_anthropic(self, body):
        blocks = self.anthropic_blocks(body)
        written = self.written.setdefault("anthropic", set())
        digest = hashlib.sha256()
        ends, keys, marks = [], [], []
        size = 0
        for text, mark in blocks:
            data = text.encode("utf-8") + b"\n"
            digest.update(data)
            size += len(data)
            ends.append(size)
            keys.append(digest.copy().hexdigest())
            marks.append(mark)
        last = max((i for i, m in enumerate(marks) if m), default=-1)
        read = 0
        for i in range(last, -1, -1):
            if keys[i] in written:
                read = ends[i]
                break
        cached_end = ends[last] if last >= 0 else 0
        write = max(0, cached_end - read)
        for i, m in enumerate(marks):
            if m:
                written.add(keys[i])
        uncached = size - max(read, cached_end)
        prompt = "\n".join(t for t, _ in blocks) + ("\n" if blocks else "")
        return {"write": write, "read": read, "uncached": uncached,
                "units": 1.25 * write + 0.1 * read + uncached, "prompt": prompt}

    def _bill_automatic(self, kind, body):
        prompt = self.automatic_prompt(kind, body)
        data = prompt.encode("utf-8")
        earlier = self.prompts.setdefault(kind, [])
        best = 0
        for other in earlier:
            n = len(os.path.commonprefix([data, other]))
            best = max(best, n)
        read = best - best % self.STEP
        earlier.append(data)
        uncached = len(data) - read
        return {"write": 0, "read": read, "uncached": uncached,
                "units": self.READ_PRICE[kind] * read + uncached, "prompt": prompt}


def priced_answer(kind, bill):
    """A whole answer of the protocol, its usage in tokens (4 bytes each)."""
    tokens = lambda n: n // 4
    if kind == "anthropic":
        body = {"id": "msg_cache", "type": "message", "role": "assistant",
                "content": [{"type": "text", "text": "ok"}],
                "usage": {"input_tokens": tokens(bill["uncached"]),
                          "cache_creation_input_tokens": tokens(bill["write"]),
                          "cache_read_input_tokens": tokens(bill["read"]), "output_tokens": 2}}
    elif kind == "openai":
        total = bill["read"] + bill["uncached"]
        body = {"id": "chatcmpl-cache", "object": "chat.completion",
                "choices": [{"index": 0, "message": {"role": "assistant", "content": "ok"}, "finish_reason": "stop"}],
                "usage": {"prompt_tokens": tokens(total), "completion_tokens": 2,
                          "prompt_tokens_details": {"cached_tokens": tokens(bill["read"])}}}
    elif kind == "responses":
        total = bill["read"] + bill["uncached"]
        body = {"id": "resp_cache", "object": "response", "status": "completed",
                "output": [{"type": "message", "role": "assistant",
                            "content": [{"type": "output_text", "text": "ok"}]}],
                "usage": {"input_tokens": tokens(total), "output_tokens": 2,
                          "input_tokens_details": {"cached_tokens": tokens(bill["read"])}}}
    else:
        total = bill["read"] + bill["uncached"]
        body = {"candidates": [{"content": {"role": "model", "parts": [{"text": "ok"}]}, "finishReason": "STOP"}],
                "usageMetadata": {"promptTokenCount": tokens(total), "candidatesTokenCount": 2,
                                  "cachedContentTokenCount": tokens(bill["read"])}}
    return {"body_json": body, "headers": [["Content-Type", "application/json"]]}


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.scripts = {}
        self.records = []
        self.generated = {}
        self.prompt_cache = PromptCache()

    def script_for(self, method, path):
        with self.lock:
            for key in ((method, path), (None, path), (method, "*"), (None, "*")):
                script = self.scripts.get(key)
                if script is not None:
                    return script.next()
        return None

    def generated_body(self, spec):
        key = json.dumps(spec, sort_keys=True)
        with self.lock:
            cached = self.generated.get(key)
        if cached is None:
            data = generate(spec)
            cached = (data, hashlib.sha256(data).hexdigest())
            with self.lock:
                self.generated[key] = cached
        return cached


def filler(n, salt):
    """n printable bytes, deterministic, without line breaks."""
    pattern = ("%08d-abcdefghijklmnopqrstuvwxyz0123456789-" % salt).encode("ascii")
    out = (pattern * (n // len(pattern) + 1))[:n]
    return out


def generate(spec):
    kind = spec.get("kind", "bytes")
    total = int(spec.get("total_bytes", 1 << 20))
    parts = []
    size = 0
    i = 0
    if kind == "bytes":
        return bytes((j * 131 + 7) % 251 for j in range(256)) * (total // 256) + bytes(
            (j * 131 + 7) % 251 for j in range(total % 256))
    tail = {
        "openai_sse": b'data: {"id":"gen","object":"chat.completion.chunk","choices":[{"index":0,'
                      b'"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":11,'
                      b'"completion_tokens":7}}\n\ndata: [DONE]\n\n',
        "responses_sse": b'event: response.completed\ndata: {"type":"response.completed","response":'
                         b'{"usage":{"input_tokens":11,"output_tokens":7}}}\n\n',
        "ndjson": b'{"message":{"role":"assistant","content":""},"done":true,'
                  b'"prompt_eval_count":11,"eval_count":7}\n',
    }[kind]
    while size < total - len(tail):
        if kind == "openai_sse":
            if i % 16 == 0:
                event = (b'data: {"id":"gen","object":"chat.completion.chunk","choices":[{"index":0,'
                         b'"delta":{"content":"word%d "}}]}\n\n' % i)
            else:
                # Comment events carry the bulk: a relay must pass them on
                # while its token counting has little to do.
                event = b": " + filler(4000, i) + b"\n\n"
        elif kind == "responses_sse":
            event = (b'event: response.output_text.delta\ndata: {"type":"response.output_text.delta",'
                     b'"delta":"word%d ","pad":"' % i + filler(3000, i) + b'"}\n\n')
        else:
            event = b'{"message":{"role":"assistant","content":"word%d "},"pad":"' % i + filler(3000, i) + b'"}\n'
        parts.append(event)
        size += len(event)
        i += 1
    parts.append(tail)
    return b"".join(parts)


def decode_pieces(response):
    if "chunks_b64" in response:
        return [base64.b64decode(c) for c in response["chunks_b64"]]
    if "chunks" in response:
        return [c.encode("utf-8") for c in response["chunks"]]
    return None


def single_body(response):
    if "body_b64" in response:
        return base64.b64decode(response["body_b64"])
    if "body_json" in response:
        return json.dumps(response["body_json"], separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    body = response.get("body", "")
    return body.encode("utf-8") if isinstance(body, str) else bytes(body)


def peer_closed(sock, timeout):
    """Waits up to `timeout` seconds; True when the peer has closed."""
    readable, _, _ = select.select([sock], [], [], timeout)
    if not readable:
        return False
    try:
        data = sock.recv(65536, socket.MSG_PEEK)
    except OSError:
        return True
    return data == b""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-provider"
    sys_version = ""

    def log_message(self, fmt, *args):
        pass

    def _read_body(self):
        length = self.headers.get("Content-Length")
        if length is not None:
            return self.rfile.read(int(length))
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            data = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        return b""

    def _control(self, method, url, body):
        state = self.server.state
        if method == "POST" and url.path == "/_script":
            spec = json.loads(body or b"{}")
            responses = spec.get("responses")
            if responses is None:
                responses = [spec.get("response", {})]
            with state.lock:
                state.scripts[(spec.get("method"), spec["path"])] = Script(responses)
            return self._reply_json(200, {"ok": True})
        if method == "POST" and url.path == "/_reset":
            with state.lock:
                state.scripts.clear()
                state.records.clear()
                state.prompt_cache = PromptCache()
            return self._reply_json(200, {"ok": True})
        if method == "GET" and url.path == "/_requests":
            wanted = parse_qs(url.query).get("path", [None])[0]
            with state.lock:
                records = [r for r in state.records if wanted is None or r["path"] == wanted]
                text = json.dumps({"requests": records})
            return self._reply_bytes(200, text.encode("utf-8"), "application/json")
        return self._reply_json(404, {"error": "unknown control route"})

    def _reply_json(self, status, value):
        return self._reply_bytes(status, json.dumps(value).encode("utf-8"), "application/json")

    def _reply_bytes(self, status, data, content_type):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()

    def _handle(self):
        url = urlsplit(self.path)
        body = self._read_body()
        if url.path.startswith("/_"):
            return self._control(self.command, url, body)
        state = self.server.state
        try:
            text = body.decode("utf-8")
        except UnicodeDecodeError:
            text = None
        outcome = {"bytes_sent": 0, "sha256": None, "completed": False, "peer_closed": False, "ended_at": None}
        record = {
            "method": self.command,
            "path": url.path,
            "query": url.query,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": text,
            "body_b64": base64.b64encode(body).decode("ascii"),
            "received_at": time.time(),
            "outcome": outcome,
        }
        with state.lock:
            record["id"] = len(state.records)
            state.records.append(record)
        response = state.script_for(self.command, url.path)
        if response is None:
            response = {"status": 404, "body_json": {"error": {"message": "not scripted: " + url.path}},
                        "headers": [["Content-Type", "application/json"]]}
        elif response.get("cache_pricing"):
            kind = response["cache_pricing"]
            try:
                request_body = json.loads(text or "{}")
            except ValueError:
                request_body = {}
            bill = state.prompt_cache.bill(kind, request_body if isinstance(request_body, dict) else {})
            record["cache"] = bill
            response = priced_answer(kind, bill)
        try:
            self._serve(response, outcome)
        except (BrokenPipeError, ConnectionResetError, ConnectionAbortedError):
            outcome["peer_closed"] = True
            self.close_connection = True
        outcome["ended_at"] = time.time()

    def _hang(self, outcome):
        deadline = time.time() + HANG_LIMIT_S
        while time.time() < deadline:
            if peer_closed(self.connection, 0.05):
                outcome["peer_closed"] = True
                break
        self.close_connection = True

    def _serve(self, response, outcome):
        if response.get("delay"):
            time.sleep(float(response["delay"]))
        hang = response.get("hang")
        if hang == "before_head":
            return self._hang(outcome)
        pieces = decode_pieces(response)
        digest = None
        if "generate" in response:
            data, digest = self.server.state.generated_body(response["generate"])
            step = int(response["generate"].get("piece", 16384))
            pieces = [memoryview(data)[i:i + step] for i in range(0, len(data), step)]
        framing = response.get("framing")
        if pieces is None:
            pieces = [single_body(response)]
            framing = framing or "length"
        framing = framing or "chunked"

        self.send_response(int(response.get("status", 200)), response.get("reason"))
        headers = response.get("headers", [])
        for name, value in headers.items() if isinstance(headers, dict) else headers:
            self.send_header(name, value)
        if framing == "length":
            self.send_header("Content-Length", str(sum(len(p) for p in pieces)))
        elif framing == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.flush()
        if hang == "after_head":
            return self._hang(outcome)

        hasher = hashlib.sha256() if digest is None else None
        drop_after = response.get("drop_after")
        chunk_delay = float(response.get("chunk_delay", 0) or 0)
        for n, piece in enumerate(pieces):
            if drop_after is not None and n >= int(drop_after):
                self.wfile.flush()
                self.connection.shutdown(socket.SHUT_RDWR)
                self.close_connection = True
                return
            if n and chunk_delay:
                time.sleep(chunk_delay)
            if framing == "chunked":
                if len(piece) == 0:
                    continue
                # One write per piece keeps the piece one HTTP chunk on the wire.
                self.wfile.write(b"%x\r\n" % len(piece) + bytes(piece) + b"\r\n")
            else:
                self.wfile.write(piece)
            self.wfile.flush()
            outcome["bytes_sent"] += len(piece)
            if hasher is not None:
                hasher.update(piece)
        if hang == "after_chunks":
            return self._hang(outcome)
        if framing == "chunked":
            trailers = "".join("%s: %s\r\n" % (n, v) for n, v in response.get("trailers", []))
            self.wfile.write(b"0\r\n" + trailers.encode("utf-8") + b"\r\n")
            self.wfile.flush()
        outcome["completed"] = True
        outcome["sha256"] = digest if hasher is None else hasher.hexdigest()

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _handle


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 1024
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    server.state = State()
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
