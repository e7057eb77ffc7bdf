#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while over its
# seed corpus: scripts/fuzz.sh [seconds per target, default 30]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
dir="$top/build-fuzz"
CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -DTQ_FUZZ=ON -DTQ_WERROR=OFF -DCMAKE_BUILD_TYPE=Debug > "$dir.configure.log" 2>&1 ||
  { cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" -j "$(nproc)" --target fuzz_reader fuzz_restore
status=0
for target in reader restore; do
  corpus="$top/tests/fuzz/corpus/$target"
  work=$(mktemp -d)
  cp -r "$corpus/." "$work/"
  echo "== fuzzing $target for $seconds s"
  (cd "$work" && "$dir/bin/fuzz_$target" -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=1024 \
     -print_final_stats=1 "$work") || status=1
  rm -rf "$work"
done
exit $status
