#!/usr/bin/env python3
"""Regenerates python_repr.jsonl, the reference table of the von layout's
python_repr: Python's own repr() of JSON values read by json.loads.

    python3 tests/data/python_repr.py     # from tarnel/decision/, rewrites the table beside this file

Each line is {"value": <JSON value>, "repr": <repr text>}, written with
ensure_ascii so every character reaches the reader as an escape. The table is
committed; CI reads it and never runs this script.

Characters unassigned in this Python's Unicode database are left out of the
sweep (a later Unicode version may assign them, and the C++ side follows its
own Unicode tables), except a few that stay unassigned for good.
"""

import json
import os
import unicodedata

HERE = os.path.dirname(os.path.abspath(__file__))

# Code points that are unassigned in every Unicode version.
STABLE_UNASSIGNED = [0x0378, 0xFDD0, 0xFFFE, 0xFFFF, 0x1FFFF, 0x10FFFF]

STRINGS = [
    "", "plain", "it's", 'say "hi"', "it's \"both\"", "back\\slash", "'", '"', "\\'",
    "\t\n\r", "\x00\x01\x1f\x7f", "\x80\x9f\xa0\xad\xff", "caf\u00e9", "e\u0301",
    "\u200b\u2028\u2029\u3000\u1680\u061c", "\ue000\ufeff", "\U0001F600 \U0001F468\u200d\U0001F469",
    "\U000E0001\U000F0000\U0010FFFD", "\u4e2d\u6587", "\u0378\uffff\U0010FFFF",
    "mixed 'quotes' and \"more\" \\ end",
]

VALUES = [
    None, True, False, 0, 7, -42, 9007199254740993, -9223372036854775808, 18446744073709551615,
    0.0, 1.0, -2.5, 0.1, 1e16, 1e-5, 123456789.125, 1.5e300, 5e-324,
    [], {}, [1, "a", None, [True, {"k": "v"}]],
    {"it's": "x", 'q"': ["'", '"'], "": {}, "nested": {"n": [1.0, -0.5]}},
]


def sweep():
    for cp in list(range(0, 0x323B0, 211)) + list(range(0xE0000, 0xE0200, 7)) + STABLE_UNASSIGNED:
        if 0xD800 <= cp <= 0xDFFF:
            continue
        c = chr(cp)
        if unicodedata.category(c) == "Cn" and cp not in STABLE_UNASSIGNED:
            continue
        yield c


def main():
    rows = [{"value": v, "repr": repr(v)} for v in STRINGS + VALUES]
    rows += [{"value": c, "repr": repr(c)} for c in sweep()]
    with open(os.path.join(HERE, "python_repr.jsonl"), "w", encoding="ascii") as out:
        for row in rows:
            out.write(json.dumps(row, ensure_ascii=True) + "\n")


if __name__ == "__main__":
    main()
