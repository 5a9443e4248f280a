#!/usr/bin/env python3
"""Drives the built line-protocol programs as a client would, with hostile
input: mutated lines, over-long lines, invalid UTF-8, deep nesting, input cut
off mid-line, and many concurrent requests with cancellations.

For every session it checks that each line written is one well-formed JSON
object of the program's protocol, that no request id is answered more often
than requests carried it, and that the process exits by itself at the end of
input (with success, or with its documented failure for input it must
refuse), with nothing from the sanitizers.

Usage: drive_processes.py BUILD_DIR [--rounds N] [--seed S]
"""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "peers"))
from chat_ui import (WEATHER_OBSERVATION, Peers, ProtocolError, browser_route, check_event_line,  # noqa: E402
                     provider_route, text_reply, tool_call_reply)

TIMEOUT = 60


def strict_json(line):
    def refuse(name):
        raise ValueError(f"non-standard constant {name}")
    return json.loads(line, parse_constant=refuse)


class Session:
    def __init__(self, argv, env):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env)
        self.out, self.err = [], b""
        self.readers = [threading.Thread(target=self._read_out), threading.Thread(target=self._read_err)]
        for t in self.readers:
            t.start()

    def _read_out(self):
        for line in self.proc.stdout:
            self.out.append(line)

    def _read_err(self):
        self.err = self.proc.stderr.read()

    def send(self, data):
        try:
            self.proc.stdin.write(data)
            self.proc.stdin.flush()
        except BrokenPipeError:
            pass

    def finish(self):
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        try:
            code = self.proc.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("the process did not exit at the end of its input")
        for t in self.readers:
            t.join()
        return code


