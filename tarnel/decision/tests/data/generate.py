#!/usr/bin/env python3
"""Regenerates the reference tables of the decision library's tests.

Python is the reference: its json module for the canonical text, its float
formatting for round4, and a straightforward Python rendering of the
calibration and answer rules for probabilities and answers. The tables are
committed; CI reads them and never runs this script.

    python3 tests/data/generate.py      # from tarnel/decision/, rewrites the tables beside this file

Output (deterministic: fixed seeds):
  pyjson_values.jsonl  {"input": value, "canonical": text, "ascii": text, "plain": text}
  float_repr.txt       <double bits, 16 hex digits> <json.dumps text of the double>
  round4.txt           <double bits> <bits of float(format(x, ".4f"))>
  calibration.jsonl    {"file", "type", "logits", "tokens", "temperature", "probabilities"}
  answers.jsonl        {"question", "file", "logits", "tokens", "answer"}
Floats whose exact value matters are written as repr text or as bits, so that
reading the table back cannot round them.
"""

import json
import math
import os
import random
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def from_bits(b):
    return struct.unpack("<d", struct.pack("<Q", b))[0]


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def line(obj):
    # ASCII lines: every character of the table reaches the reader as an escape.
    return json.dumps(obj, ensure_ascii=True, allow_nan=False) + "\n"


# ---------------------------------------------------------------- pyjson

STRINGS = [
    "", "plain", "quote \" and backslash \\", "slash / stays", "\b\t\n\f\r",
    "".join(chr(c) for c in range(0x20)), "\x7f", "caf\u00e9", "\u00e9\U0001F600",
    "\u2028\u2029", "\ufeffbom", "\uffff", "\U0010FFFF", "\ue000private", "\u4e2d\u6587",
    "e\u0301 combining", "\u00a0nbsp", "tab\there", "emoji \U0001F468\u200d\U0001F469",
    "\x00nul", "~ tilde", "mixed \u00ff\u0100\u07ff\u0800\uffff\U00010000",
]
KEYS = ["B", "a", "ab", "\u00e9", "", "A", "b", "aa", "\uffff", "\U0001F600", "\ue000", "Z", "z1",
        "z", "10", "9", " ", "\x01", "\u00c9", "key\nline"]
FLOATS = [0.0, -0.0, 0.1, 1e-4, 1e-5, 123456789.0, 9999999999999998.0, 1e16, 1.2345678901234568e17,
          -2.5, 5e-324, 1e15, 1e-7, 1.5e-7, 1e100, 1.7976931348623157e308, 2.2250738585072014e-308,
          0.00012345, 100.0, 1e22, 1e23, 3.0, 0.5, 1 / 3]
INTS = [0, 1, -1, 3, 18446744073709551615, -9223372036854775808, 9223372036854775807, 1000000]


def random_value(rng, depth):
    r = rng.random()
    if depth > 3 or r < 0.45:
        kind = rng.randrange(6)
        if kind == 0:
            return rng.choice([None, True, False])
        if kind == 1:
            return rng.choice(INTS)
        if kind == 2:
            return rng.choice(FLOATS) if rng.random() < 0.5 else rng.uniform(-1e6, 1e6)
        if kind == 3:
            return rng.choice(STRINGS)
        if kind == 4:
            return "".join(chr(rng.choice([rng.randrange(0x20, 0x7f), rng.randrange(0, 0x20),
                                           rng.randrange(0x80, 0xd800), rng.randrange(0xe000, 0x110000)]))
                           for _ in range(rng.randrange(6)))
        return rng.choice([[], {}])
    if r < 0.7:
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(5))]
    obj = {}
    for _ in range(rng.randrange(6)):
        obj[rng.choice(KEYS)] = random_value(rng, depth + 1)
    return obj


def pyjson_cases():
    values = [
        {"b": [1, 2.0, "x"], "a": None},
        {k: i for i, k in enumerate(KEYS)},
        [[], {}], [], {}, "\u00e9\U0001F600", "\x7f", 3, 3.0,
        {"instructions": {"b": 1, "a": "\u00e9"}},
        {"outer": {"z": {"y": [1, {"b": 2, "a": [3.5, None]}]}, "a": True}},
    ]
    values += STRINGS + FLOATS + INTS
    rng = random.Random(11)
    values += [random_value(rng, 0) for _ in range(400)]
    with open(os.path.join(HERE, "pyjson_values.jsonl"), "w") as out:
        for v in values:
            out.write(line({
                "input": v,
                "canonical": json.dumps(v, separators=(",", ":"), sort_keys=True, ensure_ascii=False),
                "ascii": json.dumps(v, ensure_ascii=True),
                "plain": json.dumps(v, ensure_ascii=False),
            }))


