#!/usr/bin/python3
"""Writes the catalogs of the install tests' program build.

usage: make_test_catalogs.py --gguf FILE --out DIR

DIR/local-models.json holds one row for the given GGUF file (its size and
SHA-256); DIR/decision-models.json a model of three small files written to
DIR/files/ and a model without files. The hub of the tests serves the GGUF
under the row's repository path and the files under /blobs/<file>.
"""
import argparse
import hashlib
import json
import os
import shutil


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(1 << 20), b""):
            h.update(piece)
    return h.hexdigest()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gguf", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    files_dir = os.path.join(args.out, "files")
    os.makedirs(files_dir, exist_ok=True)
    shutil.copyfile(args.gguf, os.path.join(files_dir, "tiny.gguf"))
    local = {"models": [{
        "id": "tiny-test-q8", "name": "Tiny Test", "family": "Tiny", "category": "llm",
        "repository": "tests/Tiny-GGUF", "revision": "0" * 40, "file": "tiny.gguf",
        "size": os.path.getsize(args.gguf), "sha256": digest(args.gguf), "architecture": "qwen2",
        "disable_thinking": False, "memory_gb": 1}]}
    trio = []
    for i, name in enumerate(["trio.onnx", "trio.tokenizer.json", "trio.json"]):
        path = os.path.join(files_dir, name)
        with open(path, "wb") as f:
            f.write(bytes((j * (i + 3) + j // 251) & 0xFF for j in range(40_000 * (i + 1))))
        trio.append({"file": name, "url": "https://downloads.decisions.example/blobs/" + name,
                     "size": os.path.getsize(path), "sha256": digest(path)})
    decision = {"models": [
        {"id": "trio-test", "name": "Trio Test", "size": sum(f["size"] for f in trio), "revision": "1" * 40,
         "files": trio},
        {"id": "empty-test", "name": "Empty Test", "size": 0, "revision": "2" * 40, "files": []}]}
    for name, value in (("local-models.json", local), ("decision-models.json", decision)):
        with open(os.path.join(args.out, name), "w", encoding="utf-8") as f:
            json.dump(value, f, indent=2)
            f.write("\n")


if __name__ == "__main__":
    main()
