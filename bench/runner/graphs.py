#!/usr/bin/python3
"""Writes the graphs the runner benchmark loads.

Usage: graphs.py OUT_DIR

  marker_work.onnx   the marker contract doing real work: an embedding
                     lookup (vocabulary 4096, width 128), two dense layers
                     with GELU-like tanh, logits gathered at marker_pos
                     (masked), act_logits from the masked mean.
  pointer_work.onnx  the pointer contract over the same body: scores
                     gathered at opt_pos plus the decide position's score.
"""
import os
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "peers"))
from onnx_graphs import const_i64, marker_inputs, save  # noqa: E402

VOCAB, WIDTH = 4096, 128


def body(nodes, inits):
    """input_ids [rows, width] -> hidden [rows, width, WIDTH] and per-token
    score [rows, width]."""
    rng = np.random.default_rng(3)
    inits += [
        numpy_helper.from_array((rng.standard_normal((VOCAB, WIDTH)) * 0.1).astype(np.float32), "embed"),
        numpy_helper.from_array((rng.standard_normal((WIDTH, WIDTH)) / np.sqrt(WIDTH)).astype(np.float32), "w1"),
        numpy_helper.from_array((rng.standard_normal((WIDTH, WIDTH)) / np.sqrt(WIDTH)).astype(np.float32), "w2"),
        numpy_helper.from_array((rng.standard_normal((WIDTH, 1)) / np.sqrt(WIDTH)).astype(np.float32), "head"),
        numpy_helper.from_array(np.array([VOCAB], np.int64), "vocab"),
    ]
    nodes += [
        helper.make_node("Mod", ["input_ids", "vocab"], ["ids_in_vocab"]),
        helper.make_node("Gather", ["embed", "ids_in_vocab"], ["h0"]),
        helper.make_node("MatMul", ["h0", "w1"], ["m1"]),
        helper.make_node("Tanh", ["m1"], ["h1"]),
        helper.make_node("MatMul", ["h1", "w2"], ["m2"]),
        helper.make_node("Tanh", ["m2"], ["h2"]),
        helper.make_node("MatMul", ["h2", "head"], ["token_score3"]),
        const_i64("axis2", [2]),
        helper.make_node("Squeeze", ["token_score3", "axis2"], ["token_score"]),
    ]


def marker():
    inputs = marker_inputs()
    nodes, inits = [], []
    body(nodes, inits)
    nodes += [
        helper.make_node("GatherElements", ["token_score", "marker_pos"], ["at_markers"], axis=1),
        helper.make_node("Cast", ["marker_mask"], ["mask_f"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["at_markers", "mask_f"], ["logits"]),
        helper.make_node("Cast", ["attention_mask"], ["attn_f"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["token_score", "attn_f"], ["masked_score"]),
        const_i64("axis1", [1]),
        helper.make_node("ReduceSum", ["masked_score", "axis1"], ["score_sum"], keepdims=1),
        helper.make_node("Unsqueeze", ["qtype", "axis1"], ["qtype_col"]),
        helper.make_node("Cast", ["qtype_col"], ["qtype_f"], to=TensorProto.FLOAT),
        helper.make_node("Concat", ["score_sum", "qtype_f"], ["act_logits"], axis=1),
    ]
    outputs = [
        helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["rows", "markers"]),
        helper.make_tensor_value_info("act_logits", TensorProto.FLOAT, ["rows", 2]),
    ]
    return helper.make_graph(nodes, "marker_work", inputs, outputs, initializer=inits)


def pointer():
    inputs = [
        helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["rows", "width"]),
        helper.make_tensor_value_info("decide_pos", TensorProto.INT64, ["rows"]),
        helper.make_tensor_value_info("opt_pos", TensorProto.INT64, ["rows", "options"]),
    ]
    nodes, inits = [], []
    body(nodes, inits)
    nodes += [
        helper.make_node("GatherElements", ["token_score", "opt_pos"], ["at_options"], axis=1),
        const_i64("axis1", [1]),
        helper.make_node("Unsqueeze", ["decide_pos", "axis1"], ["decide_col"]),
        helper.make_node("GatherElements", ["token_score", "decide_col"], ["at_decide"], axis=1),
        helper.make_node("Add", ["at_options", "at_decide"], ["scores"]),
    ]
    out = helper.make_tensor_value_info("scores", TensorProto.FLOAT, ["rows", "options"])
    return helper.make_graph(nodes, "pointer_work", inputs, [out], initializer=inits)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    save(marker(), os.path.join(out, "marker_work.onnx"))
    save(pointer(), os.path.join(out, "pointer_work.onnx"))


if __name__ == "__main__":
    main()
