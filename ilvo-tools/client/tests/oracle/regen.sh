#!/usr/bin/env bash
# Regenerates tests/data/rpc_oracle.jsonl from tests/data/rpc_corpus.jsonl.
# Builds offline against Debian's packaged crates, in a scratch copy under
# /tmp so no Cargo.lock or target/ lands in the repository.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
data="$here/../data"
scratch="${ORACLE_SCRATCH:-/tmp/rpc-oracle}"
registry=/usr/share/cargo/registry

if ! ls -d "$registry"/serde_json-1.* >/dev/null 2>&1; then
  echo "missing Debian crates: apt-get install -y librust-serde-json-dev librust-serde-derive-dev" >&2
  exit 1
fi

mkdir -p "$scratch/build/.cargo" "$scratch/build/src"
cp "$here/Cargo.toml" "$scratch/build/"
cp "$here/src/main.rs" "$scratch/build/src/"
cat > "$scratch/build/.cargo/config.toml" <<CFG
[source.crates-io]
replace-with = "debian"

[source.debian]
directory = "$registry"

[net]
offline = true
CFG

(cd "$scratch/build" && cargo build --release --quiet)
"$scratch/build/target/release/rpc-oracle" "$data/rpc_corpus.jsonl" "$data/rpc_oracle.jsonl"
(cd "$scratch/build" && cargo tree --prefix none -e normal | grep -E '^serde(_json)? ' | sed 's/ (\*)//' | sort -u)
wc -l < "$data/rpc_oracle.jsonl" | sed 's/$/ cases written/'
