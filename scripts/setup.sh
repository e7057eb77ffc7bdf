#!/usr/bin/env bash
# Installs what is needed, builds, and runs the demo: a backup and a restore of
# the bundled demo workspace on embedded SQLite.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/deps.sh"
bash "$top/scripts/build.sh" "$top/build"
bash "$top/scripts/demo.sh" "$top/build"

# The wizard lists the workspaces of the installation: Broker.ini beside the
# program names the folder of Workspaces.lst, which names the demo workspaces.
printf '[Broker]\nWorkspacesFolder="%s"\n' "$top/demo" > "$top/build/bin/Broker.ini"
printf 'WORKSPACE "Demo workspace" workspace\nWORKSPACE "Restored demo" restored\n' > "$top/demo/Workspaces.lst"
echo
echo "To open the wizard on a desktop session: $top/build/bin/tqdbbackup"
