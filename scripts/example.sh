#!/usr/bin/env bash
# Installs the packages, builds and runs the main example.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-packages.sh"
"$root/scripts/build.sh" "$root/build"
"$root/build/examples/korvanis_example"
