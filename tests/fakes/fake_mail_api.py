#!/usr/bin/env python3
"""Fake mail APIs on 127.0.0.1: SendGrid's and Resend's mail-send calls.

  POST /v3/mail/send   (SendGrid) answers the scripted status, 202 by default
  POST /emails         (Resend)   answers the scripted status with {"id": ...}
  POST /_control       JSON {"status": N}: the status of later answers
  GET  /_log           {"calls": [{"path", "headers", "json"}, ...]}

Prints the bound port on the first line.
"""
import json
import threading

from fake_http import QuietHandler, serve

LOCK = threading.Lock()
STATE = {"status": None, "calls": []}


class Handler(QuietHandler):
    def _send(self, status, payload):
        body = json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/_log":
            with LOCK:
                self._send(200, {"calls": STATE["calls"]})
        else:
            self._send(404, {"error": "no such route"})

    def do_POST(self):
        raw = self.read_body()
        if self.path == "/_control":
            with LOCK:
                STATE.update(json.loads(raw or b"{}"))
            self._send(200, {"ok": True})
            return
        if self.path not in ("/v3/mail/send", "/emails"):
            self._send(404, {"error": "no such route"})
            return
        with LOCK:
            STATE["calls"].append({"path": self.path,
                                   "headers": {k.lower(): v for k, v in self.headers.items()},
                                   "json": json.loads(raw.decode("utf-8"))})
            status = STATE["status"]
        if self.path == "/v3/mail/send":
            self._send(status or 202, {})
        else:
            self._send(status or 200, {"id": "email_%d" % len(STATE["calls"])})


if __name__ == "__main__":
    serve(Handler)
