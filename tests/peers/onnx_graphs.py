#!/usr/bin/python3
"""Writes the small ONNX graphs the model runner's tests load.

Usage: onnx_graphs.py OUT_DIR
       onnx_graphs.py --model melvar DIR ID TOKENIZER_JSON [CONFIG_JSON]

The second form writes a whole model directory of the "melvar-markers-v1"
kind: DIR/ID.onnx (the marker echo graph), DIR/ID.tokenizer.json (a copy of
TOKENIZER_JSON), DIR/ID.json (CONFIG_JSON, or a configuration with the
special tokens [CLS] 1, [SEP] 2, [PAD] 0, [MASK] 3) and DIR/ID.calibration.json
(the identity calibration).

  echo.onnx    inputs ids (int64 [rows, cols]) and mask (bool [rows, cols]);
               outputs, in this order: ids_out (the ids unchanged, int64),
               scores (float [rows, cols]: ids where mask holds, else -1),
               row_sums (float [rows], 1-D).
  bf16.onnx    input ids (int64 [n]); output scaled (float [n]): ids times a
               weight stored as bfloat16 and cast to float inside the graph.
  heavy.onnx   input seed (int64 [1]); output out (float [512, 512]): many
               large matrix products in a chain, long enough to be stopped
               part-way.

Graphs of the marker contract (inputs input_ids, attention_mask int64
[rows, width]; marker_pos int64, marker_mask bool [rows, markers]; qtype
int64 [rows]); their outputs show what was fed:
  marker_echo.onnx   logits [rows, markers] = (input_ids at marker_pos ·
                     10000 + marker_pos) where marker_mask, else 0;
                     act_logits [rows, 2] = [Σ attention_mask, qtype].
  marker_*.onnx      variants of it (see VARIANTS); marker_batch.onnx shows
                     the batch: logits [width, rows, rows, ...] per row.
  tokens_echo.onnx   inputs input_ids and attention_mask only; output
                     scores [rows, width] = input_ids · attention_mask.

Graphs of the pointer contract (inputs input_ids int64 [rows, width],
decide_pos int64 [rows], opt_pos int64 [rows, options]):
  pointer_echo.onnx  scores [rows, options] = input_ids at opt_pos +
                     1000 · decide_pos.
  pointer_*.onnx     off-contract variants of it (see POINTER_VARIANTS).
  endpoint_*.onnx    the same under the endpoint contract's names.
  pair_echo.onnx     inputs input_ids and attention_mask; output scores
                     [rows, 3] = [Σ attention_mask, Σ input_ids · mask, width]
                     (pair_narrow.onnx: the first column only; pair_batch.onnx:
                     a fourth, the batch's row count).
  slot_*.onnx        inputs input_ids and one position per row; output
                     [rows, columns] = the id at the position + 1000 · column
                     (see SLOT_VARIANTS).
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


def const_i64(name, values):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.array(values, np.int64)))


def heavy_chain(nodes, inits, source, steps=600, size=512):
    """Appends a long chain seeded by the float scalar `source`; returns the
    name of a float scalar that is always 0 but depends on the chain."""
    rng = np.random.default_rng(7)
    w = (rng.standard_normal((size, size)) / np.sqrt(size)).astype(np.float32)
    inits += [numpy_helper.from_array(w, "hw"), numpy_helper.from_array(np.array([size, size], np.int64), "hshape")]
    nodes.append(helper.make_node("Expand", [source, "hshape"], ["hx0"]))
    for i in range(steps):
        nodes.append(helper.make_node("MatMul", [f"hx{i}", "hw"], [f"hm{i}"]))
        nodes.append(helper.make_node("Tanh", [f"hm{i}"], [f"hx{i + 1}"]))
    nodes.append(helper.make_node("ReduceSum", [f"hx{steps}"], ["hsum"], keepdims=0))
    nodes.append(helper.make_node("Constant", [], ["hzero"], value=numpy_helper.from_array(np.array(0.0, np.float32))))
    nodes.append(helper.make_node("Mul", ["hsum", "hzero"], ["hnil"]))
    return "hnil"


def batch_view(nodes, like, out):
    """out (float, the shape of the int64 tensor `like`, [rows, k]): column 0
    the batch's padded width, every other column its row count."""
    nodes += [
        helper.make_node("Shape", ["input_ids"], ["bv_shape"]),
        const_i64("bv_zero", 0), const_i64("bv_one", 1),
        helper.make_node("Gather", ["bv_shape", "bv_one"], ["bv_width"], axis=0),
        helper.make_node("Gather", ["bv_shape", "bv_zero"], ["bv_rows"], axis=0),
        helper.make_node("Mul", [like, "bv_zero"], ["bv_zeros"]),
        helper.make_node("Add", ["bv_zeros", "bv_rows"], ["bv_all_rows"]),
        const_i64("bv_c0", [0]), const_i64("bv_c1", [1]), const_i64("bv_big", [1 << 62]), const_i64("bv_axis", [1]),
        helper.make_node("Slice", ["bv_zeros", "bv_c0", "bv_c1", "bv_axis"], ["bv_first"]),
        helper.make_node("Add", ["bv_first", "bv_width"], ["bv_width_col"]),
        helper.make_node("Slice", ["bv_all_rows", "bv_c1", "bv_big", "bv_axis"], ["bv_rest"]),
        helper.make_node("Concat", ["bv_width_col", "bv_rest"], ["bv_i"], axis=1),
        helper.make_node("Cast", ["bv_i"], [out], to=TensorProto.FLOAT),
    ]


