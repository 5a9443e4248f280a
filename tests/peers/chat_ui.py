#!/usr/bin/env python3
"""Plays the browser app's chat panel in front of `ilvo-ai-host chat`.

Starts the fake browser (fake_browser.py) and the fake provider
(fake_provider.py) on loopback ports, starts the host as the app does
(ILVO_AGENT_PORT at the fake browser, provider options at the fake
provider, an API key line when asked), writes request lines and reads event
lines. Every event line is checked against Python's json: it must be one
compact object, "type" first, whose bytes equal
json.dumps(value, separators=(",", ":"), ensure_ascii=False), member order
kept through object_pairs_hook.

    from chat_ui import Peers, Chat
    with Peers() as peers:
        peers.browser.script([...]); peers.provider.script([...])
        with Chat(exe, peers, ["--session-id", "A"]) as chat:
            chat.ready()
            chat.send({"type": "prompt", "content": "hi"})
            events = chat.until("assistant", "error")
"""
import json
import os
import select
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))

# A small page as the browser's navigate-and-observe reply carries it.
WEATHER_PAGE = {"id": "page-1", "session_id": "A", "url": "https://example.test/weather"}
WEATHER_OBSERVATION = {
    "page": WEATHER_PAGE,
    "observation": {
        "id": "obs-1", "mode": "semantic", "document_sequence": 1, "captured_at": "2026-12-17T12:00:00Z",
        "title": "Weather in Oslo", "truncated": False, "omitted_node_count": 0, "clipped_text_count": 0,
        "visited_node_count": 42, "semantic_bytes": 512,
        "viewport": {"css_width": 1280, "css_height": 800, "scroll_x": 0, "scroll_y": 0,
                     "document_width": 1280, "document_height": 2400},
        "content": [{"kind": "heading", "level": 1, "text": "Weather in Oslo"},
                    {"kind": "paragraph", "context": "main", "text": "Today: light snow, -3 °C, wind 4 m/s."}],
        "elements": [{"ref": "e1", "role": "link", "name": "10-day forecast", "states": [], "in_viewport": True,
                      "bounds": {"x": 20, "y": 300, "width": 140, "height": 18}}],
    },
}

STATUS_OK = {"overall_status": "ok", "running_count": 1, "total_count": 1, "build": None, "checks": []}
EMPTY_REGISTRY = {"version": 1, "connections": [], "defaultConnectionId": None}


def envelope(rid, data):
    """A browser RPC reply: the JSON envelope and its request id header."""
    return {"headers": {"X-Request-Id": rid}, "json": {"status": "ok", "request_id": rid, "data": data}}


def browser_route(method, path, data, rid="r1", **extra):
    return dict(method=method, path=path, **envelope(rid, data), **extra)


def text_reply(text):
    """A streamed Chat Completions answer."""
    chunk = {"choices": [{"delta": {"content": text}, "finish_reason": "stop"}]}
    return "data: " + json.dumps(chunk) + "\n\ndata: [DONE]\n\n"


def text_reply_with_usage(text, prompt_tokens, completion_tokens):
    chunk = {"choices": [{"delta": {"content": text}, "finish_reason": "stop"}]}
    usage = {"choices": [], "usage": {"prompt_tokens": prompt_tokens, "completion_tokens": completion_tokens,
                                      "total_tokens": prompt_tokens + completion_tokens}}
    return "data: " + json.dumps(chunk) + "\n\ndata: " + json.dumps(usage) + "\n\ndata: [DONE]\n\n"


def tool_call_reply(call_id, name, arguments):
    call = {"index": 0, "id": call_id, "function": {"name": name, "arguments": json.dumps(arguments)}}
    first = {"choices": [{"delta": {"tool_calls": [call]}}]}
    last = {"choices": [{"delta": {}, "finish_reason": "tool_calls"}]}
    return "data: " + json.dumps(first) + "\n\ndata: " + json.dumps(last) + "\n\ndata: [DONE]\n\n"


def provider_route(body, status=200):
    """One answer of the provider, given once."""
    route = {"method": "POST", "path": "/v1/chat/completions", "content_type": "text/event-stream",
             "body": body, "times": 1}
    if status != 200:
        route.update(status=status, content_type="application/json")
    return route


def write_delta_stream(path, answer, delta, repeat=1):
    """A Chat Completions stream of `answer` in pieces of `delta` characters,
    `repeat` times over, as one body file."""
    with open(path, "w", encoding="utf-8") as f:
        for _ in range(repeat):
            for i in range(0, len(answer), delta):
                f.write("data: " + json.dumps({"choices": [{"delta": {"content": answer[i:i + delta]}}]},
                                              separators=(",", ":")) + "\n\n")
        f.write("data: " + json.dumps({"choices": [{"delta": {}, "finish_reason": "stop"}]}) + "\n\ndata: [DONE]\n\n")


def peak_memory(pid):
    """The peak resident size of a running process, in bytes."""
    with open("/proc/%d/status" % pid) as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM:"))


