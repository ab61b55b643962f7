// For tests: a private folder (only this account) under the system's folder for
// temporary files, removed with everything in it.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "plattform/datei.h"

namespace vtro::einrichtung::test {

class PrivaterOrdner {
 public:
  explicit PrivaterOrdner(const char* praefix = "vtro-einrichtung.") {
    auto o = plattform::TempOrdnerAnlegen(praefix);
    if (!o) throw std::runtime_error(o.error().Text());
    pfad_ = *o;
  }
  ~PrivaterOrdner() {
    std::error_code ec;
    std::filesystem::remove_all(pfad_, ec);
  }
  PrivaterOrdner(const PrivaterOrdner&) = delete;
  PrivaterOrdner& operator=(const PrivaterOrdner&) = delete;
  const std::string& Pfad() const { return pfad_; }

 private:
  std::string pfad_;
};

}  // namespace vtro::einrichtung::test
