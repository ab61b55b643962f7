// `deinstallieren`: the command around the uninstall of wartung/deinstallation.h, wired to this
// machine (standard input and output, the service "vtro-connector", the configured files).
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "basis/fehler.h"
#include "plattform/plattform.h"
#include "wartung/deinstallation.h"

namespace vtro::cmd {

using wartung::Abbau;
using wartung::ordnerLoeschenMit;
using wartung::zertifikatLesen;

// The real world of the command.
Abbau echterAbbau(plattform::Plattform& p, std::ostream& aus);

// The command: takes no arguments, then runs the pass in `a`.
basis::Status Deinstallieren(const std::vector<std::string>& args, Abbau& a);

}  // namespace vtro::cmd
