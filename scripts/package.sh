#!/usr/bin/env bash
# Makes a Release build (without the tests) and its Debian package, then
# checks the package: its dependencies, and that the program in it runs.
#   scripts/package.sh [folder] [cmake options...]
# The package is left in the folder (tqdbbackup_<version>_<arch>.deb).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-"$top/build-release"}
shift || true
cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DTQ_BUILD_TESTS=OFF "$@" > "$dir.configure.log" 2>&1 || {
  cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" -j "$(nproc)"
rm -f "$dir"/tqdbbackup_*.deb
(cd "$dir" && cpack -G DEB > "$dir.cpack.log" 2>&1) || { cat "$dir.cpack.log"; exit 1; }
deb=$(ls "$dir"/tqdbbackup_*.deb)

depends=$(dpkg-deb -f "$deb" Depends)
for needed in libsqlite3-0 libzstd1 libxxhash0 libssl3 libodbc2 libc6 libstdc++6; do
  case "$depends" in *"$needed"*) ;; *) echo "$deb does not depend on $needed: $depends"; exit 1 ;; esac
done
dpkg-deb -f "$deb" Suggests | grep -q odbc-postgresql || { echo "$deb suggests no ODBC driver"; exit 1; }
files=$(dpkg-deb -c "$deb" | awk '{ print substr($NF, 2) }')
echo "$files" | grep -q '/tqdbbackup/libtqcore\.so$' || { echo "$deb holds no core library"; exit 1; }
module=$(echo "$files" | grep '/tqdbbackup/libtqwizard\.so$' || true)
# With the wizard, its module's libraries (Qt) are in Depends too.
if [ -n "$module" ]; then
  case "$depends" in *libqt6widgets6*) ;; *) echo "$deb does not depend on Qt Widgets: $depends"; exit 1 ;; esac
fi

root=$(mktemp -d /tmp/tqdbbackup-deb.XXXXXX)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
# The program finds its core and its module relative to its own folder.
"$root/usr/bin/tqdbbackup" --version
if [ -n "$module" ]; then
  "$root/usr/bin/tqdbbackup" --version | grep -qxF "GUI (wizard): module $root$module" ||
    { echo "the packaged program does not find its wizard module"; exit 1; }
fi
test -f "$root/usr/share/man/man1/tqdbbackup.1.gz"
if [ -n "$module" ]; then
  desktop-file-validate "$root/usr/share/applications/tqdbbackup.desktop"
  test -f "$root/usr/share/icons/hicolor/48x48/apps/tqdbbackup.png"
fi
# Debian's own checks of the package: no errors (warnings are shown).
lintian --fail-on error --tag-display-limit 0 "$deb"
echo "package: $deb"
