// Running another program with a time limit, its output captured.
//
// The program is started directly, never through a shell: the arguments reach it unchanged.
// A name without a separator is looked up in PATH. Standard input is empty; standard output
// and standard error are captured, each up to `obergrenze` bytes (the rest is read and
// dropped, so the program never blocks on a full pipe). When the time limit passes, the
// program is killed and `abgelaufen` is set. Safe to call from several threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "basis/fehler.h"

namespace vtro::plattform {

struct ProgrammAufruf {
  std::string programm;
  std::vector<std::string> args;  // without the program itself
  std::chrono::milliseconds zeitlimit{30000};
  std::size_t obergrenze = 64 * 1024;
};

struct ProgrammLauf {
  int status = -1;          // exit status; on Linux 128 + n when signal n ended it
  bool abgelaufen = false;  // killed after the time limit
  std::string aus;          // standard output (capped)
  std::string err;          // standard error (capped)
};

// Fails only when the program cannot be started at all (not found, not executable); the error
// carries Systemfehler.
basis::Ergebnis<ProgrammLauf> ProgrammLaufen(const ProgrammAufruf& aufruf);

}  // namespace vtro::plattform
