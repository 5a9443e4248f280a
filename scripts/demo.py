#!/usr/bin/env python3
"""A short ilvo-mcp session that needs no browser.

Starts the fake browser (tests/peers/fake_browser.py) on a free loopback port
with a small scripted page, starts ilvo-mcp pointed at it through
ILVO_AGENT_PORT, speaks MCP over its standard input and output (initialize,
tools/list, ilvo_status, ilvo_navigate, ilvo_read) and prints what came back.

    scripts/demo.py ILVO_MCP_PROGRAM
"""
import contextlib
import json
import os
import signal
import subprocess
import sys
import tempfile
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PAGE = {"id": "page-1", "session_id": "session-1", "url": "https://example.test/weather"}
OBSERVATION = {
    "page": PAGE,
    "observation": {
        "id": "obs-1", "mode": "semantic", "document_sequence": 1, "captured_at": "2026-12-17T12:00:00Z",
        "title": "Weather in Oslo", "truncated": False, "omitted_node_count": 0, "clipped_text_count": 0,
        "visited_node_count": 42, "semantic_bytes": 512,
        "viewport": {"css_width": 1280, "css_height": 800, "scroll_x": 0, "scroll_y": 0,
                     "document_width": 1280, "document_height": 2400},
        "content": [
            {"kind": "heading", "level": 1, "text": "Weather in Oslo"},
            {"kind": "paragraph", "context": "main", "text": "Today: light snow, -3 °C, wind 4 m/s from the north."},
            {"kind": "heading", "level": 2, "text": "Tomorrow"},
            {"kind": "paragraph", "context": "main > Tomorrow", "text": "Clearing up, -6 °C at night."},
        ],
        "elements": [
            {"ref": "e1", "role": "link", "name": "10-day forecast", "states": [],
             "destination": "https://example.test/weather/10-day", "in_viewport": True,
             "bounds": {"x": 20, "y": 300, "width": 140, "height": 18}},
            {"ref": "e2", "role": "searchbox", "name": "Search places", "states": ["editable"], "in_viewport": True,
             "bounds": {"x": 20, "y": 40, "width": 300, "height": 32}},
        ],
    },
}
STATUS = {"overall_status": "ok", "running_count": 2, "total_count": 2, "build": None,
          "checks": [{"id": "runtime", "name": "Browser runtime", "kind": "process", "running": True,
                      "status": "ok", "detail": "", "pids": [4242]}]}


def envelope(rid, data):
    return {"headers": {"X-Request-Id": rid}, "json": {"status": "ok", "request_id": rid, "data": data}}


ROUTES = [
    dict(method="GET", path="/v1/health",
         **envelope("h1", {"version": "0.1.200", "pid": 4242, "browser_proxy_port": 0, "worker": {"state": "ready"}})),
    dict(method="GET", path="/v1/status", **envelope("r-status", STATUS)),
    dict(method="POST", path="/v1/navigate/observe", **envelope("r-nav", OBSERVATION)),
]


