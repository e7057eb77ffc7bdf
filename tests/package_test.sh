#!/usr/bin/env bash
# The Debian packages installed, used, removed and purged in a scratch root,
# never on the machine that runs this:
#   tests/package_test.sh tqdbbackup_<v>_<arch>.deb [tqdbbackup-gui_<v>_<arch>.deb]
# dpkg works on the scratch root (--root) and runs the maintainer scripts
# with DPKG_ROOT set to it, as an installation into another root does, so the
# account, the backup folder and the units' state are made there. Then:
# systemd-analyze verify and security (offline) on the installed units, and
# the service's command run as its account with its umask, against a
# catalogue of real workspaces (one in WAL mode). Needs root (sudo otherwise).
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then exec sudo -- bash "$0" "$@"; fi
deb=$(realpath "$1")
gui=${2:+$(realpath "$2")}
root=$(mktemp -d /tmp/tqdbbackup-root.XXXXXX)
work=$(mktemp -d /tmp/tqdbbackup-work.XXXXXX)
trap 'rm -rf "$root" "$work"' EXIT
# The account runs the program from here and reads the workspaces there.
chmod 755 "$root" "$work"
fail() { echo "package test: $*" >&2; exit 1; }
unit=$root/usr/lib/systemd/system/tqdbbackup-all.service
timer=$root/usr/lib/systemd/system/tqdbbackup-all.timer

# What this machine has before, to show that nothing of it changes.
host_state() {
  getent passwd tqbackup || true
  ls -ld /var/backups/tq /etc/tq /usr/lib/systemd/system/tqdbbackup-all.timer 2> /dev/null || true
  find /var/lib/systemd -name '*tqdbbackup*' 2> /dev/null || true
}
host_before=$(host_state)

mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
# The libraries the packages depend on are this machine's, not the scratch
# root's: their dependencies are not looked for there.
in_root() {
  dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@" > "$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log"; fail "dpkg $*"; }
}
status() { dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${db:Status-Abbrev}' "$1" 2> /dev/null || true; }

# The single package made before, with the files that moved to the wizard's:
# the new packages replace it without a file conflict.
if [ -n "$gui" ]; then
  old=$work/old
  mkdir -p "$old/DEBIAN" "$old/usr/lib/tqdbbackup" "$old/usr/share/applications"
  printf 'Package: tqdbbackup\nVersion: 13.1.0\nArchitecture: %s\nMaintainer: x <x@tq-engineering.com>\nDescription: x\n' \
    "$(dpkg-deb -f "$deb" Architecture)" > "$old/DEBIAN/control"
  printf 'old\n' > "$old/usr/lib/tqdbbackup/libtqwizard.so"
  printf 'old\n' > "$old/usr/share/applications/tqdbbackup.desktop"
  dpkg-deb --root-owner-group -b "$old" "$work/old.deb" > /dev/null
  in_root -i "$work/old.deb"
fi

# Install.
in_root -i "$deb" $gui
[ "$(status tqdbbackup)" = "ii " ] || fail "tqdbbackup is not installed: $(status tqdbbackup)"
if [ -n "$gui" ]; then
  [ "$(status tqdbbackup-gui)" = "ii " ] || fail "tqdbbackup-gui is not installed"
  cmp -s "$root/usr/share/applications/tqdbbackup.desktop" "$old/usr/share/applications/tqdbbackup.desktop" &&
    fail "the old package's desktop entry was kept"
fi
entry=$(grep '^tqbackup:' "$root/etc/passwd") || fail "no tqbackup account in the scratch root"
IFS=: read -r _ _ uid gid _ home shell <<< "$entry"
[ "$uid" -gt 0 ] && [ "$uid" -lt 1000 ] || fail "tqbackup is not a system account: $entry"
grep -q "^tqbackup:x:$gid:" "$root/etc/group" || fail "no tqbackup group"
[ "$home" = /var/backups/tq ] && case "$shell" in */nologin) ;; *) false ;; esac || fail "tqbackup: $entry"
[ "$(stat -c '%a %u %g' "$root/var/backups/tq")" = "700 $uid $gid" ] ||
  fail "/var/backups/tq is $(stat -c '%a %u %g' "$root/var/backups/tq"), not 700 tqbackup"
