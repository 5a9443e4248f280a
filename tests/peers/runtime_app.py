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


POLICIES = ("start", "deny", "silent")


def main() -> int:
    args = sys.argv[1:]
    policy = "start"
    if args[:1] == ["--policy"]:
        policy, args = (args[1] if len(args) > 1 else ""), args[2:]
        if policy not in POLICIES:
            sys.exit("runtime_app.py: --policy takes one of " + ", ".join(POLICIES))
    if args[:1] == ["--"]:
        args = args[1:]
    if not args:
        sys.exit("usage: runtime_app.py [--policy start|deny|silent] -- PROGRAM ARGS...")
    try:
        runtime = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    except OSError as e:
        # Said plainly: the usual cause is a program not built yet.
        hint = " (not built yet? The README's ilvo-models section says how to build it.)" \
            if isinstance(e, FileNotFoundError) else ""
        print(f"runtime_app.py: cannot run {args[0]}: {e.strerror}{hint}", file=sys.stderr)
        return 127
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
