"""A registry on loopback that records every request and answers each with 404, for the install
checks: a name that resolved on a public registry would install someone else's code."""
import http.server
import threading

from .. import steps


class Recorder:
    """The recording registry, serving from a thread of this process while its with-block runs."""

    def __init__(self):
        self.lock = threading.Lock()
        self.seen = []
        self.reported = 0
        recorder = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def record(self):
                with recorder.lock:
                    recorder.seen.append(f"{self.command} {self.path}")
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()

            do_GET = do_HEAD = do_POST = do_PUT = do_DELETE = do_PATCH = record

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.server.shutdown()
        self.server.server_close()

    def requests(self):
        """The requests since the last call, each "METHOD PATH"."""
        with self.lock:
            new, self.reported = self.seen[self.reported:], len(self.seen)
        return new

    def expect_none(self, what):
        """Fails, listing them, when a request came since the last look."""
        new = self.requests()
        if new:
            for request in new:
                print(f"    {request}")
            raise steps.Failed(f"{what} asked the registry ({len(new)} requests, above)")
        print("  requests to the registry: none", flush=True)
