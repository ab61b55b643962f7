// The setup window of the Linux build: the Qt wizard.
#include "cmd/einrichten.h"
#include "fenster/assistent.h"

namespace vtro::cmd {

FensterFuehrung SetupFenster() { return fenster::Zeigen; }

// A graphical session: an X or Wayland display.
bool FensterMoeglich(const plattform::Plattform& p) {
  return !p.Umgebung("DISPLAY").empty() || !p.Umgebung("WAYLAND_DISPLAY").empty();
}

}  // namespace vtro::cmd
