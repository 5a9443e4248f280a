#!/usr/bin/python3
"""Writes a small qwen2 GGUF with random weights for engine tests.

The vocabulary (tokens, types, merges, special ids) is copied from the
llama.cpp bundle's models/ggml-vocab-qwen2.gguf and the chat template from its
models/templates/, so prompts render and tokenize as for a real Qwen model;
only the answers are noise. Run with /usr/bin/python3 (Debian's numpy).

usage: make_tiny_gguf.py --llama-src DIR --out FILE [--template NAME]
                         [--vocab qwen2|qwen35|qwen3] [--qwen3-tokenizer FILE]
                         [--layers N] [--embd N] [--ff N] [--heads N]
                         [--kv-heads N] [--seed N]
                         [--skerrow-dir DIR --qwen3-tokenizer FILE]

--vocab picks the vocabulary: the bundle's ggml-vocab-qwen2.gguf (the
default) or ggml-vocab-qwen35.gguf, or the Qwen3 tokenizer.json given by
--qwen3-tokenizer with its added tokens (special ones as control tokens,
the others as user-defined ones).

With --skerrow-dir the vocabulary is the Qwen3 tokenizer.json given by
--qwen3-tokenizer plus 256 decision tokens "<|decision_000|>".."<|decision_255|>"
at ids 151669 + i (151,925 entries), and DIR receives a whole decision model
directory: the GGUF (at --out, which should lie in DIR), that tokenizer file,
the serving contract, the chat template, a licence and a notice, and last
row.json, a catalog row carrying every file's size and SHA-256.
"""

import argparse
import hashlib
import json
import os
import sys

STEM = "skerrow-v3.1-0.6b"
DECISION_FIRST_ID = 151669


def decision_token(i):
    return f"<|decision_{i:03d}|>"


def write_atomic(path, data):
    tmp = f"{path}.{os.getpid()}.part"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def qwen3_vocab(tokenizer_path, decision_tokens=0):
    """The Qwen3 tokenizer with `decision_tokens` decision tokens added, and its GGUF vocabulary."""
    with open(tokenizer_path, encoding="utf-8") as f:
        doc = json.load(f)
    added = doc["added_tokens"]
    assert added[-1]["id"] == DECISION_FIRST_ID - 1, "unexpected Qwen3 tokenizer"
    for i in range(decision_tokens):
        added.append({"id": DECISION_FIRST_ID + i, "content": decision_token(i), "single_word": False,
                      "lstrip": False, "rstrip": False, "normalized": False, "special": True})
    by_id = {i: t for t, i in doc["model"]["vocab"].items()}
    tokens, types = [], []
    for i in range(len(by_id)):
        tokens.append(by_id[i])
        types.append(1)  # normal
    for t in added:
        assert t["id"] == len(tokens)
        tokens.append(t["content"])
        types.append(3 if t["special"] else 4)  # control or user-defined
    merges = [m if isinstance(m, str) else " ".join(m) for m in doc["model"]["merges"]]
    text = json.dumps(doc, ensure_ascii=False).encode("utf-8")
    return text, tokens, types, merges


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--llama-src", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--template", default="Qwen-Qwen2.5-7B-Instruct.jinja")
    ap.add_argument("--vocab", choices=["qwen2", "qwen35", "qwen3"], default="qwen2")
    ap.add_argument("--layers", type=int, default=2)
    ap.add_argument("--embd", type=int, default=64)
    ap.add_argument("--ff", type=int, default=128)
    ap.add_argument("--heads", type=int, default=4)
    ap.add_argument("--kv-heads", type=int, default=2)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--skerrow-dir")
    ap.add_argument("--qwen3-tokenizer")
    args = ap.parse_args()

    sys.path.insert(0, os.path.join(args.llama_src, "gguf-py"))
    import numpy as np
    from gguf import GGUFReader, GGUFWriter, GGUFValueType

    bundled = args.vocab if args.vocab != "qwen3" else "qwen2"
    vocab = GGUFReader(os.path.join(args.llama_src, "models", f"ggml-vocab-{bundled}.gguf"))

    def field(name):
        return vocab.fields[name].contents()

    tokens = field("tokenizer.ggml.tokens")
    token_types = field("tokenizer.ggml.token_type")
    merges = field("tokenizer.ggml.merges")
    eos, pad, bos = (field("tokenizer.ggml.eos_token_id"), field("tokenizer.ggml.padding_token_id"),
                     field("tokenizer.ggml.bos_token_id"))
    if args.skerrow_dir:
        tokenizer_text, tokens, token_types, merges = qwen3_vocab(args.qwen3_tokenizer, 256)
        eos, pad, bos = 151645, 151643, 151643  # <|im_end|>, <|endoftext|>
        args.template = "Qwen-Qwen3-0.6B.jinja"
    elif args.vocab == "qwen3":
        _, tokens, token_types, merges = qwen3_vocab(args.qwen3_tokenizer)
        eos, pad, bos = 151645, 151643, 151643
    n_vocab = len(tokens)
    with open(os.path.join(args.llama_src, "models", "templates", args.template), encoding="utf-8") as f:
        template = f.read()

    tmp = f"{args.out}.{os.getpid()}.part"
    w = GGUFWriter(tmp, "qwen2")
    w.add_name("tiny-qwen2")
    w.add_context_length(32768)
    w.add_embedding_length(args.embd)
    w.add_block_count(args.layers)
    w.add_feed_forward_length(args.ff)
    w.add_head_count(args.heads)
    w.add_head_count_kv(args.kv_heads)
    w.add_rope_freq_base(1000000.0)
    w.add_layer_norm_rms_eps(1e-6)
    w.add_file_type(1)  # mostly F16

    w.add_tokenizer_model(field("tokenizer.ggml.model"))
    w.add_tokenizer_pre(field("tokenizer.ggml.pre"))
    w.add_token_list(tokens)
    w.add_token_types(token_types)
    w.add_token_merges(merges)
    w.add_eos_token_id(eos)
    w.add_pad_token_id(pad)
    w.add_bos_token_id(bos)
    w.add_add_bos_token(False)
    w.add_chat_template(template)

    rng = np.random.default_rng(args.seed)
    head_dim = args.embd // args.heads
    kv_dim = head_dim * args.kv_heads

    def weight(rows, cols, dtype=np.float16):
        # GGUF shapes are reversed: a (rows, cols) array is a cols x rows matrix.
        return (rng.standard_normal((rows, cols), dtype=np.float32) * 0.08).astype(dtype)

    def ones(n):
        return np.ones(n, dtype=np.float32)

    def bias(n):
        return (rng.standard_normal(n, dtype=np.float32) * 0.02).astype(np.float32)

    w.add_tensor("token_embd.weight", weight(n_vocab, args.embd))
    for i in range(args.layers):
        p = f"blk.{i}."
        w.add_tensor(p + "attn_norm.weight", ones(args.embd))
        w.add_tensor(p + "attn_q.weight", weight(args.embd, args.embd))
        w.add_tensor(p + "attn_q.bias", bias(args.embd))
        w.add_tensor(p + "attn_k.weight", weight(kv_dim, args.embd))
        w.add_tensor(p + "attn_k.bias", bias(kv_dim))
        w.add_tensor(p + "attn_v.weight", weight(kv_dim, args.embd))
        w.add_tensor(p + "attn_v.bias", bias(kv_dim))
        w.add_tensor(p + "attn_output.weight", weight(args.embd, args.embd))
        w.add_tensor(p + "ffn_norm.weight", ones(args.embd))
        w.add_tensor(p + "ffn_gate.weight", weight(args.ff, args.embd))
        w.add_tensor(p + "ffn_up.weight", weight(args.ff, args.embd))
        w.add_tensor(p + "ffn_down.weight", weight(args.embd, args.ff))
    w.add_tensor("output_norm.weight", ones(args.embd))
    w.add_tensor("output.weight", weight(n_vocab, args.embd))

    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()
    os.replace(tmp, args.out)
    if args.skerrow_dir:
        write_skerrow_dir(args.skerrow_dir, args.out, tokenizer_text, template)
    return 0


