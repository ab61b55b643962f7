#!/usr/bin/env bash
# The long pass of the fault-injection suite (the test command runs a short one): the real
# connector killed, stopped, its database crashing and the test cloud misbehaving, VERSUCHE
# trials (default 200); prints the figures at the end. As root it
# runs in a mount namespace with a private /run/lock, so that it does not lock other connectors
# on this machine out for its whole duration.
#   tools/fehlerprobe/fehlerprobe.sh [VERSUCHE]
set -euo pipefail

# A connector holds the machine-wide single-instance lock for the whole run (see the script).
. "$(dirname "$0")/../../scripts/eigener-sperrordner" "$@"

root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build"
"$root/scripts/install-deps"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target stoerung_test vtro-connector -j2 >/dev/null
# The pass runs copies of both programs: a rebuild meanwhile does not disturb it.
kopie=$(mktemp -d "${TMPDIR:-/tmp}/vtro-fehlerprobe.XXXXXX")
trap 'rm -rf "$kopie"' EXIT
cp "$build/src/cmd/stoerung_test" "$build/src/cmd/vtro-connector" "$kopie/"
VTRO_TEST_CONNECTOR="$kopie/vtro-connector" VTRO_STOERUNG_VERSUCHE=${1:-200} \
  PGOPTIONS="-c client_min_messages=warning" "$kopie/stoerung_test" --gtest_filter='Stoerung.*'
