#!/usr/bin/env python3
"""A stand-in for the evidence service, for tests.

Usage: fake_evidence_service.py --cert CERT --key KEY --log FILE
       [--status N] [--body TEXT] [--delay-first SECONDS] [--location URL]

Listens with HTTPS on 127.0.0.1, port 0, and prints the bound port on the
first line of standard output. Answers POST /v1/observations with the
scripted status and body (the first request waits --delay-first seconds
before answering; --location adds a Location header, for redirects). Each
observation is stored on receipt, keyed by its idempotency key: a repeat
gets the first receipt and stores nothing. Every request is appended to
--log as one JSON line {"path", "headers", "body", "stored"} where "stored"
is the number of distinct observations held after it.
"""
import argparse
import http.server
import json
import ssl
import threading
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--body", default=None)
    parser.add_argument("--delay-first", type=float, default=0.0)
    parser.add_argument("--location", default=None)
    args = parser.parse_args()

    lock = threading.Lock()
    stored = {}
    state = {"requests": 0}

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # The head and the body go out in two writes; with Nagle's algorithm
        # the body would wait for the client's delayed acknowledgement (40 ms).
        disable_nagle_algorithm = True

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length)
            with lock:
                state["requests"] += 1
                first = state["requests"] == 1
                key = None
                try:
                    key = json.loads(raw.decode("utf-8")).get("idempotency_key")
                except (ValueError, AttributeError):
                    pass
                if key is not None and key not in stored and self.path == "/v1/observations" \
                        and 200 <= args.status < 300:
                    stored[key] = json.dumps({"receipt_id": "rcpt-%d" % (len(stored) + 1), "key": key})
                body = stored.get(key) if args.body is None else args.body
                if body is None:
                    body = "{}"
                with open(args.log, "a", encoding="utf-8") as log:
                    log.write(json.dumps({"path": self.path, "headers": dict(self.headers.items()),
                                          "body": raw.decode("utf-8", "replace"), "stored": len(stored)}) + "\n")
            if first and args.delay_first:
                time.sleep(args.delay_first)
            data = body.encode("utf-8")
            self.send_response(args.status)
            if args.location:
                self.send_header("Location", args.location)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *unused):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
