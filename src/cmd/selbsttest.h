// The command `selftest [--mit-upload]` around the self-test of wartung/selbsttest.h: reads the
// flag, checks the protected paths, assembles the runtime of `run` and picks the mode by
// whether the state file is free.
#pragma once

#include <ostream>
#include <vector>

#include "basis/fehler.h"
#include "cmd/befehl.h"
#include "cmd/rechte.h"
#include "wartung/selbsttest.h"

namespace vtro::cmd {

using wartung::Pruefmittel;

// The access-rules block of the self-test over the targets of `rechte`.
int rechteBlock(const std::vector<Ziel>& ziele, std::ostream& aus);

// The whole command on the given platform and configuration source.
basis::Status selbsttest(Aufruf& a, bool mitUpload, const Pruefmittel& m);

}  // namespace vtro::cmd
