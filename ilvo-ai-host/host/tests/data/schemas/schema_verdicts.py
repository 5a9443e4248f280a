"""Checks each schema against the draft 2020-12 meta-schema with Debian's
python3-jsonschema and prints, as one JSON object, each schema's verdicts on
its sample arguments (the input and output of schema_verdicts.mjs)."""
import json
import sys

from jsonschema import Draft202012Validator
from jsonschema.exceptions import SchemaError

out = {}
with open(sys.argv[1], encoding="utf-8") as f:
    cases = json.load(f)["cases"]
for c in cases:
    try:
        Draft202012Validator.check_schema(c["schema"])
    except SchemaError as e:
        out[c["label"]] = f"does not compile: {e.message}"
        continue
    validator = Draft202012Validator(c["schema"])
    out[c["label"]] = [validator.is_valid(s) for s in c["samples"]]
print(json.dumps(out))
