#!/usr/bin/env bash
# Installs the build into a temporary prefix, then runs the installed program
# and checks the manual page and the examples; with the wizard, that the
# installed module loads (LOADER: the loading tool, MODULE: its file name):
#   tests/install_test.sh CMAKE BUILD LIBDIR [LOADER MODULE]
# LIBDIR: the program's library folder below the prefix.
set -euo pipefail
cmake=$1
build=$2
libdir=$3
loader=${4:-}
module=${5:-}
prefix=$(mktemp -d /tmp/tqdbbackup-install.XXXXXX)
trap 'rm -rf "$prefix"' EXIT

"$cmake" --install "$build" --prefix "$prefix" > /dev/null
"$prefix/bin/tqdbbackup" --help | grep -q '^Usage:'
"$prefix/bin/tqdbbackup" --version | grep -q '^tqdbbackup [0-9]'

# The program and its core library need neither Qt nor ICU; only the wizard
# module does, and it loads from where it was installed.
for elf in "$prefix/bin/tqdbbackup" "$prefix/$libdir/libtqcore.so"; do
  needed=$(readelf -d "$elf" | grep NEEDED)
  if echo "$needed" | grep -Ei 'qt|icu'; then echo "$elf needs Qt or ICU"; exit 1; fi
done
if [ -n "$module" ]; then
  "$prefix/bin/tqdbbackup" --version | grep -qxF "GUI (wizard): module $prefix/$libdir/$module" ||
    { echo "the installed program does not find its wizard module in $prefix/$libdir"; exit 1; }
  "$loader" "$prefix/$libdir/$module"
fi

# The manual page is installed compressed.
page=$(mktemp /tmp/tqdbbackup-page.XXXXXX)
trap 'rm -rf "$prefix" "$page"' EXIT
gzip -dc "$prefix/share/man/man1/tqdbbackup.1.gz" > "$page"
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
test -f "$prefix/share/doc/tqdbbackup/copyright"
# With the wizard: its desktop entry, valid, and the icon it names in the
# hicolor theme, scalable and in every size.
if [ -n "$module" ]; then
  entry="$prefix/share/applications/tqdbbackup.desktop"
  desktop-file-validate "$entry"
  grep -qx 'Icon=tqdbbackup' "$entry"
  grep -qx 'Exec=tqdbbackup' "$entry"
  test -f "$prefix/share/icons/hicolor/scalable/apps/tqdbbackup.svg"
  for size in 16 24 32 48 64 128 256; do
    file "$prefix/share/icons/hicolor/${size}x${size}/apps/tqdbbackup.png" | grep -q "PNG image data, $size x $size" ||
      { echo "no ${size}x${size} icon"; exit 1; }
  done
fi
echo "installed and ran from $prefix"
