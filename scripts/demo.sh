#!/usr/bin/env bash
# The demo with an existing build: makes the demo workspace (SQLite, with the
# fixture tool) under demo/, backs it up, restores the backup into a second
# workspace and backs that one up again to show the two files are the same.
#   scripts/demo.sh [build folder]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$top/build"}
tool="$build/bin/tqdbbackup"
demo="$top/demo"

rm -rf "$demo"
mkdir -p "$demo"
"$build/bin/tqfixture" create "$demo/workspace" --attributes 2000 --long-percent 5 --blobs 20 --seed 42
"$build/bin/tqfixture" create "$demo/restored" --attributes 0 --blobs 0

echo
echo "== Backup of $demo/workspace"
"$tool" /Backup /WorkspaceLocation "$demo/workspace" /BackupFileLocation "$demo/demo.tqbkp"
echo
echo "== Restore into $demo/restored"
"$tool" /Restore /WorkspaceLocation "$demo/restored" /BackupFileLocation "$demo/demo.tqbkp" \
  /IgnoreRestoreWarning True /IgnoreIf12TablesExist True
"$tool" /Backup /WorkspaceLocation "$demo/restored" /BackupFileLocation "$demo/check.tqbkp" 2> /dev/null

echo
if cmp -s "$demo/demo.tqbkp" "$demo/check.tqbkp"; then
  echo "The restored workspace backs up to the same file: the round trip is exact."
else
  echo "The restored workspace backs up to a different file." >&2
  exit 1
fi
echo "Workspace:        $demo/workspace"
echo "Backup file:      $demo/demo.tqbkp"
echo "Restored into:    $demo/restored"
