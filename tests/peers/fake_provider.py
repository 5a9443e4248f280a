#!/usr/bin/env python3
"""A fake model provider for tests: fake_browser.py's scripted server with
streamed bodies cut the way real providers cut them.

    fake_provider.py [--script FILE] [--port N]

Routes take every key of fake_browser.py (status, headers, json/body/chunks,
delay_ms, line_delay_ms, times) and also:

    "body_file": "path",      # the body, read from a file (a stream fixture)
    "chunk_size": 16384,      # with body_file: sent in pieces of this size
    "repeat": 1,              # with body_file: the file this many times
    "stall_ms": 0,            # after the body, before closing

Every request is recorded (GET /__fake/requests), the body included.
"""
import sys
import time

import fake_browser


class Handler(fake_browser.Handler):
    def handle_any(self):
        route = self._peek()
        if route is None or "body_file" not in route:
            return super().handle_any()
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with fake_browser.lock:
            fake_browser.requests.append({
                "method": self.command,
                "path": self.path.split("?")[0],
                "query": self.path.split("?", 1)[1] if "?" in self.path else "",
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace") if body else None,
            })
        path, _, query = self.path.partition("?")
        route = fake_browser.match(self.command, path, query)
        time.sleep(route.get("delay_ms", 0) / 1000)
        with open(route["body_file"], "rb") as f:
            payload = f.read() * route.get("repeat", 1)
        self.send_response(route.get("status", 200))
        self.send_header("Content-Type", route.get("content_type", "text/event-stream"))
        for k, v in route.get("headers", {}).items():
            self.send_header(k, v)
        self.send_header("Connection", "close")
        self.end_headers()
        size = route.get("chunk_size") or len(payload) or 1
        try:
            for i in range(0, len(payload), size):
                if i:
                    time.sleep(route.get("line_delay_ms", 0) / 1000)
                self.wfile.write(payload[i:i + size])
                self.wfile.flush()
            time.sleep(route.get("stall_ms", 0) / 1000)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client gave up (a timeout or a stopped turn under test)
        self.close_connection = True

    def _peek(self):
        path, _, query = self.path.partition("?")
        with fake_browser.lock:
            for route in fake_browser.routes:
                if route.get("method", "GET") != self.command or route.get("path") != path:
                    continue
                if "query" in route and route["query"] != query:
                    continue
                if route.get("times", 1) <= 0:
                    continue
                return route
        return None

    do_GET = do_POST = handle_any


def main():
    fake_browser.Handler = Handler
    return fake_browser.main()


if __name__ == "__main__":
    sys.exit(main())
