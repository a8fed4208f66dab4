#!/usr/bin/env bash
# Installs the library into a temporary prefix and builds the consumer example
# against it twice, through pkg-config and through find_package, and runs both.
# scripts/check-install.sh [build folder]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-"$root/build"}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --build "$build" --target korvanis
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libkorvanis.so' | head -n 1)")
consumer="$root/examples/consumer"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Werror -o "$prefix/consumer-pc" "$consumer/consumer.c" $(pkg-config --cflags --libs korvanis)
LD_LIBRARY_PATH="$libdir" "$prefix/consumer-pc"

cmake -S "$consumer" -B "$prefix/consumer-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/consumer-build" >/dev/null
"$prefix/consumer-build/consumer"   # the imported target carries the library's path in its run path
echo "installed library links through pkg-config and find_package"
