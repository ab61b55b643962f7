// The uninstall's Linux pieces on the real file system: the folder deletion that follows no
// link, path comparison by exact names, and the launcher script.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "certs/testcerts.h"
#include "dateirechte/dateirechte.h"
#include "cmd/deinstallieren.h"
#include "plattform/ordner.h"

namespace vtro::cmd {
namespace {

namespace fs = std::filesystem;
using basis::Error;
using basis::Ergebnis;
using basis::Status;

std::string fehlerText(const Status& s) { return s ? "" : s.error().Text(); }

TEST(DeinstallierenPosix, NamenGeltenGenau) {
  EXPECT_FALSE(dateirechte::LiegtIm("/pd/vtroconnector/x", "/pd/VtroConnector"));
  EXPECT_FALSE(dateirechte::LiegtIm("\\pd\\VtroConnector\\x", "/pd/VtroConnector"));
}

// SHA-256 of the certificate's DER, lower-case hex.
std::string derAbdruck(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (x == nullptr) return "";
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  X509_free(x);
  unsigned char wert[EVP_MAX_MD_SIZE];
  unsigned int laenge = 0;
  EVP_Digest(der, static_cast<std::size_t>(n), wert, &laenge, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  std::string hex;
  for (unsigned i = 0; i < laenge; ++i) hex += fmt::format("{:02x}", wert[i]);
  return hex;
}

// The certificate file as the revocation hint needs it: tenant and short fingerprint, nothing
// for a missing file, an error for anything that is not a certificate.
TEST(DeinstallierenPosix, ZertifikatLesen) {
  std::string t = (fs::temp_directory_path() / "vtro-zert-XXXXXX").string();
  ASSERT_NE(mkdtemp(t.data()), nullptr);
  auto mitOu = testcerts::Erzeuge({.CN = "client", .OU = "Mandant-42"});
  auto ohneOu = testcerts::Erzeuge({.CN = "client"});
  ASSERT_TRUE(mitOu && ohneOu);
  struct Fall {
    std::string name, inhalt, mandant, abdruck, fehler;
  };
  const Fall faelle[] = {
      {"mit OU", mitOu->CertPem, "Mandant-42", derAbdruck(mitOu->CertPem).substr(0, 16), ""},
      {"ohne OU", ohneOu->CertPem, "", derAbdruck(ohneOu->CertPem).substr(0, 16), ""},
      {"Müll", "kein Zertifikat\n", "", "", "die Zertifikatsdatei enthält kein PEM-Zertifikat"},
      {"Schlüssel zuerst", mitOu->KeyPem + mitOu->CertPem, "", "", "die Zertifikatsdatei enthält kein PEM-Zertifikat"},
  };
  for (const auto& f : faelle) {
    const std::string pfad = t + "/client.crt";
    std::ofstream(pfad, std::ios::binary | std::ios::trunc) << f.inhalt;
    auto z = zertifikatLesen(pfad);
    if (!f.fehler.empty()) {
      ASSERT_FALSE(z) << f.name;
      EXPECT_EQ(z.error().Text(), f.fehler) << f.name;
      continue;
    }
    ASSERT_TRUE(z) << f.name << ": " << z.error().Text();
    EXPECT_EQ(z->mandant, f.mandant) << f.name;
    EXPECT_EQ(z->fingerabdruck, f.abdruck) << f.name;
    EXPECT_EQ(z->fingerabdruck.size(), 16u) << f.name;
  }
  auto fehlt = zertifikatLesen(t + "/fehlt.crt");
  ASSERT_TRUE(fehlt);
  EXPECT_TRUE(fehlt->mandant.empty() && fehlt->fingerabdruck.empty());
  fs::remove_all(t);
}

// The folder deletion of the real file system: links inside are removed, never followed; the
// mark goes last; a folder that is itself a link is not touched.
TEST(DeinstallierenPosix, OrdnerLoeschenFolgtKeinemVerweis) {
  std::string t = (fs::temp_directory_path() / "vtro-deinst-XXXXXX").string();
  ASSERT_NE(mkdtemp(t.data()), nullptr);
  const fs::path wurzel = t;
  const fs::path draussen = wurzel / "draussen";
  fs::create_directories(draussen / "tief");
  std::ofstream(draussen / "wert") << "bleibt";
  std::ofstream(draussen / "tief/auch") << "bleibt";
  const fs::path vc = wurzel / "VtroConnector";
  fs::create_directories(vc / "logs/alt");
  std::ofstream(vc / "logs/alt/a.log") << "x";
  std::ofstream(vc / "einrichtung.json") << "{}";
  fs::create_symlink(draussen, vc / "zum-ordner");
  fs::create_symlink(draussen / "wert", vc / "logs/zur-datei");
  auto nie = [](const std::string&) -> Status { return Error("darf nicht wechseln"); };
  auto hier = []() -> Ergebnis<std::string> { return std::string("/"); };

  // A folder that is a link: nothing happens.
  const fs::path verweis = wurzel / "Verweis";
  fs::create_symlink(draussen, verweis);
  EXPECT_TRUE(plattform::KeinGewoehnlicherOrdner(verweis.string()));
  const Status v = ordnerLoeschenMit(verweis.string(), hier, nie);
  EXPECT_EQ(fehlerText(v), "kein gewöhnlicher Ordner („" + verweis.string() + "“), nichts gelöscht");
  EXPECT_TRUE(fs::exists(draussen / "wert"));

  EXPECT_EQ(fehlerText(ordnerLoeschenMit("relativ/VtroConnector", hier, nie)),
            "kein absoluter Ordnerpfad („relativ/VtroConnector“), nichts gelöscht");

  const Status s = ordnerLoeschenMit(vc.string(), hier, nie);
  EXPECT_TRUE(s) << fehlerText(s);
  EXPECT_FALSE(fs::exists(fs::symlink_status(vc)));
  EXPECT_EQ(std::ifstream(draussen / "wert").rdbuf()->sgetc(), 'b');
  EXPECT_TRUE(fs::exists(draussen / "tief/auch"));
  // Gone already: success again.
  EXPECT_TRUE(ordnerLoeschenMit(vc.string(), hier, nie));
  fs::remove_all(wurzel);
}

// The launcher: from its own folder, the program beside it with `deinstallieren` and the
// variable set, in the foreground, its exit status passed on.
TEST(DeinstallierenPosix, Starter) {
  if (geteuid() != 0) GTEST_SKIP() << "der Weg über sudo braucht einen Benutzer ohne root";
  std::string t = (fs::temp_directory_path() / "vtro-starter-XXXXXX").string();
  ASSERT_NE(mkdtemp(t.data()), nullptr);
  const fs::path d = fs::path(t) / "download mit blank";
  fs::create_directories(d);
  fs::copy_file(VTRO_STARTER, d / "Deinstallieren.cmd");
  std::ofstream(d / "vtro-connector") << "#!/bin/sh\necho \"$(pwd)|$*|$VTRO_AUFRUFER_WARTET|$ProgramData\" > "
                                         "\"$(dirname \"$0\")/bericht\"\nexit 7\n";
  fs::permissions(d / "vtro-connector", fs::perms::owner_all);
  const std::string befehl = "cd / && ProgramData=/pd sh '" + (d / "Deinstallieren.cmd").string() + "'";
  const int st = std::system(befehl.c_str());
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 7);
  std::ifstream b(d / "bericht");
  std::string zeile;
  std::getline(b, zeile);
  EXPECT_EQ(zeile, d.string() + "|deinstallieren|1|/pd");
  fs::remove_all(t);
}

}  // namespace
}  // namespace vtro::cmd
