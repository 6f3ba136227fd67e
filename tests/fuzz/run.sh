#!/usr/bin/env bash
# Fuzzes the script splitter with libFuzzer (needs clang++ and libclang-rt-14-dev) for a
# bounded time: run.sh [seconds, default 120] [build folder, default /tmp/blobinserts-fuzz].
# Findings land in the build folder; copy a minimised one to regressions/ or corpus/.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../.." && pwd)"
seconds="${1:-120}"
out="${2:-/tmp/blobinserts-fuzz}"
cxx="$(command -v clang++ || command -v clang++-14 || true)"
if [ -z "$cxx" ]; then
  echo "clang++ is missing: apt-get install clang libclang-rt-14-dev" >&2
  exit 2
fi
mkdir -p "$out/corpus"
# shellcheck disable=SC2046
"$cxx" -std=c++20 -O1 -g -fPIC -fsanitize=fuzzer,address,undefined -Wall -Wextra \
  -I"$top" $(pkg-config --cflags Qt6Core) \
  "$here/fuzz_splitter.cpp" "$here/SplitCheck.cpp" "$top/db/ScriptSplit.cpp" \
  $(pkg-config --libs Qt6Core) -o "$out/fuzz_splitter"
cd "$out"
# New inputs go to the scratch corpus, the seeds are only read. Forked, fuzzing goes on past a
# finding; each is saved as crash-* or timeout-* (a split that never ends).
rm -f "$out"/crash-* "$out"/timeout-*
./fuzz_splitter -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -max_total_time="$seconds" \
  -timeout=10 -max_len=4096 -dict="$here/splitter.dict" -artifact_prefix="$out/" \
  corpus "$here/corpus" || true
shopt -s nullglob
found=("$out"/crash-* "$out"/timeout-*)
if ((${#found[@]})); then
  echo "findings:" "${found[@]}" >&2
  exit 1
fi
