#!/usr/bin/python3
"""Writes the small ONNX graphs the model runner's tests load.

Usage: onnx_graphs.py OUT_DIR

  echo.onnx    inputs ids (int64 [rows, cols]) and mask (bool [rows, cols]);
               outputs, in this order: ids_out (the ids unchanged, int64),
               scores (float [rows, cols]: ids where mask holds, else -1),
               row_sums (float [rows], 1-D).
  bf16.onnx    input ids (int64 [n]); output scaled (float [n]): ids times a
               weight stored as bfloat16 and cast to float inside the graph.
  heavy.onnx   input seed (int64 [1]); output out (float [512, 512]): many
               large matrix products in a chain, long enough to be stopped
               part-way.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 17)]


def save(graph, path):
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="onnx_graphs")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def echo():
    ids = helper.make_tensor_value_info("ids", TensorProto.INT64, ["rows", "cols"])
    mask = helper.make_tensor_value_info("mask", TensorProto.BOOL, ["rows", "cols"])
    nodes = [
        helper.make_node("Identity", ["ids"], ["ids_out"]),
        helper.make_node("Cast", ["ids"], ["ids_f"], to=TensorProto.FLOAT),
        helper.make_node("Constant", [], ["minus_one"], value=numpy_helper.from_array(np.array(-1.0, np.float32))),
        helper.make_node("Where", ["mask", "ids_f", "minus_one"], ["scores"]),
        helper.make_node("Constant", [], ["axis"], value=numpy_helper.from_array(np.array([1], np.int64))),
        helper.make_node("ReduceSum", ["scores", "axis"], ["row_sums"], keepdims=0),
    ]
    outputs = [
        helper.make_tensor_value_info("ids_out", TensorProto.INT64, ["rows", "cols"]),
        helper.make_tensor_value_info("scores", TensorProto.FLOAT, ["rows", "cols"]),
        helper.make_tensor_value_info("row_sums", TensorProto.FLOAT, ["rows"]),
    ]
    return helper.make_graph(nodes, "echo", [ids, mask], outputs)


def bf16():
    ids = helper.make_tensor_value_info("ids", TensorProto.INT64, ["n"])
    # 2.5 is exact in bfloat16.
    weight = helper.make_tensor("weight", TensorProto.BFLOAT16, [1], [2.5])
    nodes = [
        helper.make_node("Cast", ["weight"], ["weight_f"], to=TensorProto.FLOAT),
        helper.make_node("Cast", ["ids"], ["ids_f"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["ids_f", "weight_f"], ["scaled"]),
    ]
    out = helper.make_tensor_value_info("scaled", TensorProto.FLOAT, ["n"])
    return helper.make_graph(nodes, "bf16", [ids], [out], initializer=[weight])


def heavy(steps=600, size=512):
    seed = helper.make_tensor_value_info("seed", TensorProto.INT64, [1])
    rng = np.random.default_rng(7)
    w = (rng.standard_normal((size, size)) / np.sqrt(size)).astype(np.float32)
    nodes = [
        helper.make_node("Cast", ["seed"], ["seed_f"], to=TensorProto.FLOAT),
        helper.make_node("Expand", ["seed_f", "shape"], ["x0"]),
    ]
    for i in range(steps):
        nodes.append(helper.make_node("MatMul", [f"x{i}", "w"], [f"m{i}"]))
        nodes.append(helper.make_node("Tanh", [f"m{i}"], [f"x{i + 1}"]))
    nodes.append(helper.make_node("Identity", [f"x{steps}"], ["out"]))
    inits = [numpy_helper.from_array(w, "w"), numpy_helper.from_array(np.array([size, size], np.int64), "shape")]
    out = helper.make_tensor_value_info("out", TensorProto.FLOAT, [size, size])
    return helper.make_graph(nodes, "heavy", [seed], [out], initializer=inits)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    save(echo(), os.path.join(out, "echo.onnx"))
    save(bf16(), os.path.join(out, "bf16.onnx"))
    save(heavy(), os.path.join(out, "heavy.onnx"))


if __name__ == "__main__":
    main()
