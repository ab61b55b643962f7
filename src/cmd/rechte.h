// The command `rechte [--nur-pruefen]`: applies the access rule to every path the connector
// creates and reports, per path, the state before and what was done. Needs neither database
// nor cloud and takes no lock; the paths come from environment, configuration file or default.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "basis/fehler.h"
#include "config/config.h"
#include "plattform/plattform.h"

namespace vtro::cmd {

// One target of the command.
struct Ziel {
  std::string pfad;
  unsigned rechte;    // 0700 for folders and the program, 0600 for files
  std::string zweck;  // the purpose text shown in the report
};

// The targets in report order: certificate folder, key, certificate, CA, state folder, state
// file, configuration file; then log folder and log file when a log path is set; then the
// program folder and the program when ProgramData is set.
std::vector<Ziel> rechteZiele(const config::Quelle& q, const plattform::Plattform& p);

// Checks every target first, then reports (and, unless nurPruefen, repairs) them in order.
// Check-only with findings fails with "%d Pfad(e) liegen offen — …"; a repair that fails stops
// at once with "%s (%s): %w" (purpose, path, cause).
basis::Status rechteHerstellen(bool nurPruefen, const std::vector<Ziel>& ziele, std::ostream& aus);

}  // namespace vtro::cmd