def write_skerrow_dir(directory, gguf, tokenizer_text, template):
    serving = {
        "schema_version": "skerrow-decision-prompt-v3-stable-slots",
        "decision_token_assignment": "presented_slot",
        "max_runtime_choices": 255,
        "null_token_index": 255,
        "decision_prompt_enable_thinking": False,
        "decision_tokens": [decision_token(i) for i in range(256)],
        "decision_token_ids": [DECISION_FIRST_ID + i for i in range(256)],
        "note": "test model with random weights",
    }
    files = {
        f"{STEM}.tokenizer.json": tokenizer_text,
        f"{STEM}.serving.json": json.dumps(serving, indent=2).encode(),
        f"{STEM}.chat_template.jinja": template.encode("utf-8"),
        f"{STEM}.LICENSE": b"Test licence: these random weights may be used for anything.\n",
        f"{STEM}.NOTICE": b"Test notice: generated by tests/peers/make_tiny_gguf.py.\n",
    }
    for name, data in files.items():
        write_atomic(os.path.join(directory, name), data)
    rows = []
    for name in [os.path.basename(gguf)] + list(files):
        with open(os.path.join(directory, name), "rb") as f:
            data = f.read()
        rows.append({"file": name, "url": f"https://hub.models.example/test/{name}", "size": len(data),
                     "sha256": hashlib.sha256(data).hexdigest()})
    row = {"id": "skerrow-v3.1-0.6b-f16", "name": "Skerrow test model", "size": sum(r["size"] for r in rows),
           "revision": "0123456789abcdef0123456789abcdef01234567", "engine": "skerrow",
           "entry_file": os.path.basename(gguf), "files": rows}
    write_atomic(os.path.join(directory, "row.json"), json.dumps(row, indent=2).encode())


if __name__ == "__main__":
    sys.exit(main())
