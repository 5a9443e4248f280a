#!/usr/bin/env python3
"""Start-up cost of ilvo-ai-host against ilvo-mcp, measured in one hyperfine run.

    bench_host_cli.py [BUILD_DIR]     (default: build/release, else build/dev)

Times `ilvo-ai-host --version`, `tools` and `models --provider anthropic`
without a key (the JSON answer, no discovery) beside `ilvo-mcp --version`,
and prints each host command's mean as a ratio of the peer's. Goal: the
host's `--version` at most 1.5x the peer's (a local decision pays this
start-up once per step). Commands that end with status 1 by design are run
with --ignore-failure.
"""
import json
import os
import subprocess
import sys
import tempfile

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
build = sys.argv[1] if len(sys.argv) > 1 else next(
    (os.path.join(root, "build", p) for p in ("release", "dev")
     if os.path.exists(os.path.join(root, "build", p, "ilvo-ai-host", "main", "ilvo-ai-host"))),
    None)
if build is None:
    sys.exit("build the host first (cmake --build --preset release)")
host = os.path.join(build, "ilvo-ai-host", "main", "ilvo-ai-host")
mcp = os.path.join(build, "ilvo-tools", "cli", "ilvo-mcp")

commands = {
    "ilvo-mcp --version": f"{mcp} --version",
    "host --version": f"{host} --version",
    "host tools": f"{host} tools",
    "host models --provider anthropic": f"{host} models --provider anthropic",
}
with tempfile.NamedTemporaryFile(suffix=".json") as out:
    args = ["hyperfine", "--ignore-failure", "--warmup", "20", "--min-runs", "200", "-N", "--export-json", out.name]
    for name, command in commands.items():
        args += ["-n", name, command]
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
    results = {r["command"]: r for r in json.load(open(out.name))["results"]}

peer = results["ilvo-mcp --version"]["mean"]
print(f"{'command':36} {'mean ms':>9} {'ratio':>7}")
for name in commands:
    mean = results[name]["mean"]
    print(f"{name:36} {mean * 1000:9.3f} {mean / peer:7.2f}")
ratio = results["host --version"]["mean"] / peer
print(f"host start-up: {ratio:.2f}x ilvo-mcp's (goal <= 1.5: {'met' if ratio <= 1.5 else 'NOT met'})")
