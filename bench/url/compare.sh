#!/usr/bin/env bash
# Runs bench_url (parse + href) and Node's URL over the same list in one go
# and prints both rates and their ratio.
#   bench/url/compare.sh [path/to/bench_url]   (default: build/release/bench/url/bench_url)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../../build/release/bench/url/bench_url}
ours=$("$bin" --benchmark_filter='^BM_ParseAndHref$' --benchmark_format=json --benchmark_min_time=2 2>/dev/null |
  node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>console.log(JSON.parse(s).benchmarks[0].items_per_second))')
peer=$(node "$here/peer.mjs" | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>console.log(JSON.parse(s).urls_per_second))')
node -e "const [a,b]=[+process.argv[1],+process.argv[2]];console.log('kit::url  '+(a/1e6).toFixed(2)+' M URLs/s');console.log('node URL  '+(b/1e6).toFixed(2)+' M URLs/s');console.log('ratio     '+(a/b).toFixed(2))" "$ours" "$peer"
