#!/usr/bin/env bash
# Configures and builds the checked tree that the tests and the fuzz targets run
# from: clang, AddressSanitizer and UndefinedBehaviorSanitizer at -O1, with the
# fuzzers' coverage instrumentation, so that one build serves both.
# scripts/build-checked.sh [folder] [cmake options...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-"$root/build-test"}
shift || true
CC=clang-19 CXX=clang++-19 "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1" \
  -DKORVANIS_SANITIZE=ON -DKORVANIS_FUZZ=ON -DKORVANIS_BENCH=OFF -DKORVANIS_EXAMPLES=OFF "$@"
