#!/usr/bin/env python3
"""Fake payment provider (Stripe) on 127.0.0.1 for the savings reconciliation.

  POST /v1/customers/{customer}/balance_transactions
       form fields amount, currency, description; answers the scripted status
       with {"id": "txn_<n>", "object": "customer_balance_transaction", ...}
       (n counts the calls that answered 2xx, from 1), or with an error object.
       A repeated Idempotency-Key that was answered 2xx gets the same id again.
  POST /_control   JSON {"status": 200, "omit_id": false}: the next answers
  GET  /_log       {"calls": [{"method", "path", "headers", "form"}, ...]}

Usage: fake_stripe.py [--status N]. Prints the bound port on the first line.
"""
import argparse
import json
import threading
import urllib.parse

from fake_http import QuietHandler, serve

LOCK = threading.Lock()
STATE = {"status": 200, "omit_id": False, "calls": [], "issued": 0, "by_key": {}}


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
            self._send(404, {"error": {"message": "no such route"}})

    def do_POST(self):
        raw = self.read_body()
        if self.path == "/_control":
            with LOCK:
                STATE.update(json.loads(raw or b"{}"))
            self._send(200, {"ok": True})
            return
        parts = self.path.split("/")
        if len(parts) != 5 or parts[1:3] != ["v1", "customers"] or parts[4] != "balance_transactions":
            self._send(404, {"error": {"message": "no such route"}})
            return
        form = dict(urllib.parse.parse_qsl(raw.decode("utf-8"), keep_blank_values=True))
        key = self.headers.get("Idempotency-Key")
        with LOCK:
            STATE["calls"].append({"method": self.command, "path": self.path,
                                   "headers": {k.lower(): v for k, v in self.headers.items()},
                                   "form": form})
            status = STATE["status"]
            if not 200 <= status < 300:
                self._send(status, {"error": {"message": "scripted failure", "type": "api_error"}})
                return
            txn = STATE["by_key"].get(key)
            if txn is None:
                STATE["issued"] += 1
                txn = "txn_%d" % STATE["issued"]
                STATE["by_key"][key] = txn
            answer = {"object": "customer_balance_transaction", "amount": int(form.get("amount", 0)),
                      "currency": form.get("currency"), "customer": urllib.parse.unquote(parts[3])}
            if not STATE["omit_id"]:
                answer["id"] = txn
        self._send(status, answer)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--status", type=int, default=200)
    args = parser.parse_args()
    STATE["status"] = args.status
    serve(Handler)


if __name__ == "__main__":
    main()
