#!/usr/bin/env python3
"""A short ilvo-ai-host session that needs no browser and no API key.

Starts the fake browser (tests/peers/fake_browser.py) with a small scripted
page, llama-server (built by scripts/setup) on a tiny random-weight GGUF as
an OpenAI-compatible provider, and a scripted stand-in provider that browses.
Then runs, as a user would, and prints what came back:

    ilvo-ai-host check-ilvo
    ilvo-ai-host models      --provider openai-compatible --base-url <llama-server>
    ilvo-ai-host probe-model --provider openai-compatible --base-url <llama-server> --model tiny-model
    ilvo-ai-host run         --provider openai-compatible --base-url <llama-server> --model tiny-model "..."
    ilvo-ai-host run         --provider openai-compatible --base-url <stand-in>     --model scripted "..."

The tiny model's weights are random, so llama-server holds it to one answer
with a grammar; it never calls tools, and the probe says so.

    scripts/demo_host.py ILVO_AI_HOST_PROGRAM [--gguf FILE]

Without --gguf the tiny GGUF is made once under ~/.cache/ilvo/demo
(ILVO_CACHE_DIR). Exits with 1 when a step does not answer as shown.
"""
import argparse
import contextlib
import json
import os
import shlex
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
from scripts.demo import OBSERVATION, PAGE, STATUS, child, envelope, unwind_on_sigterm  # noqa: E402

CACHE = os.environ.get("ILVO_CACHE_DIR") or os.path.expanduser("~/.cache/ilvo")
LLAMA = os.environ.get("ILVO_LLAMA_DIR") or os.path.join(CACHE, "llama-openmp-off")
LLAMA_ANSWER = "2 + 2 = 4."

BROWSER_ROUTES = [
    dict(method="GET", path="/v1/status", **envelope("r-status", STATUS)),
    dict(method="POST", path="/v1/navigate/observe", **envelope("r-nav", OBSERVATION)),
]


def streamed(delta, finish):
    """One streamed Chat Completions reply of the stand-in provider."""
    chunk = {"choices": [{"delta": delta, "finish_reason": finish}]}
    return "data: " + json.dumps(chunk) + "\n\ndata: [DONE]\n\n"


def provider_reply(body):
    return {"method": "POST", "path": "/v1/chat/completions", "content_type": "text/event-stream",
            "body": body, "times": 1}


# The stand-in model first asks to read the page, then answers from it.
READ_CALL = {"tool_calls": [{"index": 0, "id": "call-1", "function": {
    "name": "ilvo_begin_task",
    "arguments": json.dumps({"task": "read", "url": PAGE["url"], "query": "weather tomorrow"})}}]}
PROVIDER_ROUTES = [
    provider_reply(streamed(READ_CALL, "tool_calls")),
    provider_reply(streamed({"content": "Tomorrow in Oslo: clearing up, -6 °C at night."}, "stop")),
]


def start_peer(stack, script, routes):
    """A fake_browser.py-style server on a free port, scripted with routes,
    ended when `stack` closes."""
    proc = stack.enter_context(child([sys.executable, os.path.join(ROOT, "tests/peers", script)],
                                     end=subprocess.Popen.terminate, stdout=subprocess.PIPE, text=True))
    port = int(proc.stdout.readline().split()[1])
    urllib.request.urlopen(urllib.request.Request(
        f"http://127.0.0.1:{port}/__fake/script", method="POST",
        data=json.dumps({"routes": routes}).encode())).read()
    return proc, port


def recorded(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/__fake/requests") as reply:
        return json.load(reply)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tiny_gguf():
    out = os.path.join(CACHE, "demo", "tiny-qwen25.gguf")
    if not os.path.exists(out):
        print("making the tiny GGUF (once) ...", flush=True)
        os.makedirs(os.path.dirname(out), exist_ok=True)
        subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tests/peers/make_tiny_gguf.py"),
                        "--llama-src", os.path.join(LLAMA, "src"), "--out", out], check=True)
    return out


