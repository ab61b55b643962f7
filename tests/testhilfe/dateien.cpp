#include "testhilfe/dateien.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "plattform/datei.h"

namespace vtro::testhilfe {

std::string Lies(const std::filesystem::path& pfad) {
  std::ifstream f(pfad, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void Schreibe(const std::filesystem::path& pfad, std::string_view inhalt) {
  std::ofstream f(pfad, std::ios::binary | std::ios::trunc);
  f.write(inhalt.data(), static_cast<std::streamsize>(inhalt.size()));
}

PrivaterOrdner::PrivaterOrdner(std::string_view praefix) {
  auto o = plattform::TempOrdnerAnlegen(praefix);
  if (!o) {
    ADD_FAILURE() << "privater Ordner nicht anlegbar: " << o.error().Text();
    return;
  }
  pfad_ = *o;
}

PrivaterOrdner::~PrivaterOrdner() {
  if (pfad_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(pfad_, ec);
}

}  // namespace vtro::testhilfe