# ------------------------------------------------------------- float repr

def float_cases():
    rng = random.Random(16)
    xs = [0.0, -0.0, math.inf, -math.inf, math.nan] + FLOATS
    for base in [1e-4, 1e-5, 1e15, 1e16, 1e17, 9999999999999998.0, 0.001, 2.0 ** 53, 2.0 ** 63, 2.0 ** 64]:
        xs += [base, math.nextafter(base, 0), math.nextafter(base, math.inf)]
    xs += [float(10 ** k) for k in range(0, 24)] + [10.0 ** -k for k in range(0, 24)]
    xs += [from_bits(rng.getrandbits(64)) for _ in range(1000)]
    for _ in range(1000):
        xs.append(rng.uniform(1, 10) * 10.0 ** rng.randrange(-30, 31) * rng.choice([1, -1]))
    xs += [from_bits(rng.randrange(1, 1 << 52)) for _ in range(100)]  # subnormals
    xs += [float(rng.randrange(1, 10 ** rng.randrange(1, 18))) for _ in range(200)]
    xs += [round(rng.random(), rng.randrange(1, 8)) for _ in range(200)]
    with open(os.path.join(HERE, "float_repr.txt"), "w") as out:
        for x in xs:
            out.write(f"{bits(x):016x} {json.dumps(x)}\n")


# ----------------------------------------------------------------- round4

def round4(x):
    text = format(x, ".4f")
    try:
        return float(text)
    except ValueError:
        return x


def round4_cases():
    rng = random.Random(4)
    xs = [0.12345, 0.03125, 2 / 3, 1.0, 0.99995, -0.0, 0.0, -0.00004, 0.00005, 0.00015, 5e-324,
          1e20, 1.5e300, -1.7976931348623157e308, 0.5, 0.25, 0.7311, 1 / 3]
    xs += [m / 32 for m in range(-201, 201, 2)]  # exact ties at the fifth decimal
    xs += [m / 32 + k for m in (1, 3, 5, 7) for k in (1, 2, 10, 1000)]
    xs += [rng.random() for _ in range(1200)]
    xs += [(rng.randrange(0, 100000) + 0.5) / 10000 for _ in range(500)]  # near ties
    xs += [rng.uniform(-1, 1) * 10.0 ** rng.randrange(-8, 20) for _ in range(500)]
    with open(os.path.join(HERE, "round4.txt"), "w") as out:
        for x in xs:
            out.write(f"{bits(x):016x} {bits(round4(x)):016x}\n")


# ------------------------------------------------------------ calibration

TYPES = ["choice", "score", "noul"]


def is_finite_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)


def clamp(x, lo, hi):
    return min(max(x, lo), hi)


class Calibration:
    def __init__(self, file):
        file = file or {}
        lo, hi = 0.5, 5.0
        rng_ = file.get("temperature_range")
        if rng_ is not None:
            a, b = float(rng_[0]), float(rng_[1])
            if math.isfinite(a) and a > 0 and math.isfinite(b) and a <= b:
                lo, hi = a, b
        self.per_type = [1.0, 1.0, 1.0]
        for i, v in enumerate(file.get("temperature", [])[:3]):
            if is_finite_number(v):
                self.per_type[i] = clamp(float(v), lo, hi)
        self.by_options = {}
        for k, v in file.get("temperature_by_options", {}).items():
            self.by_options[k] = clamp(float(v), lo, hi) if is_finite_number(v) else 1.0
        self.map = None
        m = file.get("temperature_map")
        if m is not None:
            self.map = parse_map(m)

    def temperature(self, qtype, n):
        bucket = "2" if n <= 2 else "3-5" if n <= 5 else "6-10" if n <= 10 else "11+"
        key = f"{qtype}:{bucket}"
        if key in self.by_options:
            return self.by_options[key]
        return self.per_type[TYPES.index(qtype)]

    def effective_temperature(self, qtype, logits, tokens):
        if self.map is not None:
            t = map_temperature(self.map, logits, tokens)
            return t if t > 0.0001 else 0.0001
        return self.temperature(qtype, len(logits))

    def probabilities(self, qtype, logits, tokens):
        t = self.effective_temperature(qtype, logits, tokens)
        z = [float(x) / t for x in logits]
        if not z:
            return []
        m = max(z)
        e = [math.exp(v - m) for v in z]
        s = 0.0
        for v in e:
            s += v
        return [v / s for v in e]