# Installed disabled.
[ ! -e "$root/etc/systemd/system/timers.target.wants/tqdbbackup-all.timer" ] || fail "the timer was enabled"
# The shipped catalogue names no workspace.
if grep -Ev '^[[:space:]]*(;|#|$)' "$root/etc/tq/Broker.ini" | grep -iv '^\[broker\]$'; then
  fail "the shipped Broker.ini sets something"
fi

# The units as systemd reads them, where the package put them: the program
# at its installed path, the manual page the unit names, and the units they
# refer to (this machine's systemd units, beside a copy of what the packages
# installed, so that the scratch root itself stays as dpkg left it).
check=$work/verify
mkdir "$check"
cp -a "$root/usr" "$check/"
cp -an /usr/lib/systemd/system/. "$check/usr/lib/systemd/system/"
(cd "$check" && MANPATH=$check/usr/share/man systemd-analyze verify --root="$check" \
  /usr/lib/systemd/system/tqdbbackup-all.service /usr/lib/systemd/system/tqdbbackup-all.timer) ||
  fail "systemd-analyze verify finds faults in the units"
security=$(systemd-analyze security --offline=true --root="$check" --no-pager \
  /usr/lib/systemd/system/tqdbbackup-all.service 2>&1) || { echo "$security"; fail "systemd-analyze security failed"; }
exposure=$(echo "$security" | sed -n 's/.*Overall exposure level for tqdbbackup-all.service: \([0-9.]*\).*/\1/p')
[ -n "$exposure" ] || { echo "$security"; fail "no exposure figure"; }
awk -v e="$exposure" 'BEGIN { exit !(e <= 3.0) }' || { echo "$security"; fail "exposure $exposure is above 3.0"; }
echo "tqdbbackup-all.service: exposure $exposure"

# The site's workspaces, in a group of the account (as the README's drop-in
# gives it with SupplementaryGroups=), one of them in WAL mode; the shipped
# catalogue edited to name them.
program=$root/usr/bin/tqdbbackup
example=$root/usr/share/doc/tqdbbackup/examples/worked-example.tqbkp
mkdir -p "$work/workspaces"
for ws in plant1 offshore; do
  mkdir "$work/workspaces/$ws"
  printf '[oledb]\nProvider=SQLite;Data Source=%s.db\n' "$ws" > "$work/workspaces/$ws/Workspace.udl"
  sqlite3 "$work/workspaces/$ws/$ws.db" 'CREATE TABLE made(x); DROP TABLE made;'
  "$program" /Restore /WorkspaceLocation "$work/workspaces/$ws" /BackupFileLocation "$example" \
    /IgnoreRestoreWarning True > "$work/restore.log" 2>&1 || { cat "$work/restore.log"; fail "restore into $ws"; }
done
sqlite3 "$work/workspaces/offshore/offshore.db" 'PRAGMA journal_mode=WAL;' | grep -qx wal
printf 'WORKSPACE "Plant 1" plant1\nWORKSPACE Offshore offshore\n' > "$work/workspaces/Workspaces.lst"
chown -R "0:$gid" "$work/workspaces"
find "$work/workspaces" -type d -exec chmod 2770 {} + -o -type f -exec chmod 0660 {} +
printf 'WorkspacesFolder="%s"\n' "$work/workspaces" >> "$root/etc/tq/Broker.ini"