VARIANTS = {
    "echo": {},
    "short_rows": {"logits_rows": 1},  # logits lose their first row
    "narrow": {"logits_cols": 1},  # logits keep one column
    "short_act": {"act_rows": 1},  # act_logits lose their first row
    "no_act": {"outputs": ["logits"]},
    "act_1d": {"act": "1d"},
    "act_3d": {"act": "3d"},
    "act_int": {"act": "int"},
    "swapped": {"outputs": ["act_logits", "logits"]},
    "extra": {"outputs": ["extra", "logits", "act_logits"]},
    "heavy": {"heavy": True},
    "batch": {"batch": True},  # logits show the batch: [width, rows, rows, ...]
}


def marker_inputs():
    return [
        helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["rows", "width"]),
        helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["rows", "width"]),
        helper.make_tensor_value_info("marker_pos", TensorProto.INT64, ["rows", "markers"]),
        helper.make_tensor_value_info("marker_mask", TensorProto.BOOL, ["rows", "markers"]),
        helper.make_tensor_value_info("qtype", TensorProto.INT64, ["rows"]),
    ]


def marker(logits_rows=0, logits_cols=0, act_rows=0, act=None, outputs=("logits", "act_logits"), heavy=False,
           batch=False):
    inputs = marker_inputs()
    nodes = [
        helper.make_node("GatherElements", ["input_ids", "marker_pos"], ["gathered"], axis=1),
        const_i64("scale", 10000),
        helper.make_node("Mul", ["gathered", "scale"], ["scaled"]),
        helper.make_node("Add", ["scaled", "marker_pos"], ["tagged"]),
        helper.make_node("Cast", ["tagged"], ["tagged_f"], to=TensorProto.FLOAT),
        helper.make_node("Cast", ["marker_mask"], ["mask_f"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["tagged_f", "mask_f"], ["logits_full"]),
        const_i64("axis1", [1]),
        helper.make_node("ReduceSum", ["attention_mask", "axis1"], ["lengths"], keepdims=1),
        helper.make_node("Unsqueeze", ["qtype", "axis1"], ["qtype_col"]),
        helper.make_node("Concat", ["lengths", "qtype_col"], ["act_i"], axis=1),
    ]
    inits = []
    logits = "logits_full"
    if batch:
        batch_view(nodes, "marker_pos", "logits_batch")
        logits = "logits_batch"
    if heavy:
        nodes.append(helper.make_node("Cast", ["lengths"], ["lengths_f"], to=TensorProto.FLOAT))
        nodes.append(helper.make_node("ReduceSum", ["lengths_f"], ["seed_f"], keepdims=0))
        nil = heavy_chain(nodes, inits, "seed_f")
        nodes.append(helper.make_node("Add", [logits, nil], ["logits_heavy"]))
        logits = "logits_heavy"
    big = 1 << 62
    if logits_rows or logits_cols:
        nodes += [const_i64("ls_start", [logits_rows, 0]), const_i64("ls_end", [big, logits_cols or big]),
                  const_i64("ls_axes", [0, 1]),
                  helper.make_node("Slice", [logits, "ls_start", "ls_end", "ls_axes"], ["logits_cut"])]
        logits = "logits_cut"
    nodes.append(helper.make_node("Identity", [logits], ["logits"]))
    act_type = TensorProto.FLOAT
    act_shape = ["rows", 2]
    act_src = "act_i"
    if act == "int":
        act_type = TensorProto.INT64
    else:
        nodes.append(helper.make_node("Cast", ["act_i"], ["act_f"], to=TensorProto.FLOAT))
        act_src = "act_f"
    if act_rows:
        nodes += [const_i64("as_start", [act_rows]), const_i64("as_end", [big]), const_i64("as_axes", [0]),
                  helper.make_node("Slice", [act_src, "as_start", "as_end", "as_axes"], ["act_cut"])]
        act_src = "act_cut"
        act_shape = ["act_rows", 2]
    if act == "1d":
        nodes.append(helper.make_node("ReduceSum", [act_src, "axis1"], ["act_1d"], keepdims=0))
        act_src, act_shape = "act_1d", ["rows"]
    if act == "3d":
        nodes += [const_i64("axis0", [0]), helper.make_node("Unsqueeze", [act_src, "axis0"], ["act_3d"])]
        act_src, act_shape = "act_3d", [1, "rows", 2]
    nodes.append(helper.make_node("Identity", [act_src], ["act_logits"]))
    nodes.append(helper.make_node("Identity", ["logits_full"], ["extra"]))
    infos = {
        "logits": helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["logit_rows", "logit_cols"]),
        "act_logits": helper.make_tensor_value_info("act_logits", act_type, act_shape),
        "extra": helper.make_tensor_value_info("extra", TensorProto.FLOAT, ["rows", "markers"]),
    }
    # Nodes whose results are no output are dropped by the runtime.
    return helper.make_graph(nodes, "marker", inputs, [infos[o] for o in outputs], initializer=inits)


