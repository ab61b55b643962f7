#!/usr/bin/env bash
# On-demand benchmark: a running connector with nothing to do, for MINUTEN minutes (default 10):
# CPU share of one core and resident memory. Starts a throwaway PostgreSQL cluster.
#   tools/idle-bench/idle-bench.sh [MINUTEN]
set -euo pipefail

# The connector holds the machine-wide single-instance lock for the whole measurement; as root
# the benchmark runs in a mount namespace of its own with a private /run/lock, so that other
# connectors on this machine (tests, a demo) are not locked out meanwhile.
if [ "$(id -u)" -eq 0 ] && [ -z "${VTRO_EIGENER_NAMENSRAUM:-}" ] && command -v unshare >/dev/null; then
  exec env VTRO_EIGENER_NAMENSRAUM=1 unshare --mount --propagation private \
    sh -c 'mount -t tmpfs -o mode=1777 tmpfs /run/lock && exec "$0" "$@"' "$0" "$@"
fi

root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target vtro-idle-bench vtro-connector -j2 >/dev/null

pgdir=$(mktemp -d /tmp/vtro-idle-bench.XXXXXX)
cleanup() {
  "$root/scripts/pg-cluster" stop "$pgdir" >/dev/null 2>&1 || true
  rm -rf "$pgdir"
}
trap cleanup EXIT
eval "$("$root/scripts/pg-cluster" start "$pgdir")"
PGOPTIONS="-c client_min_messages=warning" "$build/tools/idle-bench/vtro-idle-bench" "${1:-10}"
