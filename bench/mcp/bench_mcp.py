#!/usr/bin/env python3
"""ilvo-mcp overhead, measured against the fake browser in one run.

    bench/mcp/bench_mcp.py ILVO_MCP_PROGRAM [N]

1. N ilvo_status calls through ilvo-mcp, one after another, versus the HTTP
   requests those calls make sent straight to the fake browser (every call
   checks the browser's health first, then asks for its status: two
   requests), and versus the N status requests alone. Prints the per-call
   times and the ratios.
2. Time from starting ilvo-mcp to its initialize reply (best of 30).
"""
import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import demo  # the scripted page and routes  # noqa: E402


def main():
    program = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    fake = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests/peers/fake_browser.py")],
                            stdout=subprocess.PIPE, text=True)
    try:
        port = int(fake.stdout.readline().split()[1])
        base = f"http://127.0.0.1:{port}"
        urllib.request.urlopen(urllib.request.Request(base + "/__fake/script", method="POST",
                                                      data=json.dumps({"routes": demo.ROUTES}).encode())).read()
        home = tempfile.mkdtemp(prefix="ilvo-bench-")
        env = dict(os.environ, ILVO_AGENT_PORT=str(port), HOME=home, XDG_RUNTIME_DIR=home)
        init_line = json.dumps({"jsonrpc": "2.0", "id": 0, "method": "initialize",
                                "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                                           "clientInfo": {"name": "bench", "version": "1"}}}) + "\n"

        # Start-up to the initialize reply.
        starts = []
        for _ in range(30):
            t0 = time.perf_counter()
            p = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
            p.stdin.write(init_line)
            p.stdin.flush()
            p.stdout.readline()
            starts.append(time.perf_counter() - t0)
            p.stdin.close()
            p.wait()

        # N tool calls through ilvo-mcp.
        p = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        p.stdin.write(init_line)
        p.stdin.flush()
        p.stdout.readline()
        t0 = time.perf_counter()
        for i in range(n):
            p.stdin.write(json.dumps({"jsonrpc": "2.0", "id": i + 1, "method": "tools/call",
                                      "params": {"name": "ilvo_status", "arguments": {}}}) + "\n")
            p.stdin.flush()
            reply = json.loads(p.stdout.readline())
            assert not reply["result"].get("isError"), reply
        through = (time.perf_counter() - t0) / n
        p.stdin.close()
        p.wait()

        # The same requests straight to the fake, a fresh connection each as the client makes them.
        def direct(paths):
            t = time.perf_counter()
            for _ in range(n):
                for path in paths:
                    urllib.request.urlopen(base + path).read()
            return (time.perf_counter() - t) / n

        both = direct(["/v1/health", "/v1/status"])
        status_only = direct(["/v1/status"])
    finally:
        fake.terminate()
        fake.wait()

    print(f"{n} ilvo_status calls through ilvo-mcp: {through * 1e3:.3f} ms per call")
    print(f"same requests straight to the fake (health + status): {both * 1e3:.3f} ms per call"
          f" -> ratio {through / both:.2f}x")
    print(f"status requests alone: {status_only * 1e3:.3f} ms per call -> ratio {through / status_only:.2f}x")
    print(f"start to initialize reply: best {min(starts) * 1e3:.2f} ms,"
          f" median {sorted(starts)[len(starts) // 2] * 1e3:.2f} ms")


if __name__ == "__main__":
    main()
