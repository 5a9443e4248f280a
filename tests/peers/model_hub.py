#!/usr/bin/env python3
"""A loopback HTTPS model hub for the model download and install tests.

Usage: model_hub.py --dir DIR [--hosts NAME,NAME...]

Makes a test CA with the openssl program (DIR/ca.pem) and a server
certificate for localhost, 127.0.0.1 and the given host names, prints the
port on its first line of standard output, then serves GET requests. The
routes are DIR/routes.json, re-read on every request: an object from path to

  {"status": 200,                    # default 200; unknown paths answer 404
   "file": "/abs/path" | "body": "text" | "fill": [byte, count],
   "length": "true" | "absent" | N,  # Content-Length: the body's, none, or N
   "chunk": n, "delay": s,           # pace: n bytes, then wait s seconds
   "stall_after": n,                 # send n bytes, then go silent
   "close_after": n,                 # send n bytes, then close the connection
   "location": "url"}                # a Location header (redirects)

Every request is appended to DIR/record.jsonl as one JSON line with path,
host, user_agent, range and accept_encoding (null when absent).
"""
import argparse
import json
import os
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()


def make_certificates(d, hosts):
    names = ["DNS:localhost", "IP:127.0.0.1"] + ["DNS:" + h for h in hosts]
    run = lambda *a: subprocess.run(a, cwd=d, check=True, capture_output=True)
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("openssl", "req", "-x509", *curve, "-keyout", "ca.key", "-out", "ca.pem", "-subj", "/CN=model-hub-test-ca",
        "-days", "2")
    run("openssl", "req", *curve, "-keyout", "srv.key", "-out", "srv.csr", "-subj", "/CN=localhost")
    with open(os.path.join(d, "ext"), "w") as f:
        f.write("subjectAltName=" + ",".join(names))
    run("openssl", "x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
        "srv.pem", "-days", "2", "-extfile", "ext")


def body_of(route):
    if "file" in route:
        with open(route["file"], "rb") as f:
            return f.read()
    if "fill" in route:
        return bytes([route["fill"][0]]) * route["fill"][1]
    return route.get("body", "").encode("utf-8")


def make_handler(d):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_GET(self):
            h = self.headers
            with lock, open(os.path.join(d, "record.jsonl"), "a", encoding="utf-8") as f:
                f.write(json.dumps({"path": self.path, "host": h.get("Host"), "user_agent": h.get("User-Agent"),
                                    "range": h.get("Range"), "accept_encoding": h.get("Accept-Encoding")}) + "\n")
            with open(os.path.join(d, "routes.json"), encoding="utf-8") as f:
                route = json.load(f).get(self.path, {"status": 404})
            data = body_of(route)
            self.send_response(route.get("status", 200))
            length = route.get("length", "true")
            if length == "true":
                self.send_header("Content-Length", str(len(data)))
            elif length == "absent":
                self.send_header("Connection", "close")  # the body ends with the connection
                self.close_connection = True
            else:
                self.send_header("Content-Length", str(length))
            if "location" in route:
                self.send_header("Location", route["location"])
            self.end_headers()
            self.wfile.flush()
            limit = len(data)
            if "stall_after" in route:
                limit = route["stall_after"]
            if "close_after" in route:
                limit = route["close_after"]
            chunk = route.get("chunk", 1 << 16)
            sent = 0
            while sent < limit:
                n = min(chunk, limit - sent)
                self.wfile.write(data[sent:sent + n])
                self.wfile.flush()
                sent += n
                if route.get("delay"):
                    time.sleep(route["delay"])
            if "stall_after" in route:
                time.sleep(3600)
            if "close_after" in route:
                # An abrupt end: no TLS close_notify, as when a link drops.
                self.close_connection = True
                try:
                    self.connection.shutdown(2)
                except OSError:
                    pass
            elif length != "true":
                # A clean end of a body that only the connection's end delimits.
                self.close_connection = True
                try:
                    self.connection.unwrap()
                except (OSError, ValueError):
                    pass

    return Handler


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that hang up mid-body are what the tests do


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--hosts", default="")
    args = p.parse_args()
    hosts = [h for h in args.hosts.split(",") if h]
    make_certificates(args.dir, hosts)
    if not os.path.exists(os.path.join(args.dir, "routes.json")):
        with open(os.path.join(args.dir, "routes.json"), "w") as f:
            f.write("{}")
    server = Server(("127.0.0.1", 0), make_handler(args.dir))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(args.dir, "srv.pem"), os.path.join(args.dir, "srv.key"))
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
