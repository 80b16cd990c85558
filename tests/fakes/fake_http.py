"""What the loopback fakes share: a quiet HTTP/1.1 request handler and the
start-up that announces the bound port on the first line of standard output.

Only the Python 3 standard library is used.
"""

from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class QuietHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # keep test output quiet
        pass

    def read_body(self):
        """The request body as bytes (empty without a Content-Length)."""
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def drop_connection(self):
        """Closes the connection without any answer."""
        self.close_connection = True
        try:
            self.connection.shutdown(2)
        except OSError:
            pass


class LoopbackServer(ThreadingHTTPServer):
    """A thread per connection, with a listen backlog for a test's burst of
    clients: the standard five overflows when dozens connect at once, and a
    dropped connect is retried by the kernel only after 1, 3, 7... seconds."""

    request_queue_size = 256
    daemon_threads = True


def serve(handler_class, port=0):
    """Serves `handler_class` on 127.0.0.1:`port` (0: any free port) until
    interrupted, after printing the bound port."""
    server = LoopbackServer(("127.0.0.1", port), handler_class)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
