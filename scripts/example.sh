#!/usr/bin/env bash
# Installs the packages, builds only the main example (with the library and the
# sample data it reads) in the release tree and runs it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build"
"$root/scripts/install-packages.sh"
cmake -S "$root" -B "$build" -G Ninja -DKORVANIS_PYTHON=/usr/bin/python3 -DKORVANIS_TESTS=OFF | sed -n "/jobs at once/p"
cmake --build "$build" --parallel "$(nproc)" --target korvanis_example
"$build/examples/korvanis_example"