def check_common(name, session, code, allowed_codes):
    err = session.err.decode("utf-8", "replace")
    assert "Sanitizer" not in err and "runtime error:" not in err, f"{name}: sanitizer report:\n{err[-4000:]}"
    assert code in allowed_codes, f"{name}: exit code {code}, expected one of {allowed_codes}\n{err[-2000:]}"
    lines = []
    for raw in session.out:
        assert raw.endswith(b"\n"), f"{name}: a reply without its line feed: {raw[:200]!r}"
        try:
            value = strict_json(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as e:
            raise AssertionError(f"{name}: a reply that is not JSON ({e}): {raw[:200]!r}")
        assert isinstance(value, dict), f"{name}: a reply that is not an object: {raw[:200]!r}"
        lines.append(value)
    return lines


def mutate(rng, line):
    data = bytearray(line)
    for _ in range(rng.randint(1, 4)):
        op = rng.randrange(5)
        at = rng.randrange(len(data) + 1)
        if op == 0 and data:
            data[min(at, len(data) - 1)] = rng.randrange(256)
        elif op == 1:
            data[at:at] = bytes([rng.choice(b'{}[]",:\\0-9aeE.+ \xc3\xff\x00')])
        elif op == 2 and data:
            del data[at:at + rng.randint(1, 8)]
        elif op == 3:
            data[at:at] = rng.choice([b'"\\ud800"', b"1e999", b"-0", b"18446744073709551616", b"null", b"[]", b"{}"])
        else:
            data[at:at] = data[:rng.randint(0, len(data))]
    return bytes(data).replace(b"\n", b" ")


def mutated_rounds(rng, base, rounds):
    """Each round: the base session with about four lines in ten mutated."""
    for r in range(rounds):
        yield r, [mutate(rng, line) + b"\n" if rng.random() < 0.4 else line for line in base]


def hostile_sessions(run, rng, base, rounds, label, head, nested, invalid, mutated_codes, invalid_codes):
    """The sessions every program gets: the base session, mutated rounds,
    deep nesting after the first `head` lines, then invalid UTF-8 there."""
    run(base, name=f"{label}: a session")
    for r, lines in mutated_rounds(rng, base, rounds):
        run(lines, allowed_codes=mutated_codes, name=f"{label}: mutated round {r}")
    run(base[:head] + [b"[" * 100000 + b"]" * 100000 + b"\n", nested], name=f"{label}: nesting")
    run(base[:head] + invalid, allowed_codes=invalid_codes, name=f"{label}: invalid UTF-8")


def encode(message):
    return json.dumps(message, separators=(",", ":")).encode() + b"\n"


# ---------------------------------------------------------------- ilvo-mcp

def mcp_messages(rng, count):
    out = [{"jsonrpc": "2.0", "id": 0, "method": "initialize",
            "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                       "clientInfo": {"name": "driver", "version": "1"}}},
           {"jsonrpc": "2.0", "method": "notifications/initialized"}]
    for i in range(1, count):
        pick = rng.randrange(6)
        ident = rng.choice([i, str(i), i * 1000003])
        if pick == 0:
            out.append({"jsonrpc": "2.0", "id": ident, "method": "tools/list"})
        elif pick == 1:
            out.append({"jsonrpc": "2.0", "id": ident, "method": "ping"})
        elif pick == 2:
            out.append({"jsonrpc": "2.0", "id": ident, "method": "tools/call",
                        "params": {"name": rng.choice(["ilvo_list_sessions", "ilvo_status", "nope"]),
                                   "arguments": {}}})
        elif pick == 3:
            out.append({"jsonrpc": "2.0", "method": "notifications/cancelled",
                        "params": {"requestId": rng.choice([i - 1, str(i - 1), "zz"])}})
        elif pick == 4:
            out.append({"jsonrpc": "2.0", "id": ident, "method": "unknown/method"})
        else:
            out.append({"jsonrpc": "2.0", "id": ident, "method": "server/discover"})
    return out


def mcp_key(ident):
    if isinstance(ident, bool) or ident is None:
        return None
    if isinstance(ident, str):
        return "s:" + ident
    if isinstance(ident, int):
        return ("i:" if -2**63 <= ident < 2**63 else "u:") + str(ident)
    return None


def sent_objects(lines):
    """The lines sent that are JSON objects, parsed."""
    for raw in lines:
        try:
            value = strict_json(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError, RecursionError):
            continue
        if isinstance(value, dict):
            yield value


def mcp_sent_keys(lines):
    keys = {}
    for value in sent_objects(lines):
        key = mcp_key(value.get("id"))
        if key:
            keys[key] = keys.get(key, 0) + 1
    return keys


def run_mcp(binary, env, lines, tail=b"", allowed_codes=(0,), name="mcp"):
    session = Session([binary], env)
    for line in lines:
        session.send(line)
    session.send(tail)
    code = session.finish()
    replies = check_common(name, session, code, allowed_codes)
    sent = mcp_sent_keys(lines)
    seen = {}
    for reply in replies:
        assert reply.get("jsonrpc") == "2.0", f"{name}: not JSON-RPC 2.0: {reply}"
        assert ("result" in reply) != ("error" in reply), f"{name}: neither or both of result and error: {reply}"
        key = mcp_key(reply.get("id"))
        if key:
            seen[key] = seen.get(key, 0) + 1
            assert seen[key] <= sent.get(key, 0), f"{name}: id answered more often than asked: {reply}"
    return replies


def drive_mcp(binary, env, rng, rounds):
    base = [encode(m) for m in mcp_messages(rng, 40)]
    hostile_sessions(lambda lines, **kw: run_mcp(binary, env, lines, **kw), rng, base, rounds, "mcp", 2,
                     b'{"jsonrpc":"2.0","id":' + b"[" * 5000 + b"\n",
                     [b'{"jsonrpc":"2.0","id":1,"method":"ping","x":"\xff\xfe"}\n', b"\xc0\x80\xed\xa0\x80\n"],
                     (0,), (0,))
    run_mcp(binary, env, base[:3], tail=b'{"jsonrpc":"2.0","id":99,"method":"pi', name="mcp: cut off")
    # The line limit is 16 MiB with its line feed: the loop stops with its
    # failure and never answers the line.
    run_mcp(binary, env, base[:2] + [b'{"x":"' + b"a" * (16 << 20) + b'"}\n'], allowed_codes=(0, 1),
            name="mcp: over-long line")
    calls = [encode({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                     "params": {"name": "ilvo_list_sessions", "arguments": {}}}) for i in range(200)]
    cancels = [encode({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": i}})
               for i in range(0, 200, 2)]
    mixed = base[:2] + [x for pair in zip(calls, cancels + calls[:100]) for x in pair]
    run_mcp(binary, env, mixed, name="mcp: concurrent calls and cancellations")


# ---------------------------------------------------------------- ilvo-models

def run_models(binary, models_dir, env, lines, tail=b"", allowed_codes=(0,), name="models"):
    session = Session([binary, "--models-agent", "--keychain-service", "ilvo-driver", "--models-directory",
                       models_dir], env)
    for line in lines:
        session.send(line)
    session.send(tail)
    code = session.finish()
    replies = check_common(name, session, code, allowed_codes)
    sent = {}
    for value in sent_objects(lines):
        if isinstance(value.get("id"), str) and isinstance(value.get("method"), str):
            sent[value["id"]] = sent.get(value["id"], 0) + 1
    finals = {}
    for reply in replies:
        assert isinstance(reply.get("id"), str) and isinstance(reply.get("type"), str), f"{name}: {reply}"
        if reply["type"] == "result":
            finals[reply["id"]] = finals.get(reply["id"], 0) + 1
            assert finals[reply["id"]] <= sent.get(reply["id"], 0), f"{name}: id answered twice: {reply}"
    return replies


def models_messages(rng, count):
    methods = ["providers.list", "inventory.list", "catalog.list", "unknown.method", "cancel"]
    out = []
    for i in range(count):
        method = rng.choice(methods)
        params = {"requestId": str(i - 1)} if method == "cancel" else {}
        out.append({"id": str(i), "method": method, "params": params})
    return out


def drive_models(binary, env, rng, rounds):
    with tempfile.TemporaryDirectory() as models_dir:
        base = [encode(m) for m in models_messages(rng, 30)]
        # Invalid UTF-8 and over-long lines end the agent with its failure.
        hostile_sessions(lambda lines, **kw: run_models(binary, models_dir, env, lines, **kw), rng, base, rounds,
                         "models", 3, b'{"id":' + b"{" * 3000 + b"\n", [b'{"id":"x","method":"\xff"}\n'], (0, 1),
                         (1,))
        run_models(binary, models_dir, env, base[:3] + [b'{"id":"' + b"a" * 3_000_001 + b'"}\n'],
                   allowed_codes=(1,), name="models: over-long line")
        run_models(binary, models_dir, env, base[:3], tail=b'{"id":"9","method":"provid', allowed_codes=(0, 1),
                   name="models: cut off")
        many = []
        for i in range(100):
            many.append(encode({"id": f"c{i}", "method": "providers.list", "params": {}}))
            many.append(encode({"id": f"k{i}", "method": "cancel", "params": {"requestId": f"c{i}"}}))
            many.append(encode({"id": f"c{i}", "method": "providers.list", "params": {}}))
        run_models(binary, models_dir, env, many, name="models: concurrent requests and cancellations")


# ---------------------------------------------------------------- ilvo-ai-host chat

CHAT_EVENTS = {"ready", "assistant_progress", "activity", "action", "usage", "assistant", "restored", "cleared",
               "error"}
SETTLING = {"assistant", "error", "restored", "cleared"}


def run_chat(binary, peers, env, lines, tail=b"", allowed_codes=(0,), name="chat"):
    # Every answer the provider may be asked for: text, or a browser tool
    # call followed by text. Left-over routes are cleared for the next run.
    peers.provider.reset()
    peers.provider.script([provider_route(text_reply("Noted.")) for _ in range(3)] + [
        provider_route(tool_call_reply("call-1", "ilvo_begin_task",
                                       {"task": "interact", "url": "https://example.test/weather"})),
        provider_route(text_reply("Light snow, -3 \u00b0C."))] * 2 + [provider_route(text_reply("Done."))] * 200)
    session = Session([binary, "chat", "--session-id", "A", "--provider", "openai-compatible", "--model", "m",
                       "--base-url", peers.provider.base_url + "/v1"], env)
    for line in lines:
        session.send(line)
    session.send(tail)
    code = session.finish()
    err = session.err.decode("utf-8", "replace")
    assert "Sanitizer" not in err and "runtime error:" not in err, f"{name}: sanitizer report:\n{err[-4000:]}"
    assert code in allowed_codes, f"{name}: exit code {code}, expected one of {allowed_codes}\n{err[-2000:]}"
    events = []
    for raw in session.out:
        try:
            events.append(check_event_line(raw))
        except (ProtocolError, UnicodeDecodeError, ValueError) as e:
            raise AssertionError(f"{name}: a malformed event line ({e}): {raw[:200]!r}")
    assert events and events[0]["type"] == "ready", f"{name}: no ready event first\n{err[-2000:]}"
    assert all(e["type"] in CHAT_EVENTS for e in events), f"{name}: an unknown event type"
    assert all(e["type"] != "ready" for e in events[1:]), f"{name}: ready twice"
    # One request per line: each settles once; a chat that ran to the end
    # of its input settled every line it was sent.
    settled = sum(e["type"] in SETTLING for e in events)
    requests = sum(line.count(b"\n") for line in lines) + (1 if tail else 0)
    assert settled <= requests, f"{name}: {settled} settling events for {requests} request lines"
    if code == 0:
        assert settled == requests, f"{name}: {settled} settling events for {requests} request lines\n{err[-2000:]}"
    return events


def chat_messages(rng, count):
    page = {"session_id": "A", "url": "https://example.test/weather", "revision": 3}
    out = []
    for i in range(count):
        pick = rng.randrange(5)
        if pick == 0:
            out.append({"type": "prompt", "content": f"Question {i}?", "current_page": page,
                        "response_call_limit": rng.choice([1, 4, 64])})
        elif pick == 1:
            out.append({"type": "prompt", "content": f"Hello {i} \u00e9\U0001f600", "system_prompt": "Be brief."})
        elif pick == 2:
            out.append({"type": "restore", "messages": [{"role": "user", "content": "a"},
                                                        {"role": "assistant", "content": "b"}]})
        elif pick == 3:
            out.append({"type": "clear"})
        else:
            out.append({"type": "prompt", "content": "x", "response_call_limit": rng.choice([0, 513, -1])})
    return out


def drive_chat(binary, env, rng, rounds):
    with Peers() as peers:
        observe = browser_route("POST", "/v1/navigate/observe", WEATHER_OBSERVATION, "r-nav")
        peers.browser.script(Peers.browser_routes(observe))
        env = dict(env, ILVO_AGENT_PORT=str(peers.browser.port), ILVO_MODELS_KEYCHAIN_SERVICE="ilvo-driver",
                   NO_PROXY="127.0.0.1", no_proxy="127.0.0.1")
        for variable in ("ILVO_SESSION_ID", "ILVO_AI_PROVIDER", "ILVO_CONNECTION_ID"):
            env.pop(variable, None)
        base = [encode(m) for m in chat_messages(rng, 12)]
        # Invalid UTF-8 ends the chat with its failure, after what came before.
        hostile_sessions(lambda lines, **kw: run_chat(binary, peers, env, lines, **kw), rng, base, rounds, "chat", 2,
                         b'{"type":' + b"{" * 3000 + b"\n", [b'{"type":"prompt","content":"\xff"}\n'], (0, 1), (1,))
        run_chat(binary, peers, env, base[:2], tail=b'{"type":"prompt","cont', name="chat: cut off")
        # Over the 64 MiB line limit: an error event, and the chat goes on.
        run_chat(binary, peers, env, [encode({"type": "prompt", "content": "a" * (65 << 20)}), base[0]],
                 name="chat: over-long line")
        # Requests sent while a prompt is still running wait for their turn.
        many = [encode({"type": "prompt", "content": f"q{i}"}) if i % 3 else encode({"type": "clear"})
                for i in range(60)]
        run_chat(binary, peers, env, many, name="chat: requests while prompts run")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--seed", type=int, default=45)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                   ILVO_APP_PATH=os.path.join(home, "no-such-app"))
        drive_mcp(os.path.join(args.build_dir, "ilvo-tools/cli/ilvo-mcp"), env, rng, args.rounds)
        drive_models(os.path.join(args.build_dir, "ilvo-models/main/ilvo-models"), env, rng, args.rounds)
        drive_chat(os.path.join(args.build_dir, "ilvo-ai-host/main/ilvo-ai-host"), env, rng, args.rounds)
    print(f"drive_processes: {args.rounds} mutated rounds per program, seed {args.seed}: no fault")


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        print(f"drive_processes: {e}", file=sys.stderr)
        sys.exit(1)
