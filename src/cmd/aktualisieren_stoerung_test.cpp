// Faults at single file operations of an update and of its rollback. The installed program is
// the real earlier build, the new one the real product build (scripts that answer alike where
// the builds are too large to copy this often); the placement, the rename back and the version
// questions are the real ones. The service is a stand-in that runs the `run` of whatever is at
// the installed path and finds its start line in the log.
//
// For each operation N of a fault-free run, the N-th operation fails (EIO) in a fresh run:
// afterwards the installed path holds the whole old or the whole new program with the
// protected rights, it answers `version`, no temporary copy is left, a backup holds the old
// program, and the command claims success only with the new program in place and proven.
//
// Root only (the program folder must belong to root); the folder lies on a private tmpfs in a
// mount namespace of this test process where possible, so the many copies cost no disk.
// The operations are announced by the platform layer's test hook (plattform/stoerung.h).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "cmd/aktualisieren.h"
#include "dateirechte/dateirechte.h"
#include "einrichtung/ablage.h"
#include "einrichtung/startbeweis.h"
#include "plattform/datei.h"
#include "plattform/plattform.h"
#include "plattform/prozess.h"
#include "plattform/stoerung.h"
#include "testhilfe/dateien.h"

namespace vtro::cmd {
namespace {

namespace fs = std::filesystem;
using basis::Error;
using basis::Ergebnis;
using basis::Ok;
using basis::Status;

using ::vtro::testhilfe::Lies;

std::string sha256(const std::string& d) {
  unsigned char s[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(d.data(), d.size(), s, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(s), n);
}

// One file operation as the platform layer announced it.
struct Vorgang {
  std::string art, pfad;
};

enum class Start { Gelingt, NeuOhneStartzeile };

class AktualisierenStoerung : public ::testing::Test {
 protected:
  // The two builds without their debug information (a twentieth of the bytes to copy and
  // hash in each run; the code is the same), or as they are where `strip` is missing. Builds
  // that stay too large to be copied and hashed dozens of times (the sanitizer build: some
  // 90 MB) are replaced by scripts that give the same answers to `version` and `run`; the
  // update's own code in this process is the same either way.
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    auto o = plattform::TempOrdnerAnlegen("vtro-akt-programme-");
    if (!o) return;
    auto schlank = [&](const std::string& programm, const std::string& name) {
      const std::string ziel = *o + "/" + name;
      auto r = plattform::ProgrammLaufen({"strip", {"--strip-debug", "-o", ziel, programm}, std::chrono::seconds(60)});
      return r && r->status == 0 ? ziel : programm;
    };
    const std::string a = schlank(VTRO_VORGAENGER_BIN, "alt"), n = schlank(VTRO_CONNECTOR_BIN, "neu");
    alt = new std::string(Lies(a));
    neu = new std::string(Lies(n));
    altSumme = new std::string;
    neuSumme = new std::string;
    auto af = fassungLesen(a), nf = fassungLesen(n);
    altFassung = new std::string(af ? *af : "");
    neuFassung = new std::string(nf ? *nf : "");
    fs::remove_all(*o);
    if (neu->size() > kGrenze) {
      std::cout << "Programme als Skripte: der Build hat ohne Debug-Informationen " << neu->size() / (1024 * 1024)
                << " MiB\n";
      *alt = skript(*altFassung);
      *neu = skript(*neuFassung);
    }
    *altSumme = sha256(*alt);
    *neuSumme = sha256(*neu);
  }
  static constexpr std::size_t kGrenze = 16 * 1024 * 1024;
  // A program that answers like the connector: `version`, and `run` that writes its start line
  // when it finds a configuration (and ends, as the real one does without a database).
  static std::string skript(const std::string& fassung) {
    return "#!/bin/sh\n"
           "case \"$1\" in\n"
           "  version) echo '" + fassung + "'; echo '  vtro_ext-Schema:   1.4.0' ;;\n"
           "  run) [ -n \"$VTRO_DB_DSN\" ] || exit 1\n"
           "       printf '{\"time\":\"%s\",\"level\":\"INFO\",\"msg\":\"vtro-connector gestartet\",\"version\":\"" +
           fassung + "\"}\\n' \"$(date -u +%Y-%m-%dT%H:%M:%S.%NZ)\" >> \"$VTRO_LOG_DATEI\"; exit 1 ;;\n"
           "  *) exit 2 ;;\n"
           "esac\n";
  }
  static void TearDownTestSuite() {
    for (auto* s : {alt, neu, altSumme, neuSumme, altFassung, neuFassung}) delete s;
  }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "braucht root (Eigentümer des Programmordners, Mount-Namensraum)";
    ASSERT_NE(alt, nullptr);
    ASSERT_FALSE(alt->empty());
    ASSERT_FALSE(neu->empty());
    ASSERT_NE(*altFassung, "");
    ASSERT_NE(*neuFassung, "");
    ASSERT_NE(*altFassung, *neuFassung);
    auto o = plattform::TempOrdnerAnlegen("vtro-akt-stoerung-");
    ASSERT_TRUE(o) << o.error().Text();
    t = *o;
    // A tmpfs only this process (and the programs it starts) sees; where that is refused (a
    // process with threads cannot leave its mount namespace), the folder stays on the disk.
    gemountet = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                mount("tmpfs", t.c_str(), "tmpfs", 0, "mode=0700,size=1g") == 0;
    pd = t / "pd";
    fs::create_directories(bin());
    fs::permissions(pd, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
    p.umgebung["ProgramData"] = pd.string();
  }
  void TearDown() override {
    plattform::StoerungSetzen({});
    if (gemountet) umount2(t.c_str(), MNT_DETACH);
    if (!t.empty()) fs::remove_all(t);
  }

  fs::path bin() const { return pd / "VtroConnector/bin"; }
  fs::path ziel() const { return bin() / "vtro-connector"; }

  // The earlier build installed and running, nothing else in the program folder.
  void installieren() {
    for (const auto& e : fs::directory_iterator(bin())) fs::remove_all(e.path());
    std::ofstream(ziel(), std::ios::binary) << *alt;
    ASSERT_TRUE(dateirechte::Setzen(ziel().string(), 0700));
    laeuft = true;
  }

  Aktualisierungswelt welt(Start start) {
    Aktualisierungswelt w = SystemAktualisierungswelt(p);
    EXPECT_EQ(w.programmVerzeichnis, bin().string());
    w.eigeneFassung = *neuFassung;
    w.eigenerPfad = []() -> Ergebnis<std::string> { return std::string(VTRO_CONNECTOR_BIN); };
    w.ablegen = [this] {
      einrichtung::AblageUmgebung u = einrichtung::SystemUmgebung();
      u.programmVerzeichnis = bin().string();
      u.eigenerPfad = []() -> Ergebnis<std::string> { return std::string(VTRO_CONNECTOR_BIN); };
      u.eigenerInhalt = []() -> Ergebnis<std::string> { return *neu; };
      return einrichtung::ProgrammAblegen(u);
    };
    w.zustand = [this]() -> Ergebnis<std::string> { return laeuft ? "läuft" : "angehalten"; };
    w.anhalten = [this]() -> Status {
      laeuft = false;
      return Ok();
    };
    // The service runs what is at the installed path: its `run` with a configuration that gets
    // it as far as its start line (in a private /run/lock; nothing answers at the database
    // address, so it ends right after). Without start line, the new program finds none.
    w.starten = [this, start]() -> Status {
      laeuft = true;
      const bool ohne = start == Start::NeuOhneStartzeile && sha256(Lies(ziel())) == *neuSumme;
      std::vector<std::string> a = {"-i", "PATH=/usr/bin:/bin", "ProgramData=" + pd.string(),
                                    "VTRO_LOG_DATEI=" + (t / "dienst.log").string()};
      if (!ohne)
        a.insert(a.end(), {"VTRO_DEV_MODE=1", "VTRO_DB_DSN=host=" + (t / "keine-db").string() + " dbname=x",
                           "VTRO_CLOUD_URL=http://127.0.0.1:9", "VTRO_STATE_FILE=" + (t / "state.db").string()});
      a.insert(a.end(), {"unshare", "-m", "--propagation", "private", "sh", "-c",
                         "mount -t tmpfs -o mode=1777 tmpfs /run/lock && exec \"$@\"", "sh", ziel().string(), "run"});
      auto r = plattform::ProgrammLaufen({"env", a, std::chrono::seconds(20)});
      if (!r) return r.error();
      return Ok();
    };
    w.startBeweisen = [this](const std::string& version, std::chrono::system_clock::time_point ab) -> Status {
      const auto s = einrichtung::StartZeileSuchen((t / "dienst.log").string(), version, ab);
      if (s.fehler) return *s.fehler;
      if (!s.gefunden)
        return Error(s.zuletzt.empty() ? "keine Startzeile" : "der Dienst meldet Fassung " + s.zuletzt);
      return Ok();
    };
    w.aufschieben = [] { return std::function<bool()>([] { return false; }); };
    return w;
  }

  struct Ausgang {
    Status status = Ok();
    std::string aus, err;
  };
  // One update; `stoerung` answers each file operation (its number counted from 1).
  Ausgang aktualisieren(Start start, const std::function<int(int, const Vorgang&)>& stoerung) {
    Ausgang a;
    std::ostringstream aus, err;
    int n = 0;
    const auto w = welt(start);
    plattform::StoerungSetzen([&](std::string_view art, const std::string& pfad) {
      return stoerung(++n, Vorgang{std::string(art), pfad});
    });
    a.status = Aktualisieren({}, aus, err, w);
    plattform::StoerungSetzen({});
    a.aus = aus.str();
    a.err = err.str();
    return a;
  }

  std::vector<fs::path> imOrdner(std::string_view praefix) const {
    std::vector<fs::path> n;
    for (const auto& e : fs::directory_iterator(bin()))
      if (e.path().filename().string().starts_with(praefix)) n.push_back(e.path());
    return n;
  }

  // What must hold after any single fault.
  void pruefen(Start start, const Ausgang& a) {
    const std::string jetzt = sha256(Lies(ziel()));
    const bool istAlt = jetzt == *altSumme;
    const bool istNeu = jetzt == *neuSumme;
    std::error_code ec;
    ASSERT_TRUE(istAlt || istNeu) << (fs::exists(ziel(), ec) ? "fremder Inhalt" : "keine Datei am Programmpfad") << "\n"
                                  << a.aus;
    EXPECT_TRUE(dateirechte::Pruefen(ziel().string()));
    auto v = fassungLesen(ziel().string());
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(*v, istAlt ? *altFassung : *neuFassung);
    EXPECT_EQ(imOrdner(".vtro-exe-"), std::vector<fs::path>{}) << a.aus;
    // A backup is never the new program nor a damaged copy.
    for (const auto& b : imOrdner("vtro-connector.bak-")) EXPECT_EQ(sha256(Lies(b)), *altSumme) << b;

    const std::string fehler = a.status ? "" : a.status.error().Text();
    if (a.status) {
      // Success only for a start proof of the new program.
      EXPECT_EQ(start, Start::Gelingt);
      EXPECT_TRUE(istNeu);
      EXPECT_TRUE(a.aus.ends_with("Fertig. vtro-connector läuft mit " + *neuFassung + ".\n")) << a.aus;
      EXPECT_TRUE(laeuft);
    } else if (fehler.starts_with("Aktualisierung fehlgeschlagen und zurückgerollt: ")) {
      EXPECT_TRUE(istAlt) << a.aus;
      EXPECT_TRUE(a.aus.ends_with("    Der Dienst läuft wieder mit der vorigen Fassung.\n")) << a.aus;
      EXPECT_TRUE(laeuft);
    } else if (a.aus.find("Die Datei konnte nicht ersetzt werden.") != std::string::npos) {
      // The replacement failed: the old program stays, and the operator is told how to start it.
      EXPECT_TRUE(istAlt) << a.aus;
      EXPECT_TRUE(a.aus.ends_with("      vtro-connector dienst starten\n")) << a.aus;
    } else {
      // A rollback that could not finish says which step failed.
      EXPECT_NE(a.aus.find("  Rückrollen auf die vorige Fassung …\n    "), std::string::npos) << a.aus;
      EXPECT_TRUE(a.aus.find("    Die Sicherung lässt sich nicht zurückbenennen: ") != std::string::npos ||
                  a.aus.find("    Der Dienst startet auch mit der alten Fassung nicht: ") != std::string::npos ||
                  a.aus.find("    Die vorige Fassung ist unbekannt") != std::string::npos)
          << a.aus;
    }
  }

  plattform::FakePlattform p;
  fs::path t, pd;
  bool gemountet = false;
  bool laeuft = true;
  static inline std::string* alt = nullptr;
  static inline std::string* neu = nullptr;
  static inline std::string* altFassung = nullptr;
  static inline std::string* neuFassung = nullptr;
  static inline std::string* altSumme = nullptr;
  static inline std::string* neuSumme = nullptr;
};

TEST_F(AktualisierenStoerung, JederDateivorgangEinmalGestoert) {
  for (const Start start : {Start::Gelingt, Start::NeuOhneStartzeile}) {
    SCOPED_TRACE(start == Start::Gelingt ? "Start gelingt" : "neue Fassung ohne Startzeile");
    // The operations of an undisturbed run, in order.
    installieren();
    std::vector<Vorgang> vorgaenge;
    const Ausgang ohne = aktualisieren(start, [&](int, const Vorgang& v) {
      vorgaenge.push_back(v);
      return 0;
    });
    ASSERT_EQ(static_cast<bool>(ohne.status), start == Start::Gelingt) << ohne.aus << ohne.err;
    pruefen(start, ohne);
    std::map<std::string, int> arten;
    for (const auto& v : vorgaenge) ++arten[v.art];
    // The replacement's steps and, without start line, the rename back are among them.
    for (const char* art : {"anlegen", "rechte", "schreiben", "sync", "verweis", "ersetzen", "ordner sichern"})
      EXPECT_GT(arten[art], 0) << art;
    if (start == Start::NeuOhneStartzeile) {
      EXPECT_GE(arten["ersetzen"], 2);
    }

    int fehlschlaege = 0;
    for (std::size_t n = 1; n <= vorgaenge.size(); ++n) {
      SCOPED_TRACE("Vorgang " + std::to_string(n) + ": " + vorgaenge[n - 1].art + " " + vorgaenge[n - 1].pfad);
      installieren();
      const Ausgang a = aktualisieren(start, [&](int i, const Vorgang&) { return i == static_cast<int>(n) ? EIO : 0; });
      pruefen(start, a);
      if (!a.status) ++fehlschlaege;
    }
    std::cout << (start == Start::Gelingt ? "Start gelingt" : "ohne Startzeile") << ": " << vorgaenge.size()
              << " Dateivorgänge einzeln gestört, davon " << fehlschlaege << " mit gemeldetem Fehlschlag\n";
  }
}

}  // namespace
}  // namespace vtro::cmd
