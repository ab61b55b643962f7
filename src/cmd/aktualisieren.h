// `aktualisieren [--auch-aelter] [--ohne-dienst]`: the command around the self-update of
// wartung/aktualisierung.h, wired to this machine.
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>
#include <vector>

#include "basis/fehler.h"
#include "einrichtung/startbeweis.h"
#include "plattform/plattform.h"
#include "wartung/aktualisierung.h"

namespace vtro::cmd {

using wartung::Aktualisierungswelt;
using wartung::fassungLesen;

// How long the update waits for the service's start line: a minute. It is defined in a file of
// its own (startfrist.cpp), so that a test build of the program can link a shorter wait in its
// place and prove the same behaviour in seconds.
std::chrono::nanoseconds StartFrist();

// The real system's world for the command (the configured log, the service "vtro-connector").
// The start proof waits StartFrist() on `uhr` (without a pause of its own: the real sleep).
Aktualisierungswelt SystemAktualisierungswelt(plattform::Plattform& p, einrichtung::Warteuhr uhr = {});

// The command itself: reads the flags, runs the update in `w`, prints to `aus`.
basis::Status Aktualisieren(const std::vector<std::string>& args, std::ostream& aus, std::ostream& err,
                            const Aktualisierungswelt& w);

}  // namespace vtro::cmd
