// A build without the setup window (Windows): `einrichten` leads through the console dialogue.
#include "cmd/einrichten.h"

namespace vtro::cmd {

FensterFuehrung SetupFenster() { return {}; }

}  // namespace vtro::cmd
