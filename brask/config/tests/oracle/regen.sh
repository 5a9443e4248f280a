#!/usr/bin/env bash
# Regenerates tests/data/config_oracle.jsonl from tests/data/config_corpus.jsonl.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec "$here/../../../../scripts/serde-oracle" "$here" config-oracle "$here/../data/config_corpus.jsonl" "$here/../data/config_oracle.jsonl"
