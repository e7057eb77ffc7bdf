#!/usr/bin/env bash
# Makes a Release build (without the tests) for /usr and its two Debian
# packages, tqdbbackup (the program, no Qt) and tqdbbackup-gui (the wizard),
# then checks them: their dependencies and files, that the program in them
# runs with and without the wizard's package, lintian at the pedantic level
# (no errors, no warnings), and an install, removal and purge of both into a
# scratch root (tests/package_test.sh).
#   scripts/package.sh [folder] [cmake options...]
# The packages are left in the folder (<package>_<version>_<arch>.deb).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-"$top/build-release"}
shift || true
cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DTQ_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_INSTALL_LIBDIR=lib "$@" \
  > "$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" -j "$(nproc)"
rm -f "$dir"/tqdbbackup_*.deb "$dir"/tqdbbackup-gui_*.deb
(cd "$dir" && cpack -G DEB > "$dir.cpack.log" 2>&1) || { cat "$dir.cpack.log"; exit 1; }
deb=$(ls "$dir"/tqdbbackup_*.deb)
gui=$(ls "$dir"/tqdbbackup-gui_*.deb 2> /dev/null || true)
version=$(dpkg-deb -f "$deb" Version)
fail() { echo "$*"; exit 1; }

# The program's package: its libraries, never Qt.
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libsqlite3-0 libzstd1 libxxhash0 libssl3 libodbc2 libc6 libstdc++6; do
  case "$depends" in *"$needed"*) ;; *) fail "$deb does not depend on $needed: $depends" ;; esac
done
case "$depends" in *qt*) fail "$deb depends on Qt: $depends" ;; esac
dpkg-deb -f "$deb" Suggests | grep -q odbc-postgresql || fail "$deb suggests no ODBC driver"
files=$(dpkg-deb -c "$deb" | awk '{ print substr($NF, 2) }')
for path in /usr/bin/tqdbbackup /usr/lib/tqdbbackup/libtqcore.so /usr/share/man/man1/tqdbbackup.1.gz \
    /etc/tq/Broker.ini /usr/lib/systemd/system/tqdbbackup-all.service /usr/lib/systemd/system/tqdbbackup-all.timer \
    /usr/lib/sysusers.d/tqdbbackup.conf /usr/lib/tmpfiles.d/tqdbbackup.conf; do
  echo "$files" | grep -qxF "$path" || fail "$deb holds no $path"
done
if echo "$files" | grep -E 'libtqwizard|\.desktop$|/icons/'; then fail "$deb holds the wizard's files"; fi
ctl=$(mktemp -d /tmp/tqdbbackup-ctl.XXXXXX)
root=$(mktemp -d /tmp/tqdbbackup-deb.XXXXXX)
trap 'rm -rf "$root" "$ctl"' EXIT
dpkg-deb -e "$deb" "$ctl"
grep -qxF /etc/tq/Broker.ini "$ctl/conffiles" || fail "$deb does not keep /etc/tq/Broker.ini as a configuration file"
if grep -l ldconfig "$ctl"/post* 2> /dev/null; then fail "$deb calls ldconfig for its private library folder"; fi

# The wizard's package: the module, its entry and icons, Qt, the program of
# the same version, and the files it takes over from the one package made
# before.
if [ -n "$gui" ]; then
  gdepends=$(dpkg-deb -f "$gui" Depends)
  case "$gdepends" in "tqdbbackup (= $version), "*libqt6widgets6*) ;; *) fail "$gui depends on: $gdepends" ;; esac
  for field in Replaces Breaks; do
    dpkg-deb -f "$gui" "$field" | grep -qxF "tqdbbackup (<< $version~)" ||
      fail "$gui has no $field for the single package made before $version"
  done
  gfiles=$(dpkg-deb -c "$gui" | awk '{ print substr($NF, 2) }')
  for path in /usr/lib/tqdbbackup/libtqwizard.so /usr/share/applications/tqdbbackup.desktop \
      /usr/share/icons/hicolor/48x48/apps/tqdbbackup.png /usr/share/doc/tqdbbackup-gui/copyright; do
    echo "$gfiles" | grep -qxF "$path" || fail "$gui holds no $path"
  done
  dpkg-deb -e "$gui" "$ctl/gui"
  for script in preinst postinst prerm postrm; do
    [ ! -e "$ctl/gui/$script" ] || fail "$gui has a $script"
  done
fi

# The program alone, as a server has it: no wizard, and starting it without
# a command names the package that brings it, display or not (a build
# without the wizard says so instead).
dpkg-deb -x "$deb" "$root"
"$root/usr/bin/tqdbbackup" --version > /dev/null
if [ -n "$gui" ]; then
  "$root/usr/bin/tqdbbackup" --version | grep -q "GUI (wizard): module missing" ||
    fail "the program's package alone finds a wizard"
  for display in "-u DISPLAY" "DISPLAY=:0"; do
    set +e
    # shellcheck disable=SC2086
    out=$(env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM $display "$root/usr/bin/tqdbbackup" 2>&1)
    code=$?
    set -e
    [ "$code" -eq 2 ] && echo "$out" | grep -q "it comes with the tqdbbackup-gui package" ||
      fail "without the wizard's package ($display), the program says: $out ($code)"
  done
fi
# With it, the program finds its module relative to its own folder.
if [ -n "$gui" ]; then
  dpkg-deb -x "$gui" "$root"
  "$root/usr/bin/tqdbbackup" --version | grep -qxF "GUI (wizard): module $root/usr/lib/tqdbbackup/libtqwizard.so" ||
    fail "the packaged program does not find its wizard module"
  desktop-file-validate "$root/usr/share/applications/tqdbbackup.desktop"
fi
# The manual page names the installed paths.
zcat "$root/usr/share/man/man1/tqdbbackup.1.gz" | grep -q '^\.I /usr/share/doc/tqdbbackup/examples$' ||
  fail "the manual page names another examples folder"

# Debian's own checks, pedantic tags shown: no errors, no warnings.
lintian -I -E --pedantic --fail-on error,warning --tag-display-limit 0 "$deb" $gui

# Installed, removed and purged in a scratch root; the nightly job's units
# checked and its command run as its account.
bash "$top/tests/package_test.sh" "$deb" $gui
echo "packages: $deb $gui"