def tokens_echo():
    inputs = [
        helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["rows", "width"]),
        helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["rows", "width"]),
    ]
    nodes = [
        helper.make_node("Mul", ["input_ids", "attention_mask"], ["masked"]),
        helper.make_node("Cast", ["masked"], ["scores"], to=TensorProto.FLOAT),
    ]
    out = helper.make_tensor_value_info("scores", TensorProto.FLOAT, ["rows", "width"])
    return helper.make_graph(nodes, "tokens_echo", inputs, [out])


POINTER_VARIANTS = {
    "echo": {},
    "four_inputs": {"extra_input": True},  # attention_mask besides the three
    "logits": {"output": "logits"},  # the scores under another name
    "narrow": {"cols": 1},  # scores keep one column
    "scores_1d": {"one_axis": True},
    "heavy": {"heavy": True},
}


def pointer(extra_input=False, output="scores", cols=0, one_axis=False, heavy=False, anchor="decide_pos",
            positions="opt_pos"):
    ids = helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["rows", "width"])
    inputs = [ids]
    if extra_input:
        inputs.append(helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["rows", "width"]))
    inputs += [
        helper.make_tensor_value_info(anchor, TensorProto.INT64, ["rows"]),
        helper.make_tensor_value_info(positions, TensorProto.INT64, ["rows", "options"]),
    ]
    nodes = [
        helper.make_node("GatherElements", ["input_ids", positions], ["at_options"], axis=1),
        const_i64("thousand", 1000),
        helper.make_node("Mul", [anchor, "thousand"], ["decide_scaled"]),
        const_i64("axis1", [1]),
        helper.make_node("Unsqueeze", ["decide_scaled", "axis1"], ["decide_col"]),
        helper.make_node("Add", ["at_options", "decide_col"], ["sum_i"]),
        helper.make_node("Cast", ["sum_i"], ["out0"], to=TensorProto.FLOAT),
    ]
    if extra_input:
        nodes.append(helper.make_node("Identity", ["attention_mask"], ["unused"]))
    inits = []
    last = "out0"
    if heavy:
        nodes.append(helper.make_node("Cast", [anchor], ["decide_f"], to=TensorProto.FLOAT))
        nodes.append(helper.make_node("ReduceSum", ["decide_f"], ["seed_f"], keepdims=0))
        nil = heavy_chain(nodes, inits, "seed_f")
        nodes.append(helper.make_node("Add", [last, nil], ["out_heavy"]))
        last = "out_heavy"
    shape = ["rows", "cols"]
    if cols:
        nodes += [const_i64("c_start", [0]), const_i64("c_end", [cols]), const_i64("c_axes", [1]),
                  helper.make_node("Slice", [last, "c_start", "c_end", "c_axes"], ["out_cut"])]
        last = "out_cut"
    if one_axis:
        nodes.append(helper.make_node("ReduceSum", [last, "axis1"], ["out_1d"], keepdims=0))
        last, shape = "out_1d", ["rows"]
    nodes.append(helper.make_node("Identity", [last], [output]))
    out = helper.make_tensor_value_info(output, TensorProto.FLOAT, shape)
    return helper.make_graph(nodes, "pointer", inputs, [out], initializer=inits)


