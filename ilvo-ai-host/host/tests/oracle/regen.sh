#!/usr/bin/env bash
# Regenerates tests/data/tool_args_oracle.jsonl from tests/data/tool_args_corpus.jsonl.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec "$here/../../../../scripts/serde-oracle" "$here" tool-args-oracle "$here/../data/tool_args_corpus.jsonl" "$here/../data/tool_args_oracle.jsonl"
