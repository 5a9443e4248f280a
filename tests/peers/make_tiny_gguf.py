#!/usr/bin/python3
"""Writes a small qwen2 GGUF with random weights for engine tests.

The vocabulary (tokens, types, merges, special ids) is copied from the
llama.cpp bundle's models/ggml-vocab-qwen2.gguf and the chat template from its
models/templates/, so prompts render and tokenize as for a real Qwen model;
only the answers are noise. Run with /usr/bin/python3 (Debian's numpy).

usage: make_tiny_gguf.py --llama-src DIR --out FILE [--template NAME]
                         [--layers N] [--embd N] [--ff N] [--heads N]
                         [--kv-heads N] [--seed N]
"""

import argparse
import os
import sys


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--llama-src", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--template", default="Qwen-Qwen2.5-7B-Instruct.jinja")
    ap.add_argument("--layers", type=int, default=2)
    ap.add_argument("--embd", type=int, default=64)
    ap.add_argument("--ff", type=int, default=128)
    ap.add_argument("--heads", type=int, default=4)
    ap.add_argument("--kv-heads", type=int, default=2)
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()

    sys.path.insert(0, os.path.join(args.llama_src, "gguf-py"))
    import numpy as np
    from gguf import GGUFReader, GGUFWriter, GGUFValueType

    vocab = GGUFReader(os.path.join(args.llama_src, "models", "ggml-vocab-qwen2.gguf"))

    def field(name):
        return vocab.fields[name].contents()

    tokens = field("tokenizer.ggml.tokens")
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
    w.add_token_types(field("tokenizer.ggml.token_type"))
    w.add_token_merges(field("tokenizer.ggml.merges"))
    w.add_eos_token_id(field("tokenizer.ggml.eos_token_id"))
    w.add_pad_token_id(field("tokenizer.ggml.padding_token_id"))
    w.add_bos_token_id(field("tokenizer.ggml.bos_token_id"))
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
    return 0


if __name__ == "__main__":
    sys.exit(main())
