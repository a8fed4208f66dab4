#!/usr/bin/env bash
# Installs the packages, builds the tests under AddressSanitizer and
# UndefinedBehaviorSanitizer (scripts/build-checked.sh) and runs every one:
# scripts/test.sh [ctest options...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-packages.sh"
"$root/scripts/build-checked.sh" "$root/build-test"
cd "$root/build-test"
symbolizer=external_symbolizer_path=/usr/lib/llvm-19/bin/llvm-symbolizer
ASAN_OPTIONS=detect_leaks=1:$symbolizer UBSAN_OPTIONS=print_stacktrace=1:$symbolizer \
  ctest --output-on-failure --parallel "$(nproc)" "$@"
