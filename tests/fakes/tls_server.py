#!/usr/bin/env python3
"""HTTPS fake on 127.0.0.1: serves 'secure-ok' for every GET.

Usage: tls_server.py CERT KEY [--status N] [--silent] [--log FILE].
Prints the bound port on the first line. --status answers every GET with
that status (body 'secure-ok'); --silent reads the request and never
answers; --log appends one JSON line per request: {"path", "headers"}.
"""
import argparse
import http.server
import json
import ssl
import threading


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        opts = self.server.opts
        if opts.log:
            with open(opts.log, "a", encoding="utf-8") as f:
                f.write(json.dumps({"path": self.path, "headers": dict(self.headers.items())}) + "\n")
        if opts.silent:
            threading.Event().wait(30)
            return
        body = b"secure-ok"
        self.send_response(opts.status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("cert")
    parser.add_argument("key")
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--log", default=None)
    opts = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.opts = opts
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(opts.cert, opts.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
