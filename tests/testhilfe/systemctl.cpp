/*
 * Installs a shell script that finds its state files relative to its own path, so each test folder
 * steers its own copy.
 */
#include "testhilfe/systemctl.h"

#include "testhilfe/dateien.h"

namespace vtro::testhilfe {

namespace {

// The shift drops the first argument unseen: `--no-ask-password stop x` logs `stop x` and runs the
// stop branch. Logging precedes the fehler check, so failed calls are recorded too.
constexpr const char* kStub = R"SH(#!/bin/sh
d=$(dirname "$0")/..
shift  # --no-ask-password
echo "$*" >> "$d/aufrufe"
env >> "$d/umgebung"
verb=$1
if [ -f "$d/fehler-$verb" ]; then cat "$d/fehler-$verb" >&2; exit 1; fi
case "$verb" in
  show) if [ -f "$d/ladung" ]; then
          l=$(cat "$d/ladung"); a=$(cat "$d/aktiv"); p=$(cat "$d/quelle" 2>/dev/null)
        elif [ -f "$d/units/vtro-connector.service" ]; then
          l=loaded; a=inactive; p="$d/units/vtro-connector.service"
        else
          l=not-found; a=inactive; p=
        fi
        printf 'LoadState=%s\nActiveState=%s\nFragmentPath=%s\n' "$l" "$a" "$p" ;;
  stop) if [ -f "$d/ladung" ]; then echo inactive > "$d/aktiv"; fi ;;
esac
exit 0
)SH";

}  // namespace

void SystemctlStubAnlegen(const std::filesystem::path& welt) {
  std::filesystem::create_directories(welt / "bin");
  Schreibe(welt / "bin" / "systemctl", kStub);
  // Replaces the mode with 0700, since PATH lookup needs the execute bit.
  std::filesystem::permissions(welt / "bin" / "systemctl", std::filesystem::perms::owner_all);
}

}  // namespace vtro::testhilfe
