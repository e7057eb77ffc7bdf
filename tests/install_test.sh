#!/usr/bin/env bash
# Installs the build into a temporary prefix, then runs the installed program
# and checks the manual page and the examples: tests/install_test.sh CMAKE BUILD
set -euo pipefail
cmake=$1
build=$2
prefix=$(mktemp -d /tmp/tqdbbackup-install.XXXXXX)
trap 'rm -rf "$prefix"' EXIT

"$cmake" --install "$build" --prefix "$prefix" > /dev/null
"$prefix/bin/tqdbbackup" --help | grep -q '^Usage:'
"$prefix/bin/tqdbbackup" --version | grep -q '^tqdbbackup [0-9]'

page="$prefix/share/man/man1/tqdbbackup.1"
test -f "$page"
# Every command, option and exit code, and the data-link forms.
for word in '/Backup' '/Restore' '\-\-version' '\-\-help' /WorkspaceLocation /BackupFileLocation \
    /ReplaceExistingFile /IgnoreRestoreWarning /IgnoreIf12TablesExist 'EXIT STATUS' 'DATA LINKS' \
    'Provider=SQLite' 'Provider=MSDASQL' 'DSN=' SQLOLEDB; do
  grep -qF -- "$word" "$page" || { echo "the manual page does not mention $word"; exit 1; }
done
for code in 0 1 2 3 4; do
  grep -qx "\\.B $code" "$page" || { echo "the manual page does not explain exit code $code"; exit 1; }
done
if grep -q '@[A-Z_]*@' "$page"; then echo "the manual page was not configured"; exit 1; fi
test -f "$prefix/share/doc/tqdbbackup/examples/sqlite.udl"
test -x "$prefix/share/doc/tqdbbackup/examples/nightly-backup.sh"
echo "installed and ran from $prefix"
