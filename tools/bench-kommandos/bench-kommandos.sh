#!/usr/bin/env bash
# On-demand benchmark: 10 000 commands (100 polls of 100) from the test cloud into the staging
# tables through the engine's HoleUndVerarbeite, against inserting the same rows one statement
# each over one libpq connection. Starts a throwaway PostgreSQL cluster.
#   tools/bench-kommandos/bench-kommandos.sh [--polls N] [--laeufe N]
# Not part of the test suite.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target vtro-bench-kommandos -j2 >/dev/null

pgdir=$(mktemp -d /tmp/vtro-bench-kommandos.XXXXXX)
cleanup() {
  "$root/scripts/pg-cluster" stop "$pgdir" || true
  rm -rf "$pgdir"
}
trap cleanup EXIT
eval "$("$root/scripts/pg-cluster" start "$pgdir")"

"$build/tools/bench-kommandos/vtro-bench-kommandos" "$@"
