#include <iostream>
#include <string>
#include <vector>

#include "cmd/befehl.h"
#include "dienstwirt/dienstwirt.h"
#include "plattform/dienstverwaltung.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const int status = vtro::cmd::hauptlauf(args, std::cout, std::cerr, std::cin, vtro::plattform::System());
  // A service whose work did not end within its budget leaves at once: the work thread still
  // runs and must not meet the destructors of what it uses.
  if (vtro::dienstwirt::ArbeitAufgegeben()) vtro::plattform::SofortBeenden(status);
  return status;
}
