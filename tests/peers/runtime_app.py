#!/usr/bin/env python3
"""Plays the browser application in front of `ilvo-models --models-runtime`.

Starts the runtime with the given command, prints its announcement line and
every later event line on standard output, and answers each "loadRequested"
line by policy: "start" (the default), "deny" or "silent" (no answer). Lines
typed on standard input are passed to the runtime as control lines; the end
of standard input closes the runtime's control input, and this program ends
with the runtime's exit status.

  runtime_app.py [--policy start|deny|silent] -- PROGRAM ARGS...
"""
import json
import subprocess
import sys
import threading


def main() -> int:
    args = sys.argv[1:]
    policy = "start"
    if args[:1] == ["--policy"]:
        policy, args = args[1], args[2:]
    if args[:1] == ["--"]:
        args = args[1:]
    runtime = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    lock = threading.Lock()

    def control(line: str) -> None:
        with lock:
            try:
                runtime.stdin.write(line.encode())
                runtime.stdin.flush()
            except (BrokenPipeError, ValueError):
                pass

    def events() -> None:
        for raw in runtime.stdout:
            sys.stdout.write(raw.decode())
            sys.stdout.flush()
            event = json.loads(raw)
            if event.get("type") == "loadRequested" and policy != "silent":
                action = "start" if policy == "start" else "deny"
                control(json.dumps({"action": action, "modelId": event["modelId"]}) + "\n")

    reader = threading.Thread(target=events, daemon=True)
    reader.start()
    for line in sys.stdin:
        control(line)
    with lock:
        runtime.stdin.close()
    status = runtime.wait()
    # The runtime has ended, so its output ends: every line it wrote is
    # passed on, however long that takes here.
    reader.join()
    return status


if __name__ == "__main__":
    sys.exit(main())
