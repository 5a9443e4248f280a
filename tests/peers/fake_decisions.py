#!/usr/bin/env python3
"""A scripted decision service on loopback for the decision backends' tests.

Usage: fake_decisions.py --script FILE --record FILE [--tls CERT KEY]

Prints the port on its first line of standard output, then serves POSTs on
any path. Each request takes the next reply of the script (a JSON array,
re-read on every request; the last reply repeats):

  {"status": 200, "headers": [["Location", "/x"]], "body": "...",
   "pad_to": N,            # spaces appended so the body is exactly N bytes
   "stall_after_head": S,  # send the head, then wait S seconds before the body
   "reset_mid_body": true,  # send half the body, then reset the connection
   "close_after_head": true # send the head (with its Content-Length), then close
  }

Every request is appended to the record file as one JSON line with method,
path, headers (name and value pairs as received) and body; every accepted
connection appends {"connection": n}.
"""
import argparse
import json
import socket
import ssl
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
state = {"requests": 0, "connections": 0}


def record(args, entry):
    with lock, open(args.record, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


def next_reply(args):
    with open(args.script, encoding="utf-8") as f:
        script = json.load(f)
    with lock:
        i = state["requests"]
        state["requests"] += 1
    return script[min(i, len(script) - 1)]


def make_handler(args):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            record(args, {"method": self.command, "path": self.path,
                          "headers": [[k, v] for k, v in self.headers.items()],
                          "body": body.decode("utf-8", "replace")})
            reply = next_reply(args)
            data = reply.get("body", "").encode("utf-8")
            if "pad_to" in reply:
                data += b" " * (reply["pad_to"] - len(data))
            self.send_response(reply.get("status", 200))
            for k, v in reply.get("headers", []):
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.flush()
            if reply.get("close_after_head"):
                self.connection.shutdown(socket.SHUT_RDWR)
                self.close_connection = True
                return
            if reply.get("stall_after_head"):
                time.sleep(reply["stall_after_head"])
            if reply.get("reset_mid_body"):
                self.wfile.write(data[: len(data) // 2])
                self.wfile.flush()
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.connection.close()
                self.close_connection = True
                return
            self.wfile.write(data)

    return Handler


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def get_request(self):
        conn, addr = super().get_request()
        with lock:
            state["connections"] += 1
            n = state["connections"]
        record(self.args, {"connection": n})
        return conn, addr


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--script", required=True)
    p.add_argument("--record", required=True)
    p.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    args = p.parse_args()
    server = Server(("127.0.0.1", 0), make_handler(args))
    server.args = args
    if args.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls[0], args.tls[1])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
