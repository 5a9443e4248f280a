#!/usr/bin/env bash
# Regenerates tests/data/rpc_oracle.jsonl from tests/data/rpc_corpus.jsonl.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec "$here/../../../../scripts/serde-oracle" "$here" rpc-oracle "$here/../data/rpc_corpus.jsonl" "$here/../data/rpc_oracle.jsonl"
