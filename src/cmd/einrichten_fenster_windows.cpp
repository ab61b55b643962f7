// The setup window of the Windows build: the native wizard.
#include "cmd/einrichten.h"
#include "fenster/windows/fenster.h"

namespace vtro::cmd {

FensterFuehrung SetupFenster() { return fenster::Zeigen; }

bool FensterMoeglich(const plattform::Plattform&) { return fenster::Moeglich(); }

}  // namespace vtro::cmd