def slot(anchor, output, columns, rows_cut=0, one_axis=False, heavy=False, extra_input=False, batch=False):
    """output[r, j] = input_ids[r, anchor[r]] + 1000 · j, `columns` columns
    (batch: [the batch's padded width, its row count, ...] instead)."""
    inputs = [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["rows", "width"])]
    if extra_input:
        inputs.append(helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["rows", "width"]))
    inputs.append(helper.make_tensor_value_info(anchor, TensorProto.INT64, ["rows"]))
    nodes = [
        const_i64("axis1", [1]),
        helper.make_node("Unsqueeze", [anchor, "axis1"], ["anchor_col"]),
        helper.make_node("GatherElements", ["input_ids", "anchor_col"], ["at_anchor"], axis=1),
        const_i64("steps", [[1000 * j for j in range(columns)]]),
        helper.make_node("Add", ["at_anchor", "steps"], ["sum_i"]),
        helper.make_node("Cast", ["sum_i"], ["out0"], to=TensorProto.FLOAT),
    ]
    if extra_input:
        nodes.append(helper.make_node("Identity", ["attention_mask"], ["unused"]))
    inits = []
    last = "out0"
    if batch:
        nodes.append(helper.make_node("Concat", ["anchor_col"] * columns, ["anchor_cols"], axis=1))
        batch_view(nodes, "anchor_cols", "out_batch")
        last = "out_batch"
    shape = ["rows", columns]
    if heavy:
        nodes.append(helper.make_node("Cast", [anchor], ["anchor_f"], to=TensorProto.FLOAT))
        nodes.append(helper.make_node("ReduceSum", ["anchor_f"], ["seed_f"], keepdims=0))
        nil = heavy_chain(nodes, inits, "seed_f")
        nodes.append(helper.make_node("Add", [last, nil], ["out_heavy"]))
        last = "out_heavy"
    if rows_cut:
        nodes += [const_i64("r_start", [rows_cut]), const_i64("r_end", [1 << 62]), const_i64("r_axes", [0]),
                  helper.make_node("Slice", [last, "r_start", "r_end", "r_axes"], ["out_cut"])]
        last, shape = "out_cut", ["cut_rows", columns]
    if one_axis:
        nodes.append(helper.make_node("ReduceSum", [last, "axis1"], ["out_1d"], keepdims=0))
        last, shape = "out_1d", ["rows"]
    nodes.append(helper.make_node("Identity", [last], [output]))
    out = helper.make_tensor_value_info(output, TensorProto.FLOAT, shape)
    return helper.make_graph(nodes, "slot", inputs, [out], initializer=inits)


# Endpoint graphs: the pointer graph under the endpoint's names.
ENDPOINT = {"anchor": "query_pos", "positions": "cand_pos", "output": "logits"}
ENDPOINT_VARIANTS = {
    "echo": {},
    "narrow": {"cols": 1},
    "four_inputs": {"extra_input": True},
}
# Slot graphs (decider: slot_pos -> label_logits, 4 labels; guard: last_pos
# -> cand_logits, 3 safety and 2 category candidates).
SLOT_VARIANTS = {
    "decider_echo": {"anchor": "slot_pos", "output": "label_logits", "columns": 4},
    "decider_one_label": {"anchor": "slot_pos", "output": "label_logits", "columns": 1},
    "decider_short_rows": {"anchor": "slot_pos", "output": "label_logits", "columns": 4, "rows_cut": 1},
    "decider_1d": {"anchor": "slot_pos", "output": "label_logits", "columns": 4, "one_axis": True},
    "decider_three_inputs": {"anchor": "slot_pos", "output": "label_logits", "columns": 4, "extra_input": True},
    "decider_heavy": {"anchor": "slot_pos", "output": "label_logits", "columns": 4, "heavy": True},
    "decider_batch": {"anchor": "slot_pos", "output": "label_logits", "columns": 2, "batch": True},
    "guard_echo": {"anchor": "last_pos", "output": "cand_logits", "columns": 5},
    "guard_wide": {"anchor": "last_pos", "output": "cand_logits", "columns": 6},
    "guard_heavy": {"anchor": "last_pos", "output": "cand_logits", "columns": 5, "heavy": True},
}


