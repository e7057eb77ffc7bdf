#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that
# are missing. Safe to run any number of times.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  googletest libgtest-dev
  libsqlite3-dev sqlite3
  libzstd-dev zstd libxxhash-dev libssl-dev
  unixodbc unixodbc-dev odbc-postgresql libpq-dev
  postgresql
  clang libclang-rt-14-dev clang-format
  time iproute2 strace
  binutils python3
  dpkg-dev lintian desktop-file-utils file
  locales-all
  qt6-base-dev libgl-dev qt6-qpa-plugins fonts-dejavu-core
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
