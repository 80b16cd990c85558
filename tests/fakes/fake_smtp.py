#!/usr/bin/env python3
"""Fake SMTP server on 127.0.0.1 with STARTTLS and AUTH PLAIN/LOGIN.

Usage: fake_smtp.py --log FILE [--cert CERT --key KEY] [--no-starttls]
                    [--auth "PLAIN LOGIN"] [--user U --password P]
                    [--reject-data] [--port N]

Every line a client sends is recorded as it came (AUTH lines included),
with the messages delivered, in FILE (JSON, rewritten after each command):
{"lines": [...], "messages": [{"from", "to": [...], "data", "tls"}],
 "sessions": n}. STARTTLS is offered when a certificate is given and not
--no-starttls. Prints the bound port on the first line.
"""
import argparse
import base64
import json
import socketserver
import ssl
import threading

LOCK = threading.Lock()
LOG = {"lines": [], "messages": [], "sessions": 0}
ARGS = None


def save():
    with open(ARGS.log, "w") as f:
        json.dump(LOG, f)


class Handler(socketserver.StreamRequestHandler):
    def reply(self, text):
        self.wfile.write(text.encode() + b"\r\n")
        self.wfile.flush()

    def line(self):
        raw = self.rfile.readline()
        if not raw:
            raise EOFError
        text = raw.decode("utf-8", "replace").rstrip("\r\n")
        with LOCK:
            LOG["lines"].append(text)
            save()
        return text

    def check(self, user, password):
        ok = user == ARGS.user and password == ARGS.password
        self.reply("235 2.7.0 Authentication successful" if ok else "535 5.7.8 Authentication failed")

    def handle(self):
        with LOCK:
            LOG["sessions"] += 1
            save()
        tls = False
        mail_from, rcpt = None, []
        self.reply("220 fake.smtp ESMTP ready")
        try:
            while True:
                text = self.line()
                verb = text.split(" ", 1)[0].upper()
                if verb in ("EHLO", "HELO"):
                    caps = ["fake.smtp"]
                    if ARGS.cert and not ARGS.no_starttls and not tls:
                        caps.append("STARTTLS")
                    if ARGS.auth:
                        caps.append("AUTH " + ARGS.auth)
                    caps.append("8BITMIME")
                    for cap in caps[:-1]:
                        self.reply("250-" + cap)
                    self.reply("250 " + caps[-1])
                elif verb == "STARTTLS":
                    if not ARGS.cert or ARGS.no_starttls or tls:
                        self.reply("502 5.5.1 not supported")
                        continue
                    self.reply("220 2.0.0 go ahead")
                    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                    ctx.load_cert_chain(ARGS.cert, ARGS.key)
                    self.connection = ctx.wrap_socket(self.connection, server_side=True)
                    self.rfile = self.connection.makefile("rb")
                    self.wfile = self.connection.makefile("wb")
                    tls = True
                elif verb == "AUTH":
                    parts = text.split(" ")
                    mech = parts[1].upper() if len(parts) > 1 else ""
                    if mech == "PLAIN" and len(parts) > 2:
                        _, user, password = base64.b64decode(parts[2]).decode().split("\0")
                        self.check(user, password)
                    elif mech == "LOGIN":
                        self.reply("334 VXNlcm5hbWU6")
                        user = base64.b64decode(self.line()).decode()
                        self.reply("334 UGFzc3dvcmQ6")
                        password = base64.b64decode(self.line()).decode()
                        self.check(user, password)
                    else:
                        self.reply("504 5.5.4 mechanism not supported")
                elif verb == "MAIL":
                    mail_from, rcpt = text[10:].strip("<>"), []
                    self.reply("250 2.1.0 ok")
                elif verb == "RCPT":
                    rcpt.append(text[8:].strip("<>"))
                    self.reply("250 2.1.5 ok")
                elif verb == "DATA":
                    self.reply("354 end with .")
                    data = []
                    while True:
                        raw = self.rfile.readline()
                        if raw in (b".\r\n", b".\n", b""):
                            break
                        data.append(raw[1:] if raw.startswith(b".") else raw)
                    if ARGS.reject_data:
                        self.reply("554 5.6.0 rejected")
                        continue
                    with LOCK:
                        LOG["messages"].append({"from": mail_from, "to": rcpt, "tls": tls,
                                                "data": b"".join(data).decode("utf-8", "replace")})
                        save()
                    self.reply("250 2.0.0 queued")
                elif verb == "QUIT":
                    self.reply("221 2.0.0 bye")
                    return
                else:
                    self.reply("500 5.5.2 unknown command")
        except (EOFError, ConnectionError, ssl.SSLError, OSError):
            return


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--no-starttls", action="store_true")
    parser.add_argument("--auth", default="PLAIN LOGIN")
    parser.add_argument("--user", default="mailer")
    parser.add_argument("--password", default="s3cret-pw")
    parser.add_argument("--reject-data", action="store_true")
    parser.add_argument("--port", type=int, default=0)
    ARGS = parser.parse_args()
    with LOCK:
        save()
    server = Server(("127.0.0.1", ARGS.port), Handler)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