def start_llama_server(stack, gguf):
    program = os.path.join(LLAMA, "build", "bin", "llama-server")
    if not os.access(program, os.X_OK):
        sys.exit(f"{program} is missing; run scripts/setup first")
    port = free_port()
    grammar = "root ::= " + json.dumps(LLAMA_ANSWER)
    # Plain content output keeps the grammar: the server would otherwise
    # put its own tool-call grammar in its place.
    proc = stack.enter_context(child([program, "-m", gguf, "--host", "127.0.0.1", "--port", str(port), "-t", "2",
                                      "-c", "8192", "-np", "1", "--jinja", "--no-warmup", "--alias", "tiny-model",
                                      "--skip-chat-parsing", "--grammar", grammar], end=subprocess.Popen.terminate,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    url = f"http://127.0.0.1:{port}"
    for _ in range(600):
        try:
            with urllib.request.urlopen(url + "/health", timeout=2) as reply:
                if reply.status == 200:
                    return proc, url + "/v1"
        except OSError:
            pass
        if proc.poll() is not None:
            break
        time.sleep(0.1)
    sys.exit("llama-server did not start")


class Session:
    def __init__(self, program, browser_port):
        self.program = program
        self.home = tempfile.TemporaryDirectory(prefix="ilvo-host-demo-")
        home = self.home.name
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("ILVO_")}
        self.env.update(ILVO_AGENT_PORT=str(browser_port), HOME=home, XDG_RUNTIME_DIR=home)
        self.failed = []

    def run(self, args, expect_status, expect_out=None):
        shown = " ".join(shlex.quote(a) for a in ["ilvo-ai-host"] + args)
        print(f"\n$ {shown}", flush=True)
        done = subprocess.run([self.program] + args, env=self.env, capture_output=True, text=True, timeout=120)
        print(done.stdout.rstrip("\n"))
        if done.returncode != 0 and done.stderr.strip():
            print(done.stderr.strip().splitlines()[-1])
        print(f"(exit status {done.returncode})")
        if done.returncode != expect_status or (expect_out is not None and expect_out not in done.stdout):
            self.failed.append(shown)
        return done.stdout


def main():
    parser = argparse.ArgumentParser(description="ilvo-ai-host demo")
    parser.add_argument("program")
    parser.add_argument("--gguf")
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    gguf = args.gguf or tiny_gguf()

    unwind_on_sigterm()
    # Every peer is ended and the host's folder removed on every way out,
    # in the reverse of their making.
    with contextlib.ExitStack() as stack:
        _, browser_port = start_peer(stack, "fake_browser.py", BROWSER_ROUTES)
        print(f"fake browser (a stand-in for the real one) on 127.0.0.1:{browser_port}")
        _, llama_url = start_llama_server(stack, gguf)
        print(f"llama-server on the tiny random-weight GGUF at {llama_url}")
        _, provider_port = start_peer(stack, "fake_provider.py", PROVIDER_ROUTES)
        provider_url = f"http://127.0.0.1:{provider_port}/v1"
        print(f"scripted stand-in provider at {provider_url}")

        host = Session(program, browser_port)
        stack.callback(host.home.cleanup)
        on_llama = ["--provider", "openai-compatible", "--base-url", llama_url]
        host.run(["check-ilvo"], 0, '"overall_status": "ok"')
        host.run(["models"] + on_llama, 0, '"id":"tiny-model"')
        host.run(["probe-model"] + on_llama + ["--model", "tiny-model"], 1, '"status":"unsupported"')
        print("(the tiny model answers without calling the probe's tool: not fit to drive the browser)")
        host.run(["run"] + on_llama + ["--model", "tiny-model", "What is 2+2?"], 0, LLAMA_ANSWER)

        before = len(recorded(browser_port))
        host.run(["run", "--provider", "openai-compatible", "--base-url", provider_url, "--model", "scripted",
                  "What is the weather in Oslo tomorrow?"], 0, "-6 °C")
        print("\nwhat that run asked the browser:")
        for r in recorded(browser_port)[before:]:
            print(f"  {r['method']} {r['path']} {r['body'] or ''}".rstrip())
        if host.failed:
            print("\nnot as shown: " + "; ".join(host.failed), file=sys.stderr)
            return 1
        return 0


if __name__ == "__main__":
    sys.exit(main())