def parse_map(m):
    if not isinstance(m, dict) or m.get("kind") != "von-entropy-length-v1":
        return None
    out = {"bias": 0.0, "entropy": 0.0, "log_tokens": 0.0, "n_options": 0.0, "lo": 0.5, "hi": 12.0}
    weights = ["bias", "entropy", "log_tokens", "n_options"]
    for k in weights:
        if k in m:
            if not is_finite_number(m[k]):
                return None
            out[k] = float(m[k])
    if not any(k in m for k in weights):
        return None
    for k in ["lo", "hi"]:
        if k in m:
            if not is_finite_number(m[k]):
                return None
            out[k] = float(m[k])
    if out["lo"] > out["hi"]:
        return None
    return out


def map_temperature(m, logits, tokens):
    n = len(logits)
    c = 0.0
    if n > 1:
        mx = max(logits)
        e = [math.exp(float(x) - mx) for x in logits]
        s = 0.0
        for v in e:
            s += v
        h = 0.0
        for v in e:
            p = v / s
            h += p * math.log(max(p, 1e-12))
        c = -h / math.log(float(n))
    a = m["bias"] + m["entropy"] * c
    b = (math.log10(float(max(tokens, 1))) * 0.25) * m["log_tokens"] + a
    t = m["n_options"] * (float(n) * 0.125) + b
    if not t >= m["lo"]:
        t = m["lo"]
    if t > m["hi"]:
        t = m["hi"]
    return t


def random_number(rng):
    return rng.choice([
        rng.uniform(0.01, 10), rng.uniform(-2, 2), rng.randrange(-3, 15), 1e-9, 1e9, 0, 1,
    ])


def random_file(rng):
    if rng.random() < 0.1:
        return None
    file = {}
    if rng.random() < 0.6:
        file["temperature"] = [rng.choice([random_number(rng), random_number(rng), "x", None, [], True])
                               for _ in range(rng.randrange(0, 5))]
    if rng.random() < 0.5:
        keys = [f"{t}:{b}" for t in TYPES for b in ("2", "3-5", "6-10", "11+")] + ["choice:4", "other"]
        file["temperature_by_options"] = {
            rng.choice(keys): rng.choice([random_number(rng), None, "1"]) for _ in range(rng.randrange(1, 6))
        }
    if rng.random() < 0.4:
        file["temperature_range"] = rng.choice([
            None, [0.5, 5], [0.2, 8.0], [1, 2], [0, 3], [4, 2], [-1, 1], [0.75, 0.75], [1e-3, 100]])
    if rng.random() < 0.4:
        m = {"kind": rng.choice(["von-entropy-length-v1"] * 5 + ["other"])}
        for k in ["bias", "entropy", "log_tokens", "n_options"]:
            if rng.random() < 0.6:
                m[k] = rng.choice([rng.uniform(-3, 6), rng.randrange(-2, 5)] * 4 + ["1", None])
        for k in ["lo", "hi"]:
            if rng.random() < 0.4:
                m[k] = rng.choice([rng.uniform(-1, 15), 0.0001, 0, 20])
        file["temperature_map"] = rng.choice([m] * 6 + [None, "text", [1]])
    return file


def random_logits(rng, n):
    scale = rng.choice([0.1, 1, 5, 30, 200])
    return [f32(rng.uniform(-scale, scale)) for _ in range(n)]


