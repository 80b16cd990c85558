#!/usr/bin/env python3
"""Scripted stand-in for the public model price list and the exchange-rate
service, on loopback.

Usage: fake_price_services.py ROUTES_FILE REQUEST_LOG

Listens on 127.0.0.1, port 0, and prints the port on the first line of
standard output. For every
request it re-reads ROUTES_FILE (so a test can change the answers between
requests), a JSON object keyed by request target (path and query):

    {"/api/v1/models": {"status": 200, "body": "...",
                        "headers": {"Location": "/elsewhere"}}}

"body" is text; "body_hex" may give raw bytes instead. A target without a
route answers 404. Each request is appended to REQUEST_LOG as one JSON line
{"method", "target", "headers"}. Runs until it is terminated.
"""
import json
import sys
import threading

from fake_http import QuietHandler, serve

ROUTES_FILE, REQUEST_LOG = sys.argv[1], sys.argv[2]
LOG_LOCK = threading.Lock()


class Handler(QuietHandler):
    def do_GET(self):
        with LOG_LOCK, open(REQUEST_LOG, "a", encoding="utf-8") as log:
            log.write(json.dumps({"method": "GET", "target": self.path,
                                  "headers": {k.lower(): v for k, v in self.headers.items()}}) + "\n")
        try:
            with open(ROUTES_FILE, encoding="utf-8") as f:
                routes = json.load(f)
        except (OSError, ValueError):
            routes = {}
        route = routes.get(self.path)
        if route is None:
            route = {"status": 404, "body": "not found"}
        if "body_hex" in route:
            body = bytes.fromhex(route["body_hex"])
        else:
            body = route.get("body", "").encode("utf-8")
        self.send_response(route.get("status", 200))
        for name, value in route.get("headers", {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    serve(Handler)


if __name__ == "__main__":
    main()
