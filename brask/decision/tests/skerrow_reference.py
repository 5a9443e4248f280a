#!/usr/bin/python3
"""Reference Skerrow prompt compiler, written with Python's own json, hashlib
and random modules, for the committed prompt table.

  skerrow_reference.py CASES TABLE          writes TABLE from CASES
  skerrow_reference.py CASES TABLE --check  fails when TABLE differs
  skerrow_reference.py --bench STATE_BYTES QUESTIONS
                                            prints the compile time in seconds

CASES holds one request per line (its JSON form). TABLE holds one line per
request: {"request": ..., "compiled": {id: {"prompt", "slot_order"}}} or
{"request": ..., "error": message}.
"""

import hashlib
import json
import random
import sys
import time

CONTRACT = "skerrow-decision-prompt-v3-stable-slots"
KIND = "Skerrow instructions and criteria must be strings, objects, or arrays."
NOUL = "Skerrow Noul criteria must contain exactly true and false."
FINITE = "Skerrow JSON descriptions require finite numbers."
RANGE = "Skerrow JSON description integers must fit the supported 64-bit range."
WHITE = set(
    "\t\n\x0b\x0c\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a"
    "\u2028\u2029\u202f\u205f\u3000"
)


class Refused(Exception):
    pass


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def text_of(value):
    if isinstance(value, str):
        return value
    if isinstance(value, (list, dict)):
        return canonical(value)
    raise Refused(KIND)


def check_token(token):
    if not token:
        return
    if token in ("NaN", "Infinity", "-Infinity"):
        raise Refused(FINITE)
    if token[0] not in "-0123456789":
        return
    if any(c in token for c in ".eE"):
        try:
            value = float(token)
        except ValueError:
            return
        if value in (float("inf"), float("-inf")):
            raise Refused(FINITE)
        return
    try:
        value = int(token, 10)
        if (-(2**63) <= value < 2**63) if token[0] == "-" else (0 <= value < 2**64):
            return
    except ValueError:
        pass
    if all(c in "-0123456789" for c in token):
        raise Refused(RANGE)


def numbers_check(text):
    token = ""
    i = 0
    while i < len(text):
        c = text[i]
        if c in "\t\n\x0c\r ,:[]{}":
            check_token(token)
            token = ""
            i += 1
        elif c == '"':
            check_token(token)
            token = ""
            i += 1
            while i < len(text) and text[i] != '"':
                i += 2 if text[i] == "\\" else 1
            i += 1
        else:
            token += c
            i += 1
    check_token(token)


def slot_order(request_json, qid, n):
    h = hashlib.sha256(canonical({"question_name": qid, "request": request_json}).encode()).hexdigest()
    seed = int.from_bytes(hashlib.sha256(f"0:{h}:candidate-order".encode()).digest()[:8], "big")
    order = list(range(n))
    random.Random(seed).shuffle(order)
    return order


def token(slot):
    return f"<|decision_{slot:03d}|>"


def question_prompt(request_json, state, qid, q):
    kind = q["type"]
    if kind == "choice":
        instructions = text_of(q["instructions"])
        cands = [(k, k, "" if v is None else text_of(v)) for k, v in sorted(q["criteria"].items(), key=lambda kv: kv[0].encode())]
    elif kind == "score":
        instructions = text_of(q["instructions"])
        cands = [(str(i), text_of(v), "") for i, v in enumerate(q["criteria"])]
    else:
        crit = q.get("criteria")
        if crit is None:
            cands = [("true", "true", "yes"), ("false", "false", "no")]
        elif isinstance(crit, dict) and sorted(crit) == ["false", "true"]:
            cands = [("true", "true", text_of(crit["true"])), ("false", "false", text_of(crit["false"]))]
        else:
            raise Refused(NOUL)
        instructions = text_of(q["instructions"])
    n = len(cands)
    if n < 2 or n > 255:
        raise Refused("Skerrow supports 2 to 255 candidates.")
    order = slot_order(request_json, qid, n)
    objects = []
    for slot in range(n):
        desc = cands[order[slot]][2]
        obj = None
        if desc.lstrip("".join(WHITE)).startswith("{"):
            numbers_check(desc)
            try:
                parsed = json.loads(desc)
                obj = parsed if isinstance(parsed, dict) else None
            except ValueError:
                obj = None
        objects.append(obj)
    common = None
    if all(o is not None for o in objects):
        keys = sorted(objects[0], key=lambda k: k.encode())
        if all(sorted(o, key=lambda k: k.encode()) == keys for o in objects):
            common = keys
    fields = ["t", "o", "n"] + (common if common is not None else ["d"])
    rows = []
    for slot in range(n):
        key, label, desc = cands[order[slot]]
        row = [token(slot), order[slot], label]
        row += [objects[slot][k] for k in common] if common is not None else [desc]
        rows.append(row)
    question = {"instructions": instructions, "type": kind, "criteria_fields": fields, "criteria": rows}
    description = canonical({"schema": CONTRACT, "state": state, "question": question})
    prompt = (
        "<|im_start|>system\n"
        "Choose exactly one supplied decision token. Return only that token. Do not explain the answer."
        "<|im_end|>\n<|im_start|>user\n" + description + "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n"
    )
    return {"prompt": prompt, "slot_order": order}


def compile_request(request):
    request_json = {"model": request["model"], "state": request["state"], "questions": {}}
    for qid, q in request["questions"].items():
        q = dict(q)
        q.setdefault("criteria", None)
        request_json["questions"][qid] = q
    out = {}
    for qid in sorted(request["questions"], key=lambda k: k.encode()):
        out[qid] = question_prompt(request_json, request["state"], qid, request_json["questions"][qid])
    return out


def table(cases_path):
    lines = []
    with open(cases_path, encoding="utf-8") as f:
        for line in f:
            if not line.strip():
                continue
            request = json.loads(line)
            if "seed" in request:
                order = list(range(request["n"]))
                random.Random(request["seed"]).shuffle(order)
                lines.append(json.dumps({"seed": request["seed"], "n": request["n"], "order": order}) + "\n")
                continue
            try:
                entry = {"request": request, "compiled": compile_request(request)}
            except Refused as e:
                entry = {"request": request, "error": str(e)}
            lines.append(json.dumps(entry, ensure_ascii=False) + "\n")
    return "".join(lines)


def bench(state_bytes, questions):
    state = {"page": "x" * state_bytes}
    request = {"model": "skerrow-v3.1-0.6b-f16", "state": state, "questions": {}}
    for i in range(questions):
        request["questions"][f"q{i:02d}"] = {
            "type": "choice",
            "instructions": "Pick one.",
            "criteria": {f"o{j}": f"option {j}" for j in range(4)},
        }
    start = time.perf_counter()
    compile_request(request)
    return time.perf_counter() - start


def main(argv):
    if argv[1] == "--bench":
        print(f"{bench(int(argv[2]), int(argv[3])):.6f}")
        return 0
    text = table(argv[1])
    if len(argv) > 3 and argv[3] == "--check":
        with open(argv[2], encoding="utf-8") as f:
            if f.read() != text:
                print(f"{argv[2]} differs from the reference's output", file=sys.stderr)
                return 1
        return 0
    with open(argv[2], "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
