// Shared by the fuzz targets: a broken property is a finding. It is printed and the process
// aborts, so that libFuzzer keeps the input as a crash file.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vtro::fuzz {

[[noreturn]] inline void Befund(std::string_view was) {
  std::fprintf(stderr, "BEFUND: %.*s\n", static_cast<int>(was.size()), was.data());
  std::abort();
}

inline void Pruefe(bool bedingung, std::string_view was) {
  if (!bedingung) Befund(was);
}

}  // namespace vtro::fuzz
