// Fixture of the certificate tests: the test CA set (made once per program), a private folder
// with the connector's certificate paths and small helpers for requests and certificates.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bio.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "certs/testcerts.h"
#include "plattform/datei.h"
#include "testhilfe/aussteller.h"
#include "testhilfe/dateien.h"
#include "zertifikat/zertifikat.h"

namespace vtro::zertifikat::testhilfe {

using ::vtro::testhilfe::Ausstellen;
using ::vtro::testhilfe::Ausstellung;
using ::vtro::testhilfe::Schreibe;
namespace fs = std::filesystem;

inline const std::string kFremdeZertifikat =
    "dieser Connector hat bereits ein Zertifikat ({}); ein neues Schlüsselpaar würde es ungültig machen. "
    "Mit --ueberschreiben, wenn ein Austausch gewollt ist";

inline std::string nachher(std::string text, const std::string& pfad) {
  return text.replace(text.find("{}"), 2, pfad);
}

inline std::string bioText(BIO* b) {
  char* p = nullptr;
  const long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<std::size_t>(n));
}

// The test CA set is made once for the whole program; generating keys is the slow part.
inline const testcerts::Satz& satz() {
  static const testcerts::Satz s = [] {
    auto o = plattform::TempOrdnerAnlegen("vtro-zert-satz-");
    if (!o) std::abort();
    const std::string muster = *o;
    auto r = testcerts::ErzeugeSatz(muster);
    if (!r) {
      ADD_FAILURE() << r.error().Text();
      std::abort();
    }
    fs::remove_all(muster);
    return *r;
  }();
  return s;
}

class Zert : public ::testing::Test {
 protected:
  void SetUp() override {
    auto o = plattform::TempOrdnerAnlegen("vtro-zert-");
    ASSERT_TRUE(o) << o.error().Text();
    dir = *o;
    certs = dir + "/pd/certs";
    key = certs + "/client.key";
    cert = certs + "/client.crt";
    ca = certs + "/ca.crt";
    ein = dir + "/ein";
    fs::create_directories(ein);
  }
  void TearDown() override { fs::remove_all(dir); }

  // A key with its request, as `csr` leaves it.
  Antrag antrag() {
    auto a = CSRErzeugen(key, cert, false);
    EXPECT_TRUE(a) << a.error().Text();
    return a ? *a : Antrag{};
  }
  std::string ausgestellt(const std::string& csrPem, const Ausstellung& v = {},
                          const testcerts::Ausweis* von = nullptr) {
    auto c = Ausstellen(von ? *von : satz().CA, csrPem, v);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : "";
  }
  std::string quelle(const std::string& name, const std::string& inhalt) {
    Schreibe(ein + "/" + name, inhalt);
    return ein + "/" + name;
  }

  std::string dir, certs, key, cert, ca, ein;
};

}  // namespace vtro::zertifikat::testhilfe
