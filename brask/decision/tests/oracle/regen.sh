#!/usr/bin/env bash
# Regenerates tests/data/decision_oracle.jsonl from tests/data/decision_corpus.jsonl.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec "$here/../../../../scripts/serde-oracle" "$here" decision-oracle "$here/../data/decision_corpus.jsonl" "$here/../data/decision_oracle.jsonl"
