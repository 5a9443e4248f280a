#!/usr/bin/env python3
"""The evaluate worker against curl, in one run, through the scripted
decision service on loopback.

    bench/evaluate/bench_evaluate.py N PROGRAM [ARGS...]

PROGRAM ARGS is the worker command, e.g. build/release/ilvo-ai-host/main/
ilvo-ai-host evaluate. For a small request
and one whose body is near 2,000,000 bytes, it times N runs of the worker
answering one qeth request (process start, line in, POST, answer line out)
and N runs of `curl` posting the same body to the same service, and prints
the medians and their ratio. Goal: at most 2 (the worker is a process
start, a line each way and the same POST).
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

REPLY = {"model": "m", "answers": {"q": {"type": "choice", "choice": "no", "probabilities": {"no": 0.6, "yes": 0.4},
                                         "confidence": 0.2}}, "usage": {"input_tokens": 1, "output_tokens": 2}}


def request(state_bytes):
    return {"state": "x" * state_bytes, "model": "m",
            "questions": {"q": {"type": "choice", "instructions": "Pick one.", "criteria": {"yes": 1, "no": 2}}}}


def time_worker(command, line, n):
    times = []
    for _ in range(n):
        start = time.perf_counter()
        p = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        p.stdin.write(line)
        p.stdin.flush()
        out = p.stdout.readline()
        times.append(time.perf_counter() - start)
        p.stdin.close()
        p.wait()
        assert out.startswith(b'{"type":"result"'), out[:200]
    return statistics.median(times)


def time_curl(url, body_file, n):
    times = []
    for _ in range(n):
        start = time.perf_counter()
        out = subprocess.run(["curl", "-s", "-X", "POST", "-H", "Authorization: Bearer k", "-H",
                              "Content-Type: application/json", "--data-binary", "@" + body_file, url],
                             check=True, capture_output=True).stdout
        times.append(time.perf_counter() - start)
        assert out.startswith(b'{"model"'), out[:200]
    return statistics.median(times)


def main():
    n = int(sys.argv[1])
    command = sys.argv[2:]
    work = tempfile.mkdtemp(prefix="bench-evaluate-")
    script = os.path.join(work, "script.json")
    with open(script, "w") as f:
        json.dump([{"status": 200, "body": json.dumps(REPLY)}], f)
    fake = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests/peers/fake_decisions.py"), "--script", script,
                             "--record", os.devnull], stdout=subprocess.PIPE, text=True)
    try:
        url = f"http://127.0.0.1:{int(fake.stdout.readline())}/v1/pellow"
        for name, size in (("small", 10), ("near 2,000,000 bytes", 1_999_800)):
            req = request(size)
            body = json.dumps(req, separators=(",", ":"), ensure_ascii=False)
            body_file = os.path.join(work, "body.json")
            with open(body_file, "w") as f:
                f.write(body)
            line = (json.dumps({"request": req, "backend": {"kind": "qeth", "endpoint": url}, "apiKey": "k"},
                               separators=(",", ":")) + "\n").encode()
            time_worker(command, line, 3)  # warm caches
            worker = time_worker(command, line, n)
            curl = time_curl(url, body_file, n)
            print(f"{name} ({len(body)} bytes): worker {worker * 1000:.2f} ms, curl {curl * 1000:.2f} ms, "
                  f"ratio {worker / curl:.2f} (median of {n}; goal <= 2)")
    finally:
        fake.terminate()
        fake.wait()


if __name__ == "__main__":
    main()