def calibration_cases():
    rng = random.Random(103)
    cases = [
        ({}, "choice", [0.0, 0.0], 1),
        ({"temperature": [2, 2, 2]}, "choice", [2.0, 0.0], 1),
        ({"temperature": [2, 2, 2]}, "noul", [0.0, 0.0], 1),
        ({"temperature_map": {"kind": "von-entropy-length-v1", "log_tokens": 4}}, "score", [1.0, 2.0], 1000),
        ({"temperature_map": {"kind": "von-entropy-length-v1", "log_tokens": 4}}, "score", [1.0, 2.0], 0),
        ({"temperature_map": {"kind": "von-entropy-length-v1", "bias": 2}}, "noul", [3.0, -1.0], 7),
        ({"temperature_map": {"kind": "von-entropy-length-v1", "entropy": 3}}, "choice", [1.5, 1.5, 1.5], 9),
        ({"temperature_map": {"kind": "von-entropy-length-v1", "bias": -5, "lo": -1, "hi": 0}}, "choice",
         [1.0, 0.5], 3),
        ({}, "choice", [], 0),
        ({}, "choice", [f32(88.5)], 5),
    ]
    for _ in range(400):
        n = rng.choice([1, 2, 2, 3, 4, 5, 6, 8, 10, 11, 14])
        cases.append((random_file(rng), rng.choice(TYPES), random_logits(rng, n), rng.choice([0, 1, 37, 512, 99999])))
    with open(os.path.join(HERE, "calibration.jsonl"), "w") as out:
        for file, qtype, logits, tokens in cases:
            cal = Calibration(file)
            t = cal.effective_temperature(qtype, logits, tokens) if logits else None
            out.write(line({
                "file": file,
                "type": qtype,
                "logits": logits,
                "tokens": tokens,
                "temperature": None if t is None else repr(t),
                "probabilities": [repr(p) for p in cal.probabilities(qtype, logits, tokens)],
            }))


# ----------------------------------------------------------------- answers

def confidence(probs):
    n = len(probs)
    if n < 2:
        return 1.0
    c = (max(probs) * float(n) - 1) / (float(n) - 1)
    return round4(min(max(c, 0.0), 1.0))


def mardle(question, probs):
    qtype = question["type"]
    if qtype == "choice":
        criteria = question["criteria"]
        labels = list(dict.fromkeys(criteria)) if isinstance(criteria, list) else list(criteria)
        best, best_p = 0, -math.inf
        for i, p in enumerate(probs):
            if p > best_p:
                best, best_p = i, p
        return {
            "type": "choice",
            "choice": labels[best] if best < len(labels) else None,
            "confidence": confidence(probs),
            "probabilities": {label: round4(p) for label, p in zip(labels, probs)},
        }
    if qtype == "score":
        expected = 0.0
        for i, p in enumerate(probs):
            expected += float(i) * p
        return {
            "type": "score",
            "score": round4(expected),
            "confidence": confidence(probs),
            "legend": {str(i): level for i, level in enumerate(question["criteria"])},
            "probabilities": {str(i): round4(p) for i, p in enumerate(probs)},
        }
    return {"type": "noul", "noul": round4(probs[1])}


LABELS = ["yes", "no", "maybe", "caf\u00e9", "\U0001F600", "a b", "Z", "a", "x\"q", "\u4e2d"]
LEVELS = ["low", "mid", "high", {"what": "very high", "examples": ["a"]}, 7, None, "", [1, 2.5]]


def random_question(rng):
    qtype = rng.choice(TYPES)
    q = {"type": qtype, "instructions": "pick"}
    if qtype == "choice":
        labels = rng.sample(LABELS, rng.randrange(1, 7))
        if rng.random() < 0.5:
            q["criteria"] = labels
        else:
            q["criteria"] = {label: rng.choice([None, "", "why", 1.5, {"k": 1}]) for label in labels}
        n = len(labels)
    elif qtype == "score":
        q["criteria"] = [rng.choice(LEVELS) for _ in range(rng.randrange(1, 11))]
        n = len(q["criteria"])
    else:
        n = 2
    return q, n


def answer_cases():
    rng = random.Random(104)
    fixed = [
        ({"type": "score", "instructions": "x", "criteria": ["low", "mid", "high"]}, None, [0.0, 0.0, 0.0], 1),
        ({"type": "choice", "instructions": "x", "criteria": ["a", "b", "c"]}, None, [1.0, 1.0, 0.0], 1),
        ({"type": "noul", "instructions": "x"}, {"temperature": [1, 1, 0.5]}, [0.0, 3.0], 1),
    ]
    cases = list(fixed)
    for _ in range(200):
        q, n = random_question(rng)
        file = random_file(rng) if rng.random() < 0.5 else None
        cases.append((q, file, random_logits(rng, n), rng.choice([0, 1, 64, 4096])))
    with open(os.path.join(HERE, "answers.jsonl"), "w") as out:
        for q, file, logits, tokens in cases:
            probs = Calibration(file).probabilities(q["type"], logits, tokens)
            text = json.dumps(mardle(q, probs), separators=(",", ":"), ensure_ascii=False)
            out.write(line({"question": q, "file": file, "logits": logits, "tokens": tokens, "answer": text}))


if __name__ == "__main__":
    pyjson_cases()
    float_cases()
    round4_cases()
    calibration_cases()
    answer_cases()
