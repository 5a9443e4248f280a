#!/usr/bin/env bash
# Builds first.cpp and second.cpp with clang and links them twice: as one
# program, and under AddressSanitizer with second.cpp in a shared library,
# then runs both. A record declared in a header without `inline` is defined
# in every unit that includes it: the first link fails ("multiple
# definition"), the second program stops at start-up ("odr-violation").
# Usage: link_under_clang.sh <work dir> <include dir>...
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work=$1
shift

compiler=$(command -v clang++-16 || true)
if [[ -z "$compiler" ]]; then
  echo "clang++-16 is not installed (scripts/setup installs it): skipped"
  exit 77
fi

flags=(-std=c++2b -Werror)
# libstdc++ 12 offers <expected> only when __cpp_concepts announces C++20's
# final value, which clang 16 implements but does not announce yet.
flags+=(-D__cpp_concepts=202002L -Wno-macro-redefined)
for dir in "$@"; do flags+=(-I"$dir"); done

rm -rf "$work"
mkdir -p "$work"
cd "$work"

"$compiler" "${flags[@]}" -c "$here/first.cpp" -o first.o
"$compiler" "${flags[@]}" -c "$here/second.cpp" -o second.o
"$compiler" first.o second.o -o records
./records

asan=(-fsanitize=address -fno-omit-frame-pointer)
"$compiler" "${flags[@]}" "${asan[@]}" -fPIC -shared "$here/second.cpp" -o libsecond.so
"$compiler" "${flags[@]}" "${asan[@]}" "$here/first.cpp" -L. -lsecond -Wl,-rpath,"$work" -o records_asan
ASAN_OPTIONS=detect_odr_violation=2 ./records_asan
echo "both programs link and run under $compiler"
