#!/usr/bin/env python3
"""Fake decision service: HTTPS on 127.0.0.1 answering POST /v1/decisions
with answers signed by a test Ed25519 key, plus a plain-HTTP control port.

Usage: fake_decision_service.py CERT TLS_KEY SIGNING_KEY OTHER_KEY
(PEM files made by the test). Prints the control port on the first line.

Control (plain HTTP on the printed port):
  GET  /tls-port  -> {"port": N}, the HTTPS port of the service
  POST /script    -> sets how the following decisions are answered (below)
  GET  /log       -> {"requests": [...]}: every decision request as received
                     (headers, body, its digest, whether Python's own
                     canonical form of the parsed body is the same bytes,
                     the client's port)
  POST /clear     -> forgets the log

Script members: "mode" (default "sign"), "result" (the decision result),
"status", "body", "seconds", "size", "altered_result".
Modes: sign, wrong_key, alter_result, stale_request_id, expired, ahead6,
pad_to (answer padded with blanks to "size" bytes), nan (a NaN in the
result), raw ("status" and "body" as given), status (that status, empty
body), redirect (302 to the same URL), stall (wait "seconds" before the
answer), stall_body (send half of the answer, wait, then the rest).

The signature covers the canonical form made here with Python's json
(sorted keys, "," and ":", non-ASCII kept), signed by `openssl pkeyutl
-sign -rawin`; nothing is shared with the client under test. Every answer
carries "X-Fake-Elapsed-Us", the time the fake spent on it.
"""

import base64
import datetime
import hashlib
import json
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

from fake_http import LoopbackServer, QuietHandler

CERT, TLS_KEY, SIGNING_KEY, OTHER_KEY = sys.argv[1:5]

STATE = {"script": {"mode": "sign"}, "log": [], "last_request_id": None}
LOCK = threading.Lock()


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False,
                      allow_nan=False).encode("utf-8")


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def iso(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).isoformat().replace("+00:00", "Z")


def sign(data, key_file):
    with tempfile.NamedTemporaryFile() as f:
        f.write(data)
        f.flush()
        out = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key_file, "-in", f.name],
                             check=True, capture_output=True).stdout
    return b64url(out)


def answer_for(request, script, previous_request_id):
    mode = script.get("mode", "sign")
    now = time.time()
    issued, expires = now - 1, now + 60
    if mode == "expired":
        issued, expires = now - 120, now - 60
    elif mode == "ahead6":
        issued, expires = now + 6, now + 66
    request_id = request["request_id"]
    if mode == "stale_request_id" and previous_request_id:
        request_id = previous_request_id
    answer = {
        "contract_version": "quillmere/engine/v1",
        "request_id": request_id,
        "decision": {"operation": request["operation"], "result": script.get("result", {})},
        "decision_id": "dec-fake-0001",
        "engine_revision": "fake-engine/1",
        "input_digest": None,  # set by the caller
        "watermark": "wm1_" + "f" * 16 + "0123456789abcdef",
        "issued_at": iso(issued),
        "expires_at": iso(expires),
    }
    return answer


class Service(QuietHandler):
    def do_POST(self):
        started = time.perf_counter()
        body = self.read_body()
        try:
            parsed = json.loads(body.decode("utf-8"))
            recanonical = canonical(parsed) == body
        except ValueError:
            parsed, recanonical = None, False
        digest = b64url(hashlib.sha256(body).digest())
        with LOCK:
            STATE["log"].append({
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
                "digest": digest,
                "recanonical": recanonical,
                "client_port": self.client_address[1],
            })
            script = dict(STATE["script"])
            previous = STATE["last_request_id"]
            if isinstance(parsed, dict):
                STATE["last_request_id"] = parsed.get("request_id")
        mode = script.get("mode", "sign")

        if mode == "raw":
            return self.reply(script.get("status", 200), script.get("body", "").encode("utf-8"), started)
        if mode == "status":
            return self.reply(script["status"], b"", started)
        if mode == "redirect":
            self.send_response(302)
            self.send_header("Location", "https://localhost:%d/v1/decisions" % self.server.server_address[1])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if mode == "stall":
            time.sleep(script.get("seconds", 5))

        answer = answer_for(parsed, script, previous)
        answer["input_digest"] = digest
        key = OTHER_KEY if mode == "wrong_key" else SIGNING_KEY
        answer["signature"] = sign(canonical(answer), key)
        if mode == "alter_result":
            answer["decision"]["result"] = script["altered_result"]
        if mode == "nan":
            answer["decision"]["result"]["max_similarity"] = float("nan")
        text = json.dumps(answer, ensure_ascii=False).encode("utf-8")
        if mode == "pad_to":
            text = text + b" " * (script["size"] - len(text))
        if mode == "stall_body":
            return self.reply_in_two(text, script.get("seconds", 5))
        self.reply(200, text, started)

    def setup(self):
        super().setup()
        # Head and body leave in one write without waiting for an ACK, so
        # timings measure the client and not Nagle's algorithm.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def reply(self, status, body, started):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("X-Fake-Elapsed-Us", str(int((time.perf_counter() - started) * 1e6)))
        self._headers_buffer.append(b"\r\n")
        self._headers_buffer.append(body)
        try:
            self.flush_headers()
        except OSError:  # the client stopped reading (an oversized answer)
            self.close_connection = True

    def reply_in_two(self, body, seconds):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        half = len(body) // 2
        self.wfile.write(body[:half])
        self.wfile.flush()
        time.sleep(seconds)
        try:
            self.wfile.write(body[half:])
        except OSError:
            pass


class Control(QuietHandler):
    def do_GET(self):
        if self.path == "/tls-port":
            return self.send_json({"port": TLS_PORT})
        if self.path == "/log":
            with LOCK:
                return self.send_json({"requests": list(STATE["log"])})
        self.send_json({"error": "not found"}, 404)

    def do_POST(self):
        body = self.read_body()
        with LOCK:
            if self.path == "/script":
                STATE["script"] = json.loads(body.decode("utf-8"))
            elif self.path == "/clear":
                STATE["log"] = []
            else:
                return self.send_json({"error": "not found"}, 404)
        self.send_json({"ok": True})

    def send_json(self, value, status=200):
        data = json.dumps(value).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def main():
    global TLS_PORT
    service = LoopbackServer(("127.0.0.1", 0), Service)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERT, TLS_KEY)
    service.socket = context.wrap_socket(service.socket, server_side=True)
    TLS_PORT = service.server_address[1]
    threading.Thread(target=service.serve_forever, daemon=True).start()

    control = LoopbackServer(("127.0.0.1", 0), Control)
    print(control.server_address[1], flush=True)
    try:
        control.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
