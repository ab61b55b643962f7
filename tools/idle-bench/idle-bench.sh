#!/usr/bin/env bash
# On-demand benchmark: a running connector with nothing to do, for MINUTEN minutes (default 10):
# CPU share of one core and resident memory. Starts a throwaway PostgreSQL cluster.
#   tools/idle-bench/idle-bench.sh [MINUTEN]
set -euo pipefail

# A connector holds the machine-wide single-instance lock for the whole run (see the script).
. "$(dirname "$0")/../../scripts/eigener-sperrordner" "$@"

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
