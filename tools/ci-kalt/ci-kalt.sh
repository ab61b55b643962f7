#!/usr/bin/env bash
# .ci/run as on a machine without any of our caches: a fresh clone of HEAD in a private
# folder, and the compiler cache, the Windows library cache, the wine prefix and ctest's kept
# test durations all in an empty folder of its own (XDG_CACHE_HOME), removed afterwards.
# The Debian packages stay as they are installed. Prints .ci/run's table of steps.
#   tools/ci-kalt/ci-kalt.sh [--behalten]    --behalten keeps the folder (its path is printed)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
behalten=0
[ "${1:-}" = "--behalten" ] && behalten=1
ordner=$(mktemp -d "${TMPDIR:-/tmp}/vtro-ci-kalt.XXXXXX")
aufraeumen() {
  if [ "$behalten" -eq 1 ]; then
    echo "ci-kalt: Ordner behalten: $ordner" >&2
  else
    rm -rf "$ordner"
  fi
}
trap aufraeumen EXIT
git clone -q "$root" "$ordner/klon"
mkdir "$ordner/cache"
cd "$ordner/klon"
echo "ci-kalt: $(git log --oneline -1), Caches leer in $ordner/cache" >&2
# ccache's default folder lies under XDG_CACHE_HOME too; an explicit CCACHE_DIR would bypass it.
env -u CCACHE_DIR -u VTRO_WINDOWS_CACHE -u WINEPREFIX XDG_CACHE_HOME="$ordner/cache" CI=true bash .ci/run
