#!/usr/bin/env bash
# Regenerates kit/tests/data/serde_oracle.jsonl from corpus.jsonl.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec "$here/../../../scripts/serde-oracle" "$here" serde-oracle "$here/corpus.jsonl" "$here/../data/serde_oracle.jsonl"
