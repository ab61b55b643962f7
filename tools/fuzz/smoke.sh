#!/usr/bin/env bash
# The fuzz targets' short pass (part of scripts/test):  tools/fuzz/smoke.sh [--nur-bauen] [SEKUNDEN]
# Configures and builds the targets with clang in build-fuzz/ (the product stays on g++), then
# runs each target over its seed corpus tools/fuzz/korpus/ZIEL and fuzzes it for SEKUNDEN
# (default 5) with a throwaway working corpus. Fails on the first finding; the input that
# caused it is copied to build-fuzz/befunde/.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
nurBauen=0
if [ "${1:-}" = "--nur-bauen" ]; then nurBauen=1; shift; fi
sekunden=${1:-5}

# clang 19: the standard library's std::expected needs a newer clang than the default clang 14.
cc=clang-19
cxx=clang++-19
if ! command -v "$cxx" >/dev/null; then
  echo "smoke.sh: $cxx fehlt (scripts/install-deps installiert es)" >&2
  exit 1
fi
build="$root/build-fuzz"
mkdir -p "$build"
# Several runs may start at once (lang.sh): one builds, the others wait for it.
(
  flock 9
  if ! { CC=$cc CXX=$cxx cmake -S "$root" -B "$build" -DVTRO_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
         cmake --build "$build" -j"$(nproc)"; } >"$build/bau.log" 2>&1; then
    tail -n 40 "$build/bau.log" >&2
    echo "smoke.sh: Bau der Fuzz-Ziele gescheitert (ganzes Protokoll: $build/bau.log)" >&2
    exit 1
  fi
) 9>"$build/.bau-sperre"
[ "$nurBauen" -eq 1 ] && exit 0

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
arbeit=$(mktemp -d "${TMPDIR:-/tmp}/vtro-fuzz.XXXXXX")
trap 'rm -rf "$arbeit"' EXIT
for z in config model commands canonical outbox; do
  mkdir "$arbeit/$z"
  start=$SECONDS
  dict=json.dict; [ "$z" = config ] && dict=config.dict
  if ! "$build/tools/fuzz/fuzz_$z" -max_total_time="$sekunden" -artifact_prefix="$arbeit/$z-" \
      -dict="$root/tools/fuzz/$dict" \
      "$arbeit/$z" "$root/tools/fuzz/korpus/$z" >"$arbeit/$z.log" 2>&1; then
    mkdir -p "$build/befunde"
    cp "$arbeit/$z"-* "$build/befunde/" 2>/dev/null || true
    echo "fuzz $z: BEFUND — Eingabe in $build/befunde/" >&2
    grep -E -A12 'BEFUND|ERROR|runtime error' "$arbeit/$z.log" | head -40 >&2
    exit 1
  fi
  echo "fuzz $z: $(grep -c . <(ls "$root/tools/fuzz/korpus/$z")) Saat-Eingaben, $((SECONDS - start)) s," \
    "$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$arbeit/$z.log") Läufe, kein Befund"
done
