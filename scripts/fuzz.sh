#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (optimised, with AddressSanitizer
# and UndefinedBehaviorSanitizer), runs each over the inputs of faults found
# before (corpus/regression), then for a while over its seed corpus, with a
# dictionary of the backup file's tags and attributes and the targets' own
# mutator (tests/fuzz/README.md): scripts/fuzz.sh [seconds per target,
# default 30]
#
# Half of the time runs with libFuzzer's length control, which grows inputs
# slowly from short ones (a custom mutator turns it off unless asked for);
# the other half without it and with a larger length limit, so that long
# datums, overflow splitting, Base64 blocks and the line limits are reached.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
dir="$top/build-fuzz"
CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -DTQ_FUZZ=ON -DTQ_WERROR=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo > "$dir.configure.log" 2>&1 ||
  { cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" -j "$(nproc)" --target fuzz_reader fuzz_restore
half=$(( (seconds + 1) / 2 ))
status=0
for target in reader restore; do
  work=$(mktemp -d)
  cp -r "$top/tests/fuzz/corpus/$target/." "$work/"
  common=(-timeout=30 -rss_limit_mb=2048 -print_final_stats=1 -dict="$top/tests/fuzz/backup.dict")
  regression=("$top"/tests/fuzz/corpus/regression/*)
  if [ -e "${regression[0]}" ]; then
    echo "== $target over the inputs of faults found before"
    "$dir/bin/fuzz_$target" "${common[@]}" "${regression[@]}" > "$work.regression.log" 2>&1 ||
      { tail -40 "$work.regression.log"; status=1; }
    rm -f "$work.regression.log"
  fi
  echo "== fuzzing $target for $half s with length control"
  (cd "$work" && "$dir/bin/fuzz_$target" "${common[@]}" -max_total_time="$half" -len_control=100 \
     -max_len=65536 "$work") ||
    status=1
  echo "== fuzzing $target for $half s with long inputs (no length control)"
  (cd "$work" && "$dir/bin/fuzz_$target" "${common[@]}" -max_total_time="$half" -len_control=0 \
     -max_len=1048576 "$work") || status=1
  rm -rf "$work"
done
exit $status