def unwind_on_sigterm():
    """A stop by SIGTERM unwinds like an error, so every `finally` runs and
    no temporary folder or child is left behind."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))


STOPS = {signal.SIGINT, signal.SIGTERM}


def end_wait():
    """How long a child that was asked to end is waited for before it is
    killed: ILVO_DEMO_END_WAIT_MS when it holds a whole number of
    milliseconds (a test aid), else 5 seconds."""
    text = os.environ.get("ILVO_DEMO_END_WAIT_MS", "")
    return int(text) / 1000 if text.isdigit() and text.isascii() else 5.0


@contextlib.contextmanager
def stops_deferred():
    """A stop by signal that comes while the block runs waits for its end,
    then lands as it would have: children started in the block (objects
    that own them and end them on their way out) are in the hands of their
    clean-up before any stop unwinds the demo. Unlike a blocked signal mask,
    this leaves the children to start with the signals as they are."""
    pending = []
    previous = {stop: signal.getsignal(stop) for stop in STOPS}
    for stop in STOPS:
        signal.signal(stop, lambda signum, _frame: pending.append(signum))
    try:
        yield
    finally:
        for stop, handler in previous.items():
            signal.signal(stop, handler)
        if pending:
            signal.raise_signal(pending[0])


@contextlib.contextmanager
def child(argv, end=subprocess.Popen.kill, **kwargs):
    """A child process that is ended (by `end`) and waited for on every way
    out of the block. A stop by signal waits while the child starts, so none
    can land after it has started and before the clean-up that ends it; the
    child itself starts with the signals as they were.

    A child that has not ended a while after `end` is killed: one that took
    the terminal's Ctrl-C itself may be shutting down already and hang on a
    second signal, and the stops held meanwhile must not hold the demo for
    good."""
    held = signal.pthread_sigmask(signal.SIG_BLOCK, STOPS)
    try:
        proc = subprocess.Popen(argv, preexec_fn=lambda: signal.pthread_sigmask(signal.SIG_SETMASK, held),
                                **kwargs)
    except OSError as e:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)
        sys.exit(f"demo: cannot run {argv[0]}: {e.strerror}")
    except BaseException:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)
        raise
    try:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)  # a stop that waited lands here
        yield proc
    finally:
        # A stop that lands now waits until the child is ended.
        try:
            signal.pthread_sigmask(signal.SIG_BLOCK, STOPS)
        finally:
            if proc.poll() is None:
                end(proc)
            try:
                proc.wait(timeout=end_wait())
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            signal.pthread_sigmask(signal.SIG_SETMASK, held)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    program = sys.argv[1]
    unwind_on_sigterm()
    with child([sys.executable, os.path.join(ROOT, "tests/peers/fake_browser.py")], end=subprocess.Popen.terminate,
               stdout=subprocess.PIPE, text=True) as fake:
        port = int(fake.stdout.readline().split()[1])
        req = urllib.request.Request(f"http://127.0.0.1:{port}/__fake/script", method="POST",
                                     data=json.dumps({"routes": ROUTES}).encode())
        urllib.request.urlopen(req).read()
        print(f"fake browser (a stand-in for the real one) on 127.0.0.1:{port}")

        with tempfile.TemporaryDirectory(prefix="ilvo-demo-") as home:
            # The launcher gives the first health probe 300 ms; on a loaded
            # machine the fake browser can miss that, and the launcher then
            # starts the application. This one hands over at once, so the
            # readiness probes that follow find the fake browser already
            # running, as they would the real one (and no installed
            # application is ever started).
            app = os.path.join(home, "Ilvo.app")
            os.mkdir(app)
            with open(os.path.join(app, "AppRun"), "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(os.path.join(app, "AppRun"), 0o755)
            env = dict(os.environ, ILVO_AGENT_PORT=str(port), HOME=home, XDG_RUNTIME_DIR=home, ILVO_APP_PATH=app)
            # Ended before its folder goes.
            with child([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env) as mcp:
                session(mcp)
                mcp.stdin.close()
                mcp.wait(timeout=10)


def session(mcp):
    def rpc(i, method, params=None):
        msg = {"jsonrpc": "2.0", "id": i, "method": method}
        if params is not None:
            msg["params"] = params
        try:
            mcp.stdin.write(json.dumps(msg) + "\n")
            mcp.stdin.flush()
            line = mcp.stdout.readline()
        except BrokenPipeError:
            line = ""
        if not line:
            sys.exit(f"demo: ilvo-mcp ended without answering {method}")
        return json.loads(line)

    init = rpc(1, "initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                 "clientInfo": {"name": "demo", "version": "1.0"}})
    info = init["result"]["serverInfo"]
    print(f"\ninitialize → {info['name']} {info['version']}, protocol {init['result']['protocolVersion']}")
    mcp.stdin.write(json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"}) + "\n")

    tools = rpc(2, "tools/list")["result"]["tools"]
    print(f"\ntools/list → {len(tools)} tools: " + ", ".join(t["name"] for t in tools))

    calls = [
        ("ilvo_status", {}),
        ("ilvo_navigate", {"url": "https://example.test/weather"}),
        ("ilvo_read", {"url": "https://example.test/weather", "query": "weather tomorrow"}),
    ]
    for i, (name, args) in enumerate(calls, start=3):
        reply = rpc(i, "tools/call", {"name": name, "arguments": args})
        result = reply.get("result", {})
        text = result.get("content", [{}])[0].get("text", json.dumps(reply))
        flag = " (error)" if result.get("isError") else ""
        print(f"\n{name} {json.dumps(args)}{flag} →\n{text[:1200]}")

if __name__ == "__main__":
    main()
