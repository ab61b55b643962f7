// The setup window of the Linux build: the Qt wizard.
#include "cmd/einrichten.h"
#include "fenster/assistent.h"

namespace vtro::cmd {

FensterFuehrung SetupFenster() { return fenster::Zeigen; }

}  // namespace vtro::cmd
