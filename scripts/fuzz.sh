#!/usr/bin/env bash
# Runs each libFuzzer target for a few seconds, as many at once as there are
# cores, from the checked build (built here if scripts/test.sh has not yet):
# scripts/fuzz.sh [seconds per target]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-10}
build="$root/build-test"
"$root/scripts/build-checked.sh" "$build"
shopt -s nullglob
targets=("$build"/fuzz/fuzz_*)
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets in $build/fuzz" >&2; exit 1; }
run_one() {
  local t=$1 seconds=$2 root=$3 build=$4
  local name corpus seeds=()
  name=$(basename "$t")
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  [ -d "$root/fuzz/seeds/${name#fuzz_}" ] && seeds=("$root/fuzz/seeds/${name#fuzz_}")
  echo "fuzzing $name for ${seconds}s"
  ASAN_OPTIONS=external_symbolizer_path=/usr/lib/llvm-19/bin/llvm-symbolizer "$t" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 \
    "$corpus" "${seeds[@]}" 2>"$build/$name.log" || { echo "$name failed:"; tail -n 60 "$build/$name.log"; return 1; }
}
export -f run_one
printf '%s\n' "${targets[@]}" | xargs -P "$(nproc)" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$root" "$build"
echo "${#targets[@]} fuzz targets ran clean"
