#include <iostream>
#include <string>
#include <vector>

#include "cmd/befehl.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return vtro::cmd::hauptlauf(args, std::cout, std::cerr, std::cin, vtro::plattform::System());
}
