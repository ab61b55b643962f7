#include "cmd/rechte.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "dateirechte/dateirechte.h"
#include "testhilfe/dateien.h"

using namespace vtro;
namespace fs = std::filesystem;

namespace {

struct Lauf {
  int status;
  std::string aus, err;
};

using ::vtro::testhilfe::Lies;

// Runs the built program with exactly the given environment.
Lauf Programm(const std::vector<std::string>& args, const std::vector<std::string>& umgebung, const std::string& tmp) {
  const std::string ausDatei = tmp + "/aus.txt", errDatei = tmp + "/err.txt";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, ausDatei.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errDatei.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv = {VTRO_CONNECTOR_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  std::vector<std::string> env = umgebung;
  for (auto& s : env) e.push_back(s.data());
  e.push_back(nullptr);
  pid_t pid;
  Lauf l{-1, "", ""};
  if (posix_spawn(&pid, VTRO_CONNECTOR_BIN, &fa, nullptr, a.data(), e.data()) != 0) return l;
  posix_spawn_file_actions_destroy(&fa);
  int st = 0;
  waitpid(pid, &st, 0);
  l.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  l.aus = Lies(ausDatei);
  l.err = Lies(errDatei);
  return l;
}

void Acl(const std::string& pfad, const char* text) {
  acl_t acl = acl_from_text(text);
  ASSERT_NE(acl, nullptr);
  ASSERT_EQ(acl_set_file(pfad.c_str(), ACL_TYPE_ACCESS, acl), 0);
  acl_free(acl);
}

class Rechte : public ::testing::Test {
 protected:
  void SetUp() override {
    char muster[] = "/tmp/vtro-rechte-cmd-XXXXXX";
    ASSERT_NE(mkdtemp(muster), nullptr);
    tmp = muster;
    pd = tmp + "/ProgramData";
    vc = pd + "/VtroConnector";
  }
  void TearDown() override { fs::remove_all(tmp); }
  std::string tmp, pd, vc;
};

const std::string Offen = " lesbar — erwartet sind nur root und der Eigentümer";

std::string Kopf() { return "Dateirechte (nur root und der Eigentümer)\n\n"; }

TEST_F(Rechte, PruefenReparierenUndErneutPruefenMitDemProgramm) {
  fs::create_directories(vc + "/certs");
  fs::create_directories(vc + "/bin");
  std::ofstream(vc + "/certs/client.key") << "-----BEGIN PRIVATE KEY-----\n";
  std::ofstream(vc + "/certs/client.crt") << "-----BEGIN CERTIFICATE-----\n";
  std::ofstream(vc + "/state.db") << "";
  std::ofstream(vc + "/connector.conf") << "VTRO_LOG_LEVEL=debug\n";
  for (const char* p : {"", "/certs", "/bin"}) ASSERT_TRUE(dateirechte::Setzen(vc + p, 0700));
  for (const char* p : {"/state.db", "/connector.conf"}) ASSERT_TRUE(dateirechte::Setzen(vc + p, 0600));
  const std::string key = vc + "/certs/client.key", crt = vc + "/certs/client.crt";
  chmod(key.c_str(), 0644);                                           // readable by everyone
  Acl(crt, "u::rw-,u:postgres:r--,g::---,m::r--,o::---");            // readable by another user
  const std::string postgres = "uid " + std::to_string(getpwnam("postgres")->pw_uid) + " (postgres)";

  auto bericht = [&](const std::string& keyZeilen, const std::string& crtZeilen, const char* gut,
                     const std::string& schluss) {
    auto zeile2 = [](const std::string& t) { return "                " + t + "\n"; };
    return Kopf() + "  " + gut + vc + "/certs\n" + zeile2("Zertifikatsverzeichnis") + keyZeilen + crtZeilen +
           "  übersprungen  " + vc + "/certs/ca.crt\n" + zeile2("CA-Kette der Cloud — existiert noch nicht") + "  " +
           gut + vc + "\n" + zeile2("Verzeichnis der Zustandsdatei") + "  " + gut + vc + "/state.db\n" +
           zeile2("Zustandsdatei (Outbox mit Partnerdaten)") + "  " + gut + vc + "/connector.conf\n" +
           zeile2("Konfigurationsdatei (enthält das DB-Kennwort)") + "  übersprungen  " + vc + "/logs\n" +
           zeile2("Verzeichnis der Protokolldatei — existiert noch nicht") + "  übersprungen  " + vc +
           "/logs/connector.log\n" +
           zeile2("Protokolldatei (Perioden, Zählerstände, Fehlertexte) — existiert noch nicht") + "  " + gut + vc +
           "/bin\n" + zeile2("Programmverzeichnis") + "  übersprungen  " + vc + "/bin/vtro-connector\n" +
           zeile2("das Programm selbst (läuft als root) — existiert noch nicht") + "\n" + schluss;
  };
  const std::string keyBefund = key + " ist fuer other" + Offen;
  const std::string crtBefund = crt + " ist fuer " + postgres + Offen;
  const std::vector<std::string> env = {"ProgramData=" + pd};

  Lauf l = Programm({"rechte", "--nur-pruefen"}, env, tmp);
  EXPECT_EQ(l.status, 1);
  EXPECT_EQ(l.aus, bericht("  OFFEN         " + key + "\n                privater Schlüssel (Mandanten-Identität)\n" +
                               "                " + keyBefund + "\n",
                           "  OFFEN         " + crt + "\n                Client-Zertifikat\n                " +
                               crtBefund + "\n",
                           "in Ordnung    ", ""));
  EXPECT_EQ(l.err, "Fehler: 2 Pfad(e) liegen offen — `vtro-connector rechte` ohne --nur-pruefen richtet sie\n");

  l = Programm({"rechte"}, env, tmp);
  EXPECT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, "");
  EXPECT_EQ(l.aus, bericht("  REPARIERT     " + key +
                               "\n                privater Schlüssel (Mandanten-Identität)\n                vorher: " +
                               keyBefund + "\n",
                           "  REPARIERT     " + crt + "\n                Client-Zertifikat\n                vorher: " +
                               crtBefund + "\n",
                           "unverändert   ", "2 Pfad(e) waren offen und sind jetzt geschlossen.\n"));
  EXPECT_EQ(Lies(key), "-----BEGIN PRIVATE KEY-----\n");

  l = Programm({"rechte", "--nur-pruefen"}, env, tmp);
  EXPECT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.aus, bericht("  in Ordnung    " + key + "\n                privater Schlüssel (Mandanten-Identität)\n",
                           "  in Ordnung    " + crt + "\n                Client-Zertifikat\n", "in Ordnung    ",
                           "Nichts zu tun — alle vorhandenen Pfade waren bereits geschlossen.\n"));