# The service's command line, account and umask as the installed unit has
# them; its paths (the words with more than one "/": switches have one) taken
# inside the scratch root.
value() { sed -n "s/^$1=//p" "$unit" | tail -1; }
[ "$(value User)" = tqbackup ] && [ "$(value Group)" = tqbackup ] || fail "the unit runs as another account"
umask_value=$(value UMask)
[ "$umask_value" = 0077 ] || fail "the unit's umask is $umask_value"
command=()
for word in $(value ExecStart); do
  case "$word" in /*/*) command+=("$root$word") ;; *) command+=("$word") ;; esac
done
[ "${command[0]}" = "$program" ] || fail "the unit runs ${command[0]}"
set +e
out=$(cd / && umask "$umask_value" && setpriv --reuid="$uid" --regid="$gid" --clear-groups --inh-caps=-all \
  env -i PATH=/usr/bin:/bin HOME="$home" "${command[@]}" 2>&1)
code=$?
set -e
[ "$code" -eq 0 ] || { echo "$out"; fail "the unit's command exited with $code"; }
backups=$(find "$root/var/backups/tq" -type f -name '*.tqbkp.zst')
[ "$(echo "$backups" | grep -c .)" -eq 2 ] || { echo "$out"; fail "not two backups: $backups"; }
for file in $backups; do
  for made in "$file" "$file.sha256"; do
    [ "$(stat -c '%a %u %g' "$made")" = "600 $uid $gid" ] ||
      fail "$made is $(stat -c '%a %u %g' "$made"), not 600 tqbackup tqbackup"
  done
  "$program" /Verify /BackupFileLocation "$file" > /dev/null || fail "$file does not verify"
done

# Without a catalogue beside it, the program names both places it looked.
set +e
out=$("$program" /BackupAll /BackupFolder "$work" 2>&1)
set -e
if [ ! -e /etc/tq/Broker.ini ]; then
  echo "$out" | grep -qF "$root/usr/bin/Broker.ini" && echo "$out" | grep -qF "/etc/tq/Broker.ini" ||
    fail "without a catalogue the program says: $out"
fi

# Removed: the configuration file (edited) stays, the account and the
# backups too; the units are masked as deb-systemd-helper does.
in_root -r ${gui:+tqdbbackup-gui} tqdbbackup
[ "$(status tqdbbackup)" = "rc " ] || fail "tqdbbackup after removal: $(status tqdbbackup)"
grep -q "^WorkspacesFolder=\"$work/workspaces\"" "$root/etc/tq/Broker.ini" || fail "the edited Broker.ini went on removal"
[ ! -e "$root/usr/bin/tqdbbackup" ] && [ ! -e "$unit" ] && [ ! -e "$timer" ] || fail "files stay after removal"

# Purged: the configuration file and the units' state go; the account and
# /var/backups/tq (it holds the backups) stay; nothing else is left.
in_root -P ${gui:+tqdbbackup-gui} tqdbbackup
[ -z "$(status tqdbbackup)" ] || [ "$(status tqdbbackup)" = "pn " ] || fail "tqdbbackup after purge: $(status tqdbbackup)"
[ ! -e "$root/etc/tq" ] || fail "/etc/tq stays after purge"
grep -q '^tqbackup:' "$root/etc/passwd" || fail "the account went on purge"
[ "$(find "$root/var/backups/tq" -type f -name '*.tqbkp.zst' | grep -c .)" -eq 2 ] || fail "the backups went on purge"
left=$(cd "$root" && find . ! -type d | grep -Ev '^\./(var/lib/dpkg/|var/backups/tq/|etc/((passwd|group|shadow|gshadow)-?|\.pwd\.lock)$)' || true)
[ -z "$left" ] || fail "left after purge: $left"
for folder in etc/tq usr/lib/tqdbbackup usr/share/doc/tqdbbackup usr/share/doc/tqdbbackup-gui; do
  [ ! -e "$root/$folder" ] || fail "/$folder stays after purge"
done

[ "$(host_state)" = "$host_before" ] || fail "this machine changed: $(host_state)"
echo "package test: installed, used, removed and purged in a scratch root"
