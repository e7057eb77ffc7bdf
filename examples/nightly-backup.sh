#!/usr/bin/env bash
# Nightly backup of one workspace into a dated file; replaces a file of the
# same name without asking. Exit code: 0 done, 4 done with warnings, else failed.
set -u
workspace=${1:?workspace folder}
target=${2:?backup folder}
file="$target/$(basename "$workspace")-$(date +%Y%m%d).tqbkp"
tqdbbackup /Backup /WorkspaceLocation "$workspace" /BackupFileLocation "$file" /ReplaceExistingFile True \
  2>> "$target/backup.log"
code=$?
case $code in
  0) echo "backed up to $file" ;;
  4) echo "backed up to $file, with warnings: see $target/backup.log" ;;
  *) echo "backup of $workspace failed ($code): see $target/backup.log" >&2 ;;
esac
exit $code