class Fake:
    """One fake server process: scripted routes, recorded requests."""

    def __init__(self, script):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, script)], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            raise RuntimeError(script + " did not start")
        self.port = int(line.split()[1])
        self.base_url = "http://127.0.0.1:%d" % self.port

    def _post(self, path, value):
        data = json.dumps(value).encode()
        req = urllib.request.Request(self.base_url + path, data=data, method="POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.read()

    def script(self, routes):
        self._post("/__fake/script", {"routes": routes})

    def requests(self):
        with urllib.request.urlopen(self.base_url + "/__fake/requests", timeout=10) as r:
            return json.loads(r.read())

    def bodies(self, path=None):
        return [json.loads(r["body"]) for r in self.requests() if r.get("body") and (path is None or r["path"] == path)]

    def reset(self):
        self._post("/__fake/reset", {})

    def close(self):
        self.proc.terminate()
        self.proc.wait()
        self.proc.stdout.close()


class Peers:
    """The fake browser (ready, with an empty provider registry) and the fake provider."""

    def __init__(self):
        self.browser = Fake("fake_browser.py")
        self.provider = Fake("fake_provider.py")
        self.browser.script(self.browser_routes())

    @staticmethod
    def browser_routes(*extra, status=None):
        return list(extra) + [
            browser_route("GET", "/v1/status", status or STATUS_OK, "r-status"),
            browser_route("GET", "/v1/model-providers", EMPTY_REGISTRY, "r-registry"),
        ]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.browser.close()
        self.provider.close()


class ProtocolError(AssertionError):
    pass


def check_event_line(raw):
    """The event of one output line, after checking its form byte for byte."""
    if not raw.endswith(b"\n"):
        raise ProtocolError("event line without a line feed: %r" % raw)
    text = raw[:-1].decode("utf-8")
    value = json.loads(text, object_pairs_hook=dict)
    if not isinstance(value, dict) or next(iter(value), None) != "type":
        raise ProtocolError("event is not an object starting with \"type\": %r" % text)
    canonical = json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    if canonical != raw[:-1]:
        raise ProtocolError("event line differs from its compact form:\n%r\n%r" % (raw[:-1], canonical))
    return value


class Chat:
    """`ilvo-ai-host chat` started as the browser app starts it."""

    def __init__(self, exe, peers, args=("--session-id", "A"), provider="openai-compatible", model="m",
                 key=None, env=None, extra_args=(), base_url=None, wrapper=()):
        """`wrapper`: a command that runs the host in its own process, such as prlimit."""
        self.exe = exe
        command = [*wrapper, exe, "chat", *args, "--provider", provider, "--model", model]
        if provider != "ilvo":
            command += ["--base-url", base_url or peers.provider.base_url + "/v1"]
        if key is not None:
            command.append("--api-key-stdin")
        command += list(extra_args)
        self.env = dict(os.environ)
        for name in ("ILVO_SESSION_ID", "ILVO_AI_PROVIDER", "ILVO_CONNECTION_ID"):
            self.env.pop(name, None)
        self.env.update({"ILVO_AGENT_PORT": str(peers.browser.port), "ILVO_MODELS_KEYCHAIN_SERVICE": "ilvo-chat-test",
                         "NO_PROXY": "127.0.0.1", "no_proxy": "127.0.0.1"})
        self.env.update(env or {})
        self.errfile = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errfile,
                                     env=self.env)
        self.pending = b""
        self.lines = []  # every raw event line read
        if key is not None:
            self.write(key.encode() + b"\n")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout):
            try:
                stream.close()
            except OSError:
                pass  # a broken pipe on the last flush
        self.errfile.close()

    def write(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def send(self, request, end="\n"):
        """A request: a value written compactly, or a text or bytes as given."""
        if isinstance(request, (dict, list)):
            request = json.dumps(request, ensure_ascii=False, separators=(",", ":"))
        if isinstance(request, str):
            request = request.encode("utf-8")
        self.write(request + end.encode())

    def close_input(self):
        self.proc.stdin.close()

    def read_raw(self, timeout=30):
        """One raw output line, or None at the end of output."""
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no event line within %s s; stderr: %s" % (timeout, self.stderr()))
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                continue
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                if self.pending:
                    raise ProtocolError("output ended inside a line: %r" % self.pending)
                return None
            self.pending += chunk
        raw, _, self.pending = self.pending.partition(b"\n")
        self.lines.append(raw + b"\n")
        return raw + b"\n"

    def event(self, timeout=30):
        raw = self.read_raw(timeout)
        if raw is None:
            raise ProtocolError("output ended; stderr: %s" % self.stderr())
        return check_event_line(raw)

    def ready(self):
        event = self.event()
        if event["type"] != "ready":
            raise ProtocolError("expected the ready event, got %r" % event)
        return event

    def until(self, *types, timeout=60):
        """Events up to and including the first of one of `types`."""
        events = []
        while True:
            events.append(self.event(timeout))
            if events[-1]["type"] in types:
                return events

    def answer(self, request):
        """Sends a request and returns its events up to the one that settles it."""
        self.send(request)
        return self.until("assistant", "error", "restored", "cleared")

    def finish(self, timeout=30):
        """Closes the input; the exit status, the rest of the output, standard error."""
        if not self.proc.stdin.closed:
            self.close_input()
        rest = []
        while True:
            raw = self.read_raw(timeout)
            if raw is None:
                break
            rest.append(check_event_line(raw))
        return self.proc.wait(timeout), rest, self.stderr()

    def stderr(self):
        if self.errfile.closed:
            return ""
        self.errfile.seek(0)
        return self.errfile.read().decode("utf-8", "replace")
