#!/usr/bin/env python3
"""A long answer streamed in many small pieces through `ilvo-ai-host chat`,
as the browser app reads it: the fake provider (tests/peers) sends the
answer as Chat Completions deltas as fast as loopback carries them, and a
reader that keeps up takes every event line.

    bench/chat_stream/bench_chat_stream.py ILVO_AI_HOST

For each answer it prints the bytes of event lines per answer byte (the
answer written once would be 1; the closing "assistant" event alone is
about 1), the progress events and their rate, and the growth of the host's
peak memory per answer byte. Goal: output at most a few dozen times the
answer (<= 36) and memory a small multiple of it, whatever the number of
pieces.
"""
import json
import os
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))

from chat_ui import Chat, Peers, check_event_line, peak_memory, write_delta_stream  # noqa: E402

LINE = "The price of the Pro plan is listed under \"Plans\": 20 € a month, naïve search results.\n"


def one(exe, chars, delta, tmp):
    answer = (LINE * (chars // len(LINE) + 1))[:chars]
    path = os.path.join(tmp, "stream.sse")
    write_delta_stream(path, answer, delta)
    with Peers() as peers:
        peers.provider.script([{"method": "POST", "path": "/v1/chat/completions", "content_type": "text/event-stream",
                                "body_file": path, "chunk_size": 65536, "times": 1}])
        with Chat(exe, peers) as chat:
            chat.ready()
            before = peak_memory(chat.proc.pid)
            started = time.monotonic()
            chat.send({"type": "prompt", "content": "Tell me everything"})
            fd = chat.proc.stdout.fileno()
            pending, total, progress, final = b"", 0, 0, None
            while final is None:
                chunk = os.read(fd, 1 << 20)
                if not chunk:
                    raise RuntimeError("output ended: " + chat.stderr())
                total += len(chunk)
                pending += chunk
                *lines, pending = pending.split(b"\n")
                for raw in lines:
                    if raw.startswith(b'{"type":"assistant_progress"'):
                        progress += 1
                    elif raw.startswith(b'{"type":"assistant"') or raw.startswith(b'{"type":"error"'):
                        final = check_event_line(raw + b"\n")
            elapsed = time.monotonic() - started
            grown = peak_memory(chat.proc.pid) - before
            if final != {"type": "assistant", "content": answer}:
                raise RuntimeError("the final event differs from the answer: %r" % str(final)[:200])
            chat.finish()
    size = len(answer.encode())
    return size, total / size, progress, elapsed, grown / size


def main():
    exe = sys.argv[1]
    worst = 0.0
    with tempfile.TemporaryDirectory() as tmp:
        for chars, delta in ((100_000, 20), (1_000_000, 1000), (1_000_000, 20)):
            size, ratio, progress, elapsed, memory = one(exe, chars, delta, tmp)
            worst = max(worst, ratio)
            print("%7d-byte answer in %6d deltas: %.1f output bytes per answer byte, %d progress events in %.2f s "
                  "(%.0f/s), peak memory +%.1f bytes per answer byte"
                  % (size, (chars + delta - 1) // delta, ratio, progress, elapsed, progress / elapsed, memory))
    print("goal: output <= 36 bytes per answer byte: %s" % ("met" if worst <= 36 else "NOT met"))


if __name__ == "__main__":
    main()
