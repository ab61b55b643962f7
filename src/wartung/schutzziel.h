// A path the access rule protects, as the maintenance reports show it.
#pragma once

#include <string>

namespace vtro::wartung {

struct Schutzziel {
  std::string pfad;
  std::string zweck;  // what the path is for, in the reports' words
};

}  // namespace vtro::wartung
