#!/usr/bin/env bash
# Compressed and piped backups against plain ones on embedded SQLite, paired
# in each round (plain, .zst, pipe): a compressed backup's wall time against
# a plain one's, its size against what `zstd -3` makes of the plain file, a
# restore from the compressed file against one from the plain file, and the
# peak memory of each.
#   backup:  /Backup ... ws.tqbkp         vs  ws.tqbkp.zst  vs  - /Compress zstd > pipe.zst
#   restore: /Restore ... ws.tqbkp        vs  ws.tqbkp.zst  vs  - < ws.tqbkp.zst
#
#   bench/zstd.sh [build folder] [attributes] [blobs]
#
# Environment as bench/run.sh (BENCH_PAIRS, BENCH_REUSE, BENCH_DIR and the
# text knobs).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$top/build"}
attributes=${2:-1000000}
blobs=${3:-1000}
pairs=${BENCH_PAIRS:-3}
tool="$build/bin/tqdbbackup"
fixture="$build/bin/tqfixture"
work=${BENCH_DIR:-"$top/bench/results-zstd"}
rm -rf "$work"
mkdir -p "$work"

# shellcheck source=bench/common.sh
source "$top/bench/common.sh"
make_workspace "$attributes" "$blobs"
ls -l "$work/ws/workspace.db" | awk '{printf "database: %.1f MB\n", $5/1048576}'
sync


plain="backup plain"
zst="backup .zst"
pipe="backup - /Compress zstd"
for ((i = 0; i < pairs; i++)); do
  run_once "$plain" "$tool" /Backup /WorkspaceLocation "$work/ws" /BackupFileLocation "$work/ws.tqbkp" \
    /ReplaceExistingFile True
  run_once "$zst" "$tool" /Backup /WorkspaceLocation "$work/ws" /BackupFileLocation "$work/ws.tqbkp.zst" \
    /ReplaceExistingFile True
  run_once "$pipe" bash -c "'$tool' /Backup /WorkspaceLocation '$work/ws' /BackupFileLocation - /Compress zstd \
    > '$work/pipe.zst'"
done
echo "Backup:"
report "$plain"
report "$zst"
report "$pipe"
ratios "$zst" "$plain" "plain"
ratios "$pipe" "$plain" "plain"

zstd -3 -q -f -o "$work/zstd3.zst" "$work/ws.tqbkp"
size() { stat -c %s "$1"; }
awk -v p="$(size "$work/ws.tqbkp")" -v z="$(size "$work/ws.tqbkp.zst")" -v r="$(size "$work/zstd3.zst")" \
  'BEGIN{printf "Sizes: plain %.1f MB, .zst %.1f MB (%.2f of plain), zstd -3 of the plain file %.1f MB (.zst / zstd -3: %.3f)\n",
         p/1e6, z/1e6, z/p, r/1e6, z/r}'
cmp <(zstd -dc "$work/ws.tqbkp.zst") "$work/ws.tqbkp" && echo "The .zst file decompresses to the plain file."

rplain="restore plain"
rzst="restore .zst"
rpipe="restore - < .zst"
target() {
  rm -rf "$work/target"
  "$fixture" create "$work/target" --attributes 0 --blobs 0 --chunk-size 2000 > /dev/null
}
for ((i = 0; i < pairs; i++)); do
  target
  run_once "$rplain" "$tool" /Restore /WorkspaceLocation "$work/target" /BackupFileLocation "$work/ws.tqbkp" \
    /IgnoreRestoreWarning True /IgnoreIf12TablesExist True
  target
  run_once "$rzst" "$tool" /Restore /WorkspaceLocation "$work/target" /BackupFileLocation "$work/ws.tqbkp.zst" \
    /IgnoreRestoreWarning True /IgnoreIf12TablesExist True
  target
  run_once "$rpipe" bash -c "'$tool' /Restore /WorkspaceLocation '$work/target' /BackupFileLocation - \
    /IgnoreRestoreWarning True /IgnoreIf12TablesExist True < '$work/ws.tqbkp.zst'"
done
echo "Restore:"
report "$rplain"
report "$rzst"
report "$rpipe"
ratios "$rzst" "$rplain" "plain"
ratios "$rpipe" "$rplain" "plain"
