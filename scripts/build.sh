#!/usr/bin/env bash
# Configures and builds into a build folder: scripts/build.sh [folder] [cmake options...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-"$root/build"}
shift || true
cmake -S "$root" -B "$build" -G Ninja -DKORVANIS_PYTHON=/usr/bin/python3 "$@" | sed -n "/jobs at once/p"
cmake --build "$build" --parallel "$(nproc)"
