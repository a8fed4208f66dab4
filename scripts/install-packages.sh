#!/usr/bin/env bash
# Installs the Debian packages of packages.txt; does nothing when all are present.
# On a fresh machine an unattended upgrade often holds the package manager's
# lock at boot: wait for it (up to 20 minutes) rather than fail.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mapfile -t pkgs < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$here/packages.txt" | grep -v '^$')
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

# The Parquet tests' npm oracles (tests/oracles), from their lockfile; they run
# offline once installed. Debian packages npm apart from nodejs; a nodejs that
# brings its own npm needs nothing more.
install_oracles() {
  local dir="$here/../tests/oracles"
  if ! command -v npm >/dev/null 2>&1; then
    echo "installing Debian's npm..."
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends npm >/dev/null
  fi
  [ "$dir/node_modules/.package-lock.json" -nt "$dir/package-lock.json" ] && return 0
  echo "installing the npm Parquet oracles..."
  npm ci --prefix "$dir" --no-audit --no-fund --prefer-offline --loglevel=error
}
if [ ${#missing[@]} -eq 0 ]; then
  install_oracles
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
wait_seconds=1200

# apt-get waits for dpkg's lock when told to, but not for the package lists' lock
# that `update` takes: repeat that while another process holds it.
apt_update() {
  local waited=0 log
  log=$(mktemp)
  until $sudo apt-get update -q >"$log" 2>&1; do
    if ! grep -q 'Could not get lock' "$log" || [ $waited -ge $wait_seconds ]; then
      cat "$log" >&2; rm -f "$log"; return 1
    fi
    [ $waited -eq 0 ] && echo "waiting for another package manager to release its lock..."
    sleep 5; waited=$((waited + 5))
  done
  rm -f "$log"
}

echo "installing ${#missing[@]} Debian packages: ${missing[*]}"
echo "updating the package lists..."
apt_update
# Progress: one line per package as it is fetched, unpacked and set up.
$sudo apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=$wait_seconds "${missing[@]}" |
  grep --line-buffered -E '^(Get:|Unpacking|Setting up)' || true
# The pipe hides apt-get's status: check that everything arrived.
for p in "${missing[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
    { echo "package $p did not install" >&2; exit 1; }
done
echo "packages installed"
install_oracles