  // Unknown flag: usage and the parser's error, nothing changed.
  l = Programm({"rechte", "--reparieren"}, env, tmp);
  EXPECT_EQ(l.status, 1);
  EXPECT_NE(l.err.find("--nur-pruefen"), std::string::npos) << l.err;
  EXPECT_EQ(l.aus, "");
}

TEST_F(Rechte, ZieleAusUmgebungDateiUndVorgabe) {
  plattform::FakePlattform p;
  // Without ProgramData and without a log path: the seven fixed targets, relative defaults.
  auto q = config::QuelleAus("connector.conf", p);
  auto z = cmd::rechteZiele(q.quelle, p);
  std::vector<std::string> pfade;
  for (const auto& ziel : z) pfade.push_back(ziel.pfad);
  EXPECT_EQ(pfade, (std::vector<std::string>{"certs", "certs/client.key", "certs/client.crt", "certs/ca.crt", "state",
                                             "state/connector.db", "connector.conf"}));
  std::vector<mode_t> modi;
  for (const auto& ziel : z) modi.push_back(ziel.rechte);
  EXPECT_EQ(modi, (std::vector<mode_t>{0700, 0600, 0600, 0600, 0700, 0600, 0600}));

  // The environment wins over the file, the file over the default.
  p.umgebung["ProgramData"] = pd;
  p.umgebung["VTRO_KEY_DATEI"] = tmp + "/schluessel/k.pem";
  fs::create_directories(vc);
  std::ofstream(vc + "/connector.conf") << "VTRO_STATE_FILE=" << tmp << "/daten/s.db\nVTRO_KEY_DATEI=/falsch\n";
  q = config::NeueQuelle(p);
  z = cmd::rechteZiele(q.quelle, p);
  ASSERT_EQ(z.size(), 11u);
  EXPECT_EQ(z[0].pfad, tmp + "/schluessel");
  EXPECT_EQ(z[1].pfad, tmp + "/schluessel/k.pem");
  EXPECT_EQ(z[2].pfad, vc + "/certs/client.crt");
  EXPECT_EQ(z[4].pfad, tmp + "/daten");
  EXPECT_EQ(z[5].pfad, tmp + "/daten/s.db");
  EXPECT_EQ(z[6].pfad, vc + "/connector.conf");
  EXPECT_EQ(z[7].pfad, vc + "/logs");
  EXPECT_EQ(z[8].pfad, vc + "/logs/connector.log");
  EXPECT_EQ(z[9].pfad, vc + "/bin");
  EXPECT_EQ(z[10].pfad, vc + "/bin/vtro-connector");
  EXPECT_EQ(z[10].rechte, 0700u);
}

TEST_F(Rechte, ReparaturHaeltAmErstenFehlerUndFolgtKeinemLink) {
  fs::create_directories(tmp + "/c");
  const std::string gut = tmp + "/c/gut", link = tmp + "/c/link", fremd = tmp + "/fremd", danach = tmp + "/c/danach";
  for (const auto& p : {gut, fremd, danach}) {
    std::ofstream(p) << "x";
    chmod(p.c_str(), 0644);
  }
  fs::create_symlink(fremd, link);
  std::vector<cmd::Ziel> ziele = {{gut, 0600, "erst"}, {link, 0600, "Client-Zertifikat"}, {danach, 0600, "dann"}};

  std::ostringstream pruef;
  auto s = cmd::rechteHerstellen(true, ziele, pruef);
  ASSERT_FALSE(s);
  EXPECT_NE(pruef.str().find("  OFFEN         " + link + "\n                Client-Zertifikat\n                " + link +
                             " ist ein symbolischer Link"),
            std::string::npos)
      << pruef.str();
  EXPECT_EQ(s.error().Text().substr(0, 2), "3 ");

  std::ostringstream aus;
  s = cmd::rechteHerstellen(false, ziele, aus);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "Client-Zertifikat (" + link + "): " + link +
                                  " ist ein symbolischer Link — der Connector folgt keinem Link; erwartet ist die "
                                  "Datei oder das Verzeichnis selbst");
  EXPECT_EQ(aus.str(), Kopf() + "  REPARIERT     " + gut + "\n                erst\n                vorher: " + gut +
                           " ist fuer other" + Offen + "\n");
  // Neither the link's target nor the target after the failure was touched.
  struct stat st {};
  ASSERT_EQ(stat(fremd.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat(danach.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
