#!/usr/bin/env python3
"""Writes writer_cases.jsonl: JSON texts and the compact and indented forms
Python's json module gives them (ensure_ascii=False). Our writers must produce
the same bytes. Floats are limited to ones whose shortest form Python and our
writers lay out alike (Python writes 1e+16 and 1e-05 where we write 1e16 and
0.00001, a documented difference)."""
import json, pathlib

inputs = [
    '{}', '[]', 'null', 'true', '0', '-7', '18446744073709551615', '-9223372036854775808',
    '1.5', '-0.25', '100.0', '0.001', '123456.789', '3.141592653589793', '0.0001', '9007199254740993.0',
    '"plain"', '""', '"quote \\" backslash \\\\ slash /"',
    '"\\u0000\\u0001\\u001f\\b\\f\\n\\r\\t\\u007f"',
    '"é 😀 \\u2028 \\u00a0 e\\u0301"',
    '{"a":1,"b":[1,2,{"c":null}],"d":{},"e":[]}',
    '{"z":1,"a":2,"m":3}',
    '{"dup":1,"x":2,"dup":3}',
    '[[[[]]],[{}],[{"k":[true,false,null]}]]',
    '{"nested":{"deeper":{"deepest":["x",1,-1,0.5]}}}',
    '[1,"two",3.25,{"four":4},[5],null]',
    '{"key with \\"quotes\\"":"v","\\u0007bell":"\\u0007"}',
]

out = pathlib.Path(__file__).with_name('writer_cases.jsonl')
with out.open('w', encoding='utf-8') as f:
    for text in inputs:
        value = json.loads(text)
        f.write(json.dumps({
            'input': text,
            'compact': json.dumps(value, ensure_ascii=False, separators=(',', ':')),
            'indented': json.dumps(value, ensure_ascii=False, indent=2),
        }, ensure_ascii=False) + '\n')
