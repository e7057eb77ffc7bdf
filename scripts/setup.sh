#!/usr/bin/env bash
# Installs what is needed, builds, and runs the demo: a backup and a restore of
# the bundled demo workspace on embedded SQLite.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/deps.sh"
bash "$top/scripts/build.sh" "$top/build"
bash "$top/scripts/demo.sh" "$top/build"
