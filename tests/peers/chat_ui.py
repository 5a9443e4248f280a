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


def cpu_seconds(pid):
    """The CPU time a running process has used so far (user and system)."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# The folds of one streamed reply and what "size" counts for each: the
# answer's text, its reasoning text, one tool call's arguments, reasoning
# detail entries, text and tool-argument deltas taken in turn.
FOLDS = ("text", "reasoning", "arguments", "details", "mixed")
PROSE = "The price of the Pro plan is listed under \"Plans\": 20 \u20ac a month, na\u00efve search results.\n"


def _chunk(delta, finish=None):
    choice = {"index": 0, "delta": delta}
    if finish:
        choice["finish_reason"] = finish
    return "data: " + json.dumps({"choices": [choice]}, separators=(",", ":"), ensure_ascii=False) + "\n\n"


def _call(fragment, first=False):
    call = {"index": 0, "function": {"arguments": fragment}}
    if first:
        call.update(id="call_1", type="function")
        call["function"]["name"] = "lookup_offer"
    return {"tool_calls": [call]}


def write_fold_stream(path, fold, size, piece=20):
    """A Chat Completions reply that exercises one fold with `size` units of
    data in pieces of `piece` characters, ending in a call of a tool the host
    does not have (so a second model call follows, which tells a test that
    the host has read the whole reply). The number of chunks."""
    prose = (PROSE * (size // len(PROSE) + 1))[:size]
    chunks = []
    if fold == "text":
        chunks += [_chunk({"content": prose[i:i + piece]}) for i in range(0, size, piece)]
    elif fold == "reasoning":
        chunks += [_chunk({"reasoning_content": prose[i:i + piece]}) for i in range(0, size, piece)]
    elif fold == "details":
        chunks += [_chunk({"reasoning_details": [{"type": "reasoning.text", "index": i, "text": "step %d " % i}]})
                   for i in range(size)]
    if fold in ("arguments", "mixed"):
        # A whole object of half the size, then the other half in one-space
        # pieces: every piece leaves valid JSON that shows nothing new.
        half = size // 2 if fold == "arguments" else size
        arguments = json.dumps({"q": prose[:max(half - 9, 0)]}, ensure_ascii=False)
        pieces = [arguments[i:i + piece] for i in range(0, len(arguments), piece)]
        if fold == "arguments":
            pieces += [" "] * (size - half)
        calls = [_chunk(_call(f, first=i == 0)) for i, f in enumerate(pieces)]
        if fold == "mixed":
            texts = [_chunk({"content": prose[i:i + piece]}) for i in range(0, size, piece)]
            calls = [c for pair in zip(texts, calls) for c in pair] + texts[len(calls):] + calls[len(texts):]
        chunks += calls
    else:
        chunks.append(_chunk(_call('{"q":"x"}', first=True)))
    chunks.append(_chunk({}, finish="tool_calls"))
    with open(path, "w", encoding="utf-8") as f:
        f.writelines(chunks)
        f.write("data: [DONE]\n\n")
    return len(chunks)


def fold_routes(path, chunks, pace_ms):
    """The provider's replies to a fold's prompt: the fold's stream, at
    loopback speed (pace_ms 0) or one chunk per pace_ms, then "done"."""
    route = {"method": "POST", "path": "/v1/chat/completions", "content_type": "text/event-stream",
             "body_file": path, "times": 1}
    if pace_ms:
        route.update(chunk_size=max(1, os.path.getsize(path) // chunks), line_delay_ms=pace_ms)
    else:
        route.update(chunk_size=65536)
    return [route, provider_route(text_reply("done"))]


def _wait_for_requests(fake, path, count, proc, timeout=60):
    """Waits until `fake` has had `count` requests for `path` (or the
    process ended); past `timeout` seconds, only a hang would be waiting."""
    deadline = time.monotonic() + timeout
    while sum(1 for r in fake.requests() if r["path"] == path) < count:
        if proc.poll() is not None:
            raise RuntimeError("the host ended early")
        if time.monotonic() > deadline:
            raise TimeoutError("the host made no request %d for %s within %s s" % (count, path, timeout))
        time.sleep(0.02)


def measure_chat_fold(exe, fold, size, pace_ms=0, paused=False, interval_ms=None, tmp=None, limit=None, piece=20):
    """One prompt of `ilvo-ai-host chat` whose first reply exercises `fold`
    in pieces of `piece` characters: (output bytes, peak memory growth in
    bytes, CPU seconds) of the host for that prompt. A paused reader reads
    nothing until the host has read the whole reply and asked for the next
    one. Past `limit` output bytes the host is stopped and the figures so far
    are given."""
    path = os.path.join(tmp or tempfile.gettempdir(), "fold-%s-%d-%d.sse" % (fold, size, os.getpid()))
    chunks = write_fold_stream(path, fold, size, piece)
    env = {"ILVO_CHAT_PROGRESS_INTERVAL_MS": str(interval_ms)} if interval_ms else {}
    with Peers() as peers:
        peers.provider.script(fold_routes(path, chunks, pace_ms))
        with Chat(exe, peers, env=env) as chat:
            chat.ready()
            memory, cpu = peak_memory(chat.proc.pid), cpu_seconds(chat.proc.pid)
            chat.send({"type": "prompt", "content": "Tell me everything"})
            if paused:
                _wait_for_requests(peers.provider, "/v1/chat/completions", 2, chat.proc)
            fd = chat.proc.stdout.fileno()
            pending, total, final = b"", 0, None
            while final is None:
                chunk = os.read(fd, 1 << 20)
                if not chunk:
                    raise RuntimeError("output ended: " + chat.stderr())
                total += len(chunk)
                if limit is not None and total > limit:
                    figures = total, peak_memory(chat.proc.pid) - memory, cpu_seconds(chat.proc.pid) - cpu
                    chat.proc.kill()
                    os.unlink(path)
                    return figures
                pending += chunk
                *lines, pending = pending.split(b"\n")
                for raw in lines:
                    if raw.startswith(b'{"type":"assistant"') or raw.startswith(b'{"type":"error"'):
                        final = check_event_line(raw + b"\n")
            if final != {"type": "assistant", "content": "done"}:
                raise RuntimeError("the prompt ended with %r" % str(final)[:300])
            figures = total, peak_memory(chat.proc.pid) - memory, cpu_seconds(chat.proc.pid) - cpu
            chat.finish()
    os.unlink(path)
    return figures


def measure_run_fold(exe, fold, size, pace_ms=0, tmp=None):
    """`ilvo-ai-host run` through the same replies: (output bytes, peak
    memory in bytes, CPU seconds) of the whole process."""
    path = os.path.join(tmp or tempfile.gettempdir(), "fold-run-%s-%d-%d.sse" % (fold, size, os.getpid()))
    chunks = write_fold_stream(path, fold, size)
    with Peers() as peers:
        peers.provider.script(fold_routes(path, chunks, pace_ms))
        env = dict(os.environ, ILVO_AGENT_PORT=str(peers.browser.port), NO_PROXY="127.0.0.1", no_proxy="127.0.0.1")
        for name in ("ILVO_SESSION_ID", "ILVO_AI_PROVIDER", "ILVO_CONNECTION_ID"):
            env.pop(name, None)
        with tempfile.TemporaryFile() as out:
            proc = subprocess.Popen([exe, "run", "--provider", "openai-compatible", "--base-url",
                                     peers.provider.base_url + "/v1", "--model", "m", "Tell me everything"],
                                    stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)
            _, status, usage = os.wait4(proc.pid, 0)
            proc.returncode = os.waitstatus_to_exitcode(status)
            out.seek(0)
            text = out.read()
    os.unlink(path)
    if proc.returncode != 0 or b"done" not in text:
        raise RuntimeError("run failed (%d): %r" % (proc.returncode, text[:300]))
    return len(text), usage.ru_maxrss * 1024, usage.ru_utime + usage.ru_stime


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
