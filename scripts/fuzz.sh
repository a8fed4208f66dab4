#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a few seconds:
# scripts/fuzz.sh [seconds per target]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-10}
build="$root/build-fuzz"
CC=clang-19 CXX=clang++-19 "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" \
  -DKORVANIS_FUZZ=ON -DKORVANIS_TESTS=OFF -DKORVANIS_BENCH=OFF -DKORVANIS_EXAMPLES=OFF
shopt -s nullglob
targets=("$build"/fuzz/fuzz_*)
for t in "${targets[@]}"; do
  name=$(basename "$t")
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "$root/fuzz/seeds/${name#fuzz_}" ] && seeds=("$root/fuzz/seeds/${name#fuzz_}")
  echo "fuzzing $name for ${seconds}s"
  "$t" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 \
    "$corpus" "${seeds[@]}" 2>"$build/$name.log" || { tail -n 60 "$build/$name.log"; exit 1; }
done
echo "${#targets[@]} fuzz targets ran clean"
