# Shared by the benchmark scripts: timing a command and printing the ratio.
# Callers set $work (the results folder) before using them.

slug() { echo "$1" | tr -c 'A-Za-z0-9\n' '_'; }

# measure NAME COMMAND...: wall seconds and peak RSS of the command, kept in
# $work and printed on one line.
measure() {
  local name=$1; shift
  local file; file="$work/$(slug "$name")"
  /usr/bin/time -f "%e %M" -o "$file.time" "$@" > /dev/null 2> "$file.err" || {
    echo "$name failed:"; tail -20 "$file.err"; exit 1; }
  read -r secs rss < "$file.time"
  printf "  %-28s %8.2f s  %8.1f MB peak RSS\n" "$name" "$secs" "$(awk -v r="$rss" 'BEGIN{print r/1024}')"
}

secs() { cut -d' ' -f1 "$work/$(slug "$1").time"; }

# ratio OURS THEIRS LABEL
ratio() {
  awk -v a="$(secs "$1")" -v b="$(secs "$2")" -v l="$3" 'BEGIN{printf "  ratio (ours / %s): %.2f\n", l, (b > 0 ? a / b : 0)}'
}

# run_once NAME COMMAND...: one timed run; appends "wall cpu rss_kb" to
# $work/NAME.runs (cpu = user + system seconds). Each run starts with the
# disk written back (untimed): a tool that leaves its output in the page
# cache would otherwise hand its writeback to whichever run comes next, where
# it slows the reads and the closing fsync of a tool that waits for the disk.
run_once() {
  local name=$1; shift
  local file; file="$work/$(slug "$name")"
  sync
  /usr/bin/time -f "%e %U %S %M" -o "$file.one" "$@" > /dev/null 2> "$file.err" || {
    echo "$name failed:"; tail -20 "$file.err"; exit 1; }
  awk '{printf "%s %.2f %s\n", $1, $2 + $3, $4}' "$file.one" >> "$file.runs"
}

# median NAME COLUMN: the median of one column (1 wall, 2 cpu, 3 rss) of the runs.
median() {
  sort -n -k"$2" "$work/$(slug "$1").runs" | awk -v c="$2" '{v[NR]=$c} END{print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'
}

# report NAME: median wall, CPU and peak RSS of the runs, on one line.
report() {
  printf "  %-26s wall %7.2f s  cpu %7.2f s  peak RSS %7.1f MB  (median of %d)\n" "$1" "$(median "$1" 1)" \
    "$(median "$1" 2)" "$(awk -v r="$(median "$1" 3)" 'BEGIN{print r/1024}')" "$(wc -l < "$work/$(slug "$1").runs")"
}

# ratios OURS THEIRS LABEL: wall and CPU ratios of the medians.
ratios() {
  awk -v aw="$(median "$1" 1)" -v bw="$(median "$2" 1)" -v ac="$(median "$1" 2)" -v bc="$(median "$2" 2)" \
    -v l="$3" 'BEGIN{printf "  ratio (ours / %s): wall %.2f  cpu %.2f\n", l, (bw > 0 ? aw / bw : 0), (bc > 0 ? ac / bc : 0)}'
}

# make_workspace ATTRIBUTES BLOBS: the benchmark workspace in $work/ws, made
# with realistic text (the BENCH_* knobs of bench/run.sh), or copied from
# $BENCH_REUSE/ws. $fixture names the tqfixture tool.
make_workspace() {
  local attributes=$1 blobs=$2
  if [ -n "${BENCH_REUSE:-}" ] && [ -d "$BENCH_REUSE/ws" ]; then
    cp -r "$BENCH_REUSE/ws" "$work/ws"
    return
  fi
  local text=(--realistic --non-ascii-percent "${BENCH_NON_ASCII:-20}" --entity-percent "${BENCH_ENTITIES:-10}"
              --line-break-percent "${BENCH_LINE_BREAKS:-10}" --short-max "${BENCH_SHORT_MAX:-40}")
  [ -n "${BENCH_EDGE_MIX:-}" ] && text=()
  echo "Making a workspace of $attributes attributes and $blobs blobs of 1 to 200 KB..."
  "$fixture" create "$work/ws" --attributes "$attributes" --long-percent "${BENCH_LONG_PERCENT:-2}" \
    --blobs "$blobs" --blob-min 1024 --blob-max 204800 --chunk-size 2000 --seed 7 "${text[@]}"
}
