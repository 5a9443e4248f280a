#!/usr/bin/env python3
"""A fake browser RPC server for tests.

Serves scripted replies on a loopback port and records every request.

    fake_browser.py [--script FILE] [--port N]

Prints "PORT <n>" on standard output once it listens. The script is JSON:

    {"routes": [
      {"method": "GET", "path": "/v1/status",       # exact path, without the query
       "query": "a=1",                             # optional: exact query to match
       "status": 200,                              # default 200
       "headers": {"X-Request-Id": "r1"},          # added to the reply
       "json": {...}            or "body": "text"  or "lines": ["text" or {...}, ...],
                                or "body_b64": "..."  (raw bytes, for bodies that are not UTF-8)
                                or "chunks": ["text", ...]  (streamed as is, no line feeds added)
       "content_type": "...",                      # default application/json (lines: application/x-ndjson);
                                                   # null sends no Content-Type header
       "delay_ms": 0,                              # before the head
       "line_delay_ms": 0,                         # between lines (or chunks)
       "times": 1,                                 # optional: used this many times, then skipped
       "hold_until": 8,                            # optional: no reply until this many requests
                                                   # have matched the route (shows calls in flight
                                                   # at once without timing anything)
       "write_output": {"b64": "...",              # optional: before replying, write these bytes
                        "key": "output"}}          # to the path that member of the JSON request
                                                   # body names (default key "output"); a request
                                                   # without it gets 400
    ]}

The first matching route answers; a request with no match gets 501. The test
controls the server through /__fake/: POST /__fake/script replaces the routes,
GET /__fake/requests returns every request so far (method, path, query,
headers, body), POST /__fake/reset forgets them.
"""
import argparse
import base64
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

lock = threading.Lock()
arrivals = threading.Condition(lock)
routes = []
requests = []


def match(method, path, query):
    with lock:
        for route in routes:
            if route.get("method", "GET") != method or route.get("path") != path:
                continue
            if "query" in route and route["query"] != query:
                continue
            if "times" in route:
                if route["times"] <= 0:
                    continue
                route["times"] -= 1
            route["_matched"] = route.get("_matched", 0) + 1
            arrivals.notify_all()
            return route
    return None


def hold(route):
    """False when the route's requests did not all arrive in time."""
    if "hold_until" not in route:
        return True
    with arrivals:
        # Bounded so a test that sends too few requests fails instead of
        # hanging; long enough that only too few, never slow ones, reach it.
        return arrivals.wait_for(lambda: route.get("_matched", 0) >= route["hold_until"], timeout=60)


def encode(item):
    return item if isinstance(item, str) else json.dumps(item, separators=(",", ":"), ensure_ascii=False)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        url = urlsplit(self.path)
        if url.path.startswith("/__fake/"):
            return self.control(url.path, body)
        with lock:
            requests.append({
                "method": self.command,
                "path": url.path,
                "query": url.query,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace") if body else None,
            })
        route = match(self.command, url.path, url.query)
        if route is None:
            return self.reply(501, "text/plain", f"no scripted reply for {self.command} {self.path}".encode(), {})
        if not hold(route):
            return self.reply(504, "text/plain", b"held requests never all arrived", {})
        if "write_output" in route:
            spec = route["write_output"]
            try:
                target = json.loads(body or b"{}").get(spec.get("key", "output"))
            except ValueError:
                target = None
            if not isinstance(target, str):
                return self.reply(400, "text/plain", b"the request names no output path", {})
            with open(target, "wb") as f:
                f.write(base64.b64decode(spec.get("b64", "")))
        time.sleep(route.get("delay_ms", 0) / 1000)
        headers = route.get("headers", {})
        status = route.get("status", 200)
        if "lines" in route or "chunks" in route:
            self.send_response(status)
            content_type = route.get("content_type", "application/x-ndjson")
            if content_type is not None:
                self.send_header("Content-Type", content_type)
            for k, v in headers.items():
                self.send_header(k, v)
            self.send_header("Connection", "close")
            self.end_headers()
            if "lines" in route:
                writes = [encode(line) + "\n" for line in route["lines"]]
            else:
                writes = route["chunks"]
            for i, text in enumerate(writes):
                if i:
                    time.sleep(route.get("line_delay_ms", 0) / 1000)
                self.wfile.write(text.encode())
                self.wfile.flush()
            self.close_connection = True
            return
        if "json" in route:
            payload = encode(route["json"]).encode()
        elif "body_b64" in route:
            payload = base64.b64decode(route["body_b64"])
        else:
            payload = route.get("body", "").encode()
        self.reply(status, route.get("content_type", "application/json"), payload, headers)

    def control(self, path, body):
        global routes
        if path == "/__fake/script":
            with lock:
                routes = json.loads(body or b"{}").get("routes", [])
            return self.reply(200, "application/json", b"{}", {})
        if path == "/__fake/requests":
            with lock:
                payload = json.dumps(requests, ensure_ascii=False).encode()
            return self.reply(200, "application/json", payload, {})
        if path == "/__fake/reset":
            with lock:
                requests.clear()
            return self.reply(200, "application/json", b"{}", {})
        return self.reply(404, "text/plain", b"unknown control path", {})

    def reply(self, status, content_type, payload, headers):
        self.send_response(status)
        if content_type is not None:
            self.send_header("Content-Type", content_type)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(payload)
        self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True
    # Tests open many connections at once; a short listen queue would drop
    # some and stall them behind TCP's retry.
    request_queue_size = 128


def main():
    global routes
    parser = argparse.ArgumentParser()
    parser.add_argument("--script")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            routes = json.load(f).get("routes", [])
    server = Server(("127.0.0.1", args.port), Handler)
    print(f"PORT {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
