#!/usr/bin/env bash
# Runs the demo with an existing build: scripts/demo.sh [build folder]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$top/build"}
"$build/bin/tqdbbackup" --help