def pair(columns=3):
    """scores [rows, 4] = [Σ attention_mask, Σ input_ids · attention_mask,
    width, the batch's row count], cut to `columns` columns."""
    inputs = [
        helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["rows", "width"]),
        helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["rows", "width"]),
    ]
    nodes = [
        const_i64("axis1", [1]),
        const_i64("zero", 0),
        const_i64("one", 1),
        helper.make_node("ReduceSum", ["attention_mask", "axis1"], ["length"], keepdims=1),
        helper.make_node("Mul", ["input_ids", "attention_mask"], ["masked"]),
        helper.make_node("ReduceSum", ["masked", "axis1"], ["id_sum"], keepdims=1),
        helper.make_node("Mul", ["attention_mask", "zero"], ["zeros"]),
        helper.make_node("Add", ["zeros", "one"], ["ones"]),
        helper.make_node("ReduceSum", ["ones", "axis1"], ["width_col"], keepdims=1),
        helper.make_node("Shape", ["input_ids"], ["shape"]),
        helper.make_node("Gather", ["shape", "zero"], ["batch_rows"], axis=0),
        helper.make_node("Add", ["zeros", "batch_rows"], ["rows_full"]),
        helper.make_node("ReduceMax", ["rows_full"], ["rows_col"], axes=[1], keepdims=1),
        helper.make_node("Concat", ["length", "id_sum", "width_col", "rows_col"], ["all_i"], axis=1),
        helper.make_node("Cast", ["all_i"], ["all_f"], to=TensorProto.FLOAT),
        const_i64("c_start", [0]), const_i64("c_end", [columns]),
        helper.make_node("Slice", ["all_f", "c_start", "c_end", "axis1"], ["scores"]),
    ]
    out = helper.make_tensor_value_info("scores", TensorProto.FLOAT, ["rows", columns])
    return helper.make_graph(nodes, "pair", inputs, [out])


MELVAR_CONFIG = {
    "engine": "onnx",
    "layout": "melvar-markers-v1",
    "max_len": 512,
    "head_max_len": 128,
    "special_tokens": {"cls": 1, "sep": 2, "pad": 0, "mask": 3, "mask_text": "[MASK]"},
}


def model_dir(kind, out, model_id, tokenizer, config=None):
    if kind != "melvar":
        sys.exit(f"no model directory for kind {kind}")
    import json
    import shutil
    os.makedirs(out, exist_ok=True)
    save(marker(), os.path.join(out, f"{model_id}.onnx"))
    shutil.copyfile(tokenizer, os.path.join(out, f"{model_id}.tokenizer.json"))
    with open(os.path.join(out, f"{model_id}.json"), "w") as f:
        if config:
            with open(config) as given:
                f.write(given.read())
        else:
            json.dump(MELVAR_CONFIG, f, indent=1)
    with open(os.path.join(out, f"{model_id}.calibration.json"), "w") as f:
        f.write("{}\n")


def main():
    if sys.argv[1] == "--model":
        model_dir(*sys.argv[2:])
        return
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    save(echo(), os.path.join(out, "echo.onnx"))
    save(bf16(), os.path.join(out, "bf16.onnx"))
    save(heavy(), os.path.join(out, "heavy.onnx"))
    for name, options in VARIANTS.items():
        save(marker(**options), os.path.join(out, f"marker_{name}.onnx"))
    save(tokens_echo(), os.path.join(out, "tokens_echo.onnx"))
    for name, options in POINTER_VARIANTS.items():
        save(pointer(**options), os.path.join(out, f"pointer_{name}.onnx"))
    for name, options in ENDPOINT_VARIANTS.items():
        save(pointer(**ENDPOINT, **options), os.path.join(out, f"endpoint_{name}.onnx"))
    save(pair(), os.path.join(out, "pair_echo.onnx"))
    save(pair(columns=1), os.path.join(out, "pair_narrow.onnx"))
    save(pair(columns=4), os.path.join(out, "pair_batch.onnx"))
    for name, options in SLOT_VARIANTS.items():
        save(slot(**options), os.path.join(out, f"slot_{name}.onnx"))


if __name__ == "__main__":
    main()
