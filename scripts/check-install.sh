#!/usr/bin/env bash
# Installs the library into a temporary prefix and builds the consumer example
# against it twice, through pkg-config and through find_package, as docs/building.md
# says, and runs both: a program that links but cannot find the library at run
# time fails here.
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
# Only the run paths docs/building.md gives may lead the loader to the library.
unset LD_LIBRARY_PATH

# The commands of docs/building.md, with the temporary prefix for /opt/korvanis.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Werror "$consumer/consumer.c" -o "$prefix/consumer-pc" $(pkg-config --cflags --libs korvanis) \
  -Wl,-rpath,"$(pkg-config --variable=libdir korvanis)"
"$prefix/consumer-pc"

cmake -S "$consumer" -B "$prefix/consumer-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/consumer-build" >/dev/null
"$prefix/consumer-build/consumer"   # the imported target carries the library's path in its run path
echo "installed library links and runs through pkg-config and find_package"
