#!/usr/bin/env bash
# On-demand benchmark: one month with about a million bookings. Starts a throwaway PostgreSQL
# cluster, fills it, and compares LiesSnapshot with Build (including the content hash), and the
# peak memory of Build with the payload's JSON size.
#   tools/bench-salden/bench-salden.sh [--buchungen N] [--laeufe N]
# Not part of the test suite.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target vtro-bench-salden -j2 >/dev/null

pgdir=$(mktemp -d /tmp/vtro-bench-salden.XXXXXX)
cleanup() {
  "$root/scripts/pg-cluster" stop "$pgdir" || true
  rm -rf "$pgdir"
}
trap cleanup EXIT
eval "$("$root/scripts/pg-cluster" start "$pgdir")"

"$build/tools/bench-salden/vtro-bench-salden" --sockdir "$VTRO_TEST_PG_SOCKDIR" --port "$VTRO_TEST_PG_PORT" "$@"
