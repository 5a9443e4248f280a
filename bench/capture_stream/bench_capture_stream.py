#!/usr/bin/env python3
"""Peak memory per streamed byte of the two ilvo_capture readers: ilvo-mcp's
handler, whose result holds every event, and the host's capture body
(bench_capture_host), whose output needs only the completion report. The
fake browser (tests/peers) streams small valid capture.progress events, as
a long capture reports itself, then capture.completed and capture.finished.

    bench/capture_stream/bench_capture_stream.py ILVO_MCP BENCH_CAPTURE_HOST [MiB]

Prints, for each reader, the growth of its peak resident memory during the
call per streamed byte. The MCP result carries the events twice (structured
and as text), so its floor is about 3; the host's is 0.
"""
import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))

from chat_ui import Fake  # noqa: E402

HEALTH = {"method": "GET", "path": "/v1/health", "headers": {"X-Request-Id": "h1"},
          "json": {"status": "ok", "request_id": "h1",
                   "data": {"version": "0.1.200", "pid": 7, "browser_proxy_port": 0, "worker": {"state": "ready"}}},
          "times": 1000}


def write_stream(path, mib):
    size = 0
    with open(path, "w") as f:
        i = 0
        while size < mib << 20:
            line = json.dumps({"status": "ok", "request_id": "r1", "event": "capture.progress",
                               "data": {"stage": "loading", "elapsed_ms": i}}, separators=(",", ":")) + "\n"
            f.write(line)
            size += len(line)
            i += 1
        for event, data in (("capture.completed", {"session_id": "s1", "url": "https://example.test/",
                                                   "target_http_status": 200}),
                            ("capture.finished", {"exit_code": 0})):
            line = json.dumps({"status": "ok", "request_id": "r1", "event": event, "data": data}) + "\n"
            f.write(line)
            size += len(line)
    return size, i


def serve(browser, path):
    browser.script([HEALTH, {"method": "POST", "path": "/v1/captures", "headers": {"X-Request-Id": "r1"},
                             "content_type": "application/x-ndjson", "body_file": path, "chunk_size": 1 << 16,
                             "times": 1}])


def peak_memory(pid):
    with open("/proc/%d/status" % pid) as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM:"))


def mcp_growth(exe, browser, tmp):
    env = dict(os.environ, ILVO_AGENT_PORT=str(browser.port), HOME=tmp, XDG_RUNTIME_DIR=tmp,
               ILVO_APP_PATH=os.path.join(tmp, "no-app"))
    p = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    p.stdin.write(json.dumps({"jsonrpc": "2.0", "id": 0, "method": "initialize",
                              "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                                         "clientInfo": {"name": "bench", "version": "1"}}}).encode() + b"\n")
    p.stdin.flush()
    p.stdout.readline()
    before = peak_memory(p.pid)
    p.stdin.write(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                              "params": {"name": "ilvo_capture", "arguments": {"url": "https://example.test/"}}})
                  .encode() + b"\n")
    p.stdin.flush()
    reply = p.stdout.readline()
    grown = peak_memory(p.pid) - before
    p.stdin.close()
    p.wait()
    result = json.loads(reply)["result"]
    assert not result["isError"], reply[:300]
    return grown, len(result["structuredContent"]["events"])


def main():
    mcp, host = sys.argv[1:3]
    mib = int(sys.argv[3]) if len(sys.argv) > 3 else 32
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "capture.ndjson")
        size, progress = write_stream(path, mib)
        browser = Fake("fake_provider.py")
        try:
            serve(browser, path)
            grown, events = mcp_growth(mcp, browser, tmp)
            print("ilvo-mcp ilvo_capture: %d MiB in %d events (%d kept): peak memory +%.2f bytes per streamed byte"
                  % (size >> 20, progress + 2, events, grown / size))
            serve(browser, path)
            out = subprocess.run([host, str(browser.port)], check=True, capture_output=True, text=True).stdout.split()
            print("host ilvo_capture:     %d MiB in %d events: peak memory +%.2f bytes per streamed byte"
                  % (size >> 20, progress + 2, int(out[1]) / size))
        finally:
            browser.close()


if __name__ == "__main__":
    main()
