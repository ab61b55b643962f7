// The test hook for single file operations (plattform/stoerung.h); the same on every system.
#include "plattform/stoerung.h"

#include <atomic>

namespace vtro::plattform {

namespace {
Stoerung& gesetzt() {
  static Stoerung s;
  return s;
}
// Checked first, so that the program pays one load per file operation.
std::atomic<bool> aktiv{false};
}  // namespace

void StoerungSetzen(Stoerung s) {
  aktiv.store(false);
  gesetzt() = std::move(s);
  aktiv.store(static_cast<bool>(gesetzt()));
}

int StoerungFragen(std::string_view vorgang, const std::string& pfad) {
  if (!aktiv.load(std::memory_order_relaxed)) return 0;
  return gesetzt()(vorgang, pfad);
}

}  // namespace vtro::plattform
