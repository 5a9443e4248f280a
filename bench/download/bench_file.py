#!/usr/bin/env python3
"""The benchmark's model file: N MiB of fixed pseudo-random bytes, the same on
every run, so the agent built for the benchmark can carry its size and digest
in its catalog.

    bench_file.py catalogs DIR [MIB]    writes DIR/local-models.json and DIR/decision-models.json
    (imported)   write(path, mib)       writes the file
"""
import hashlib
import json
import os
import random
import sys

MIB = 1024
REPOSITORY, REVISION, FILE = "bench/Bench-GGUF", "b" * 40, "bench.gguf"


def blocks(mib):
    base = random.Random(7).randbytes(1 << 20)
    for i in range(mib):
        yield i.to_bytes(4, "little") + base[4:]


def write(path, mib=MIB):
    with open(path, "wb") as f:
        for block in blocks(mib):
            f.write(block)


def catalogs(out, mib=MIB):
    digest = hashlib.sha256()
    for block in blocks(mib):
        digest.update(block)
    os.makedirs(out, exist_ok=True)
    row = {"id": "bench-1g", "name": "Bench", "repository": REPOSITORY, "revision": REVISION, "file": FILE,
           "size": mib << 20, "sha256": digest.hexdigest(), "architecture": "qwen2", "disable_thinking": False}
    with open(os.path.join(out, "local-models.json"), "w") as f:
        json.dump({"models": [row]}, f, indent=2)
    with open(os.path.join(out, "decision-models.json"), "w") as f:
        json.dump({"models": []}, f)


if __name__ == "__main__":
    if len(sys.argv) < 3 or sys.argv[1] != "catalogs":
        sys.exit(__doc__)
    catalogs(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else MIB)
