#!/usr/bin/env python3
"""Long replies streamed in many small pieces through `ilvo-ai-host chat`,
as the browser app reads them (tests/peers/chat_ui.py plays the app and a
fake Chat Completions provider).

    bench/chat_stream/bench_chat_stream.py ILVO_AI_HOST

First the answer's text at loopback speed and at a real model's pace (20
characters every 4 ms, 5 KB/s, with the built-in 40 ms progress pace): the
bytes of event lines per answer byte (the answer written once would be 1;
the closing "assistant" event alone is about 1), the progress events, and
the host's peak memory growth per answer byte, for a reader that keeps up
and one that pauses until the whole reply was read. Goal: at most 10 output
bytes per answer byte at every size and pace.

Then every fold of a reply (text, reasoning text, tool arguments, reasoning
details, text and tool deltas in turn) at S, 4S and 16S, at loopback speed
and at a pace scaled 40 times (a chunk per millisecond, progress at most
once per millisecond), with both readers: output bytes, peak memory and CPU
time, and how much each grows from S to 16S against the 16 of linear.
"""
import os
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))

from chat_ui import FOLDS, measure_chat_fold  # noqa: E402


def answers(exe, tmp):
    worst = 0.0
    for size, pace_ms in ((100_000, 0), (1_000_000, 0), (20_000, 4), (80_000, 4)):
        for paused in (False, True):
            started = time.monotonic()
            output, memory, cpu = measure_chat_fold(exe, "text", size, pace_ms, paused, tmp=tmp)
            ratio = output / size
            worst = max(worst, ratio)
            print("%8d-byte answer, %-8s %-6s reader: %5.1f output bytes per answer byte, peak memory +%5.1f "
                  "bytes per answer byte, %.2f s CPU in %.1f s"
                  % (size, "5 KB/s," if pace_ms else "loopback,", "paused" if paused else "fast", ratio,
                     memory / size, cpu, time.monotonic() - started))
    print("goal: output <= 10 bytes per answer byte at every size and pace: %s" % ("met" if worst <= 10 else "NOT met"))


def folds(exe, tmp):
    sizes = {"details": 500}
    for fold in FOLDS:
        base = sizes.get(fold, 4000)
        for pace_ms in (0, 1):
            for paused in (False, True):
                figures = [measure_chat_fold(exe, fold, s, pace_ms, paused, interval_ms=1, tmp=tmp)
                           for s in (base, 4 * base, 16 * base)]
                (o1, m1, c1), _, (o3, m3, c3) = figures
                print("%-9s %-8s %-6s S=%-5d output %9d -> %9d (x%5.1f), memory +%6.1f -> +%6.1f MB, CPU %.2f -> %.2f s"
                      % (fold, "paced" if pace_ms else "loopback", "paused" if paused else "fast", base, o1, o3,
                         o3 / max(o1, 1), m1 / 1e6, m3 / 1e6, c1, c3))
    print("(16S against S: linear is x16)")


def main():
    exe = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        answers(exe, tmp)
        folds(exe, tmp)


if __name__ == "__main__":
    main()
