#!/usr/bin/env bash
# Configures and builds the checked tree that the tests and the fuzz targets run
# from: clang, AddressSanitizer, UndefinedBehaviorSanitizer and the C++
# library's bounds checks (the engine at -O1, the test programs at -O0: see
# tests/CMakeLists.txt), with the fuzzers' coverage instrumentation, so that one
# build serves both. LLVM's linker links the large instrumented test programs in
# a third of the time.
# scripts/build-checked.sh [folder] [cmake options...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-"$root/build-test"}
shift || true
CC=clang-19 CXX=clang++-19 "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1" \
  -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld \
  -DKORVANIS_SANITIZE=ON -DKORVANIS_FUZZ=ON -DKORVANIS_BENCH=ON -DKORVANIS_EXAMPLES=OFF "$@"
