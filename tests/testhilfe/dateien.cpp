/*
 * File helpers for tests: reading and writing whole files byte for byte, listing leftover entries
 * with a certain name prefix, and a temporary folder that lives as long as its object.
 */
#include "testhilfe/dateien.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "plattform/datei.h"

namespace vtro::testhilfe {

// A missing file and an empty one both give "".
std::string Lies(const std::filesystem::path& pfad) {
  std::ifstream f(pfad, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A folder that cannot be opened gives an empty list, not an exception.
std::vector<std::string> Reste(const std::filesystem::path& ordner) {
  std::vector<std::string> r;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(ordner, ec)) {
    const std::string n = e.path().filename().string();
    if (n.starts_with(".vtro-")) r.push_back(n);
  }
  return r;
}

void Schreibe(const std::filesystem::path& pfad, std::string_view inhalt) {
  std::ofstream f(pfad, std::ios::binary | std::ios::trunc);
  f.write(inhalt.data(), static_cast<std::streamsize>(inhalt.size()));
}

PrivaterOrdner::PrivaterOrdner(std::string_view praefix) {
  auto o = plattform::TempOrdnerAnlegen(praefix);
  if (!o) {
    // A constructor cannot use the ASSERT macros, so the failure is only recorded; the path stays
    // empty and the destructor then removes nothing.
    ADD_FAILURE() << "privater Ordner nicht anlegbar: " << o.error().Text();
    return;
  }
  pfad_ = *o;
}

PrivaterOrdner::~PrivaterOrdner() {
  if (pfad_.empty()) return;
  // With an error code remove_all does not throw on file system errors, which matters in a
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(pfad_, ec);
}

}  // namespace vtro::testhilfe
