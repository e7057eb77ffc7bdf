#!/usr/bin/env bash
# How the cost grows with the workspace: bench/run.sh at 100,000, 1,000,000 and
# 5,000,000 attributes (override with BENCH_SIZES), one pair of runs each
# unless BENCH_PAIRS says otherwise, then a table of seconds per million
# attributes (median wall and CPU) for each job, ours and the sqlite3 shell's.
#
#   bench/growth.sh [build folder] [blobs]
# Blobs grow with the workspace (one per 1,000 attributes) unless a count is given.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$top/build"}
blobs=${2:-}
sizes=${BENCH_SIZES:-"100000 1000000 5000000"}
base=${BENCH_DIR:-"$top/bench/results"}
export BENCH_PAIRS=${BENCH_PAIRS:-1}
# shellcheck source=bench/common.sh
source "$top/bench/common.sh"

rows=()
for n in $sizes; do
  echo "== $n attributes"
  BENCH_DIR="$base/growth-$n" bash "$top/bench/run.sh" "$build" "$n" "${blobs:-$((n / 1000))}"
  work="$base/growth-$n"
  for job in "tqdbbackup /Backup" "sqlite3 .dump" "tqdbbackup /Restore" "sqlite3 new.db < dump"; do
    rows+=("$(awk -v n="$n" -v j="$job" -v w="$(median "$job" 1)" -v c="$(median "$job" 2)" \
      -v r="$(median "$job" 3)" 'BEGIN{printf "| %-22s | %9d | %8.2f | %8.2f | %7.1f |", j, n, w / (n / 1e6), c / (n / 1e6), r / 1024}')")
  done
  rm -rf "$work/ws" "$work/target" "$work/new.db" "$work/dump.sql" "$work/ws.tqbkp"
done
echo
echo "| job                    | attributes | wall s/M | cpu s/M | peak MB |"
echo "|---|---|---|---|---|"
printf '%s\n' "${rows[@]}" | sort -s -k2,2
