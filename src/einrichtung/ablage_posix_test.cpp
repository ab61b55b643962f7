// The Linux side of placement and start proof: owners, write rights and links on the way to
// the program, FIFOs, and the platform's own-path facilities.
#include <acl/libacl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "dateirechte/dateirechte.h"
#include "einrichtung/ablage.h"
#include "einrichtung/startbeweis.h"
#include "einrichtung/testordner.h"
#include "plattform/datei.h"
#include "plattform/plattform.h"
#include "testhilfe/dateien.h"

namespace vtro::einrichtung {
namespace {

namespace fs = std::filesystem;

using ::vtro::testhilfe::Lies;

// The temporary stream is closed at the end of the statement, so the content is in the file before
// the next line runs. An existing file is overwritten.
void schreibe(const std::string& pfad, const std::string& inhalt) { std::ofstream(pfad, std::ios::binary) << inhalt; }

// The same number also stands in the ACL text and in the expected error text below, so all three
// must change together.
constexpr uid_t Niemand = 65534;

// Builds a private tree in which only pd exists: VtroConnector and bin are left for the placement
// or the test to create. The source program and the surroundings point into this tree, while the
// clock stays the real one.
class Ablage : public ::testing::Test {
 public:
  // A fresh folder each time; the one before is removed first.
  void SetUp() override {
    privat.reset();
    privat.emplace("vtro-ablage-");
    tmp = privat->Pfad();
    pd = tmp + "/pd";
    vc = pd + "/VtroConnector";
    ordner = vc + "/bin";
    ziel = ordner + "/vtro-connector";
    quelle = tmp + "/vtro-connector";
    schreibe(quelle, "neue Fassung");
    ASSERT_EQ(::mkdir(pd.c_str(), 0755), 0);
    u.programmVerzeichnis = ordner;
    // Both lambdas read `quelle` when they are called, not when they are set, so they follow the
    // path of the current SetUp.
    u.eigenerPfad = [this]() -> basis::Ergebnis<std::string> { return quelle; };
    u.eigenerInhalt = [this]() -> basis::Ergebnis<std::string> { return Lies(quelle); };
    u.ersetzen = [](const std::string& von, const std::string& nach) { return plattform::Ersetzen(von, nach); };
  }
  void TearDown() override { privat.reset(); }

  std::optional<test::PrivaterOrdner> privat;  // removed with the fixture, also after a failure
  std::string tmp, pd, vc, ordner, ziel, quelle;
  AblageUmgebung u;
};

// A failed ASSERT leaves only this helper: the test is marked as failed but goes on after the
// call.
void acl(const std::string& pfad, const char* text) {
  acl_t a = acl_from_text(text);
  ASSERT_NE(a, nullptr) << text;
  ASSERT_EQ(acl_set_file(pfad.c_str(), ACL_TYPE_ACCESS, a), 0) << text;
  acl_free(a);
}

// Refusals on the way to the program: an error of the expected kind, and nothing written
// (neither the program folder's new content nor a link's target).
TEST_F(Ablage, UnsichererWegWirdAbgelehnt) {
  if (::geteuid() != 0) GTEST_SKIP() << "chown braucht root";
  // Selects which error type and which wording the switch below expects.
  enum Art { Fremd, Offen, Verweis };
  struct Fall {
    std::string name;
    std::function<void(Ablage&)> vorher;
    Art art;
    // A function rather than a string, because every SetUp makes new paths and the table is built
    // before them.
    std::function<std::string(Ablage&)> pfad;  // the path the error names
  };
  const std::vector<Fall> faelle = {
      {"Ordner über dem Programmordner gehört einem anderen",
       [](Ablage& a) {
         ::mkdir(a.vc.c_str(), 0755);  // exists already when the program was placed before
         ASSERT_EQ(::chown(a.vc.c_str(), Niemand, Niemand), 0);
       },
       Fremd, [](Ablage& a) { return a.vc; }},
      {"Programmdatei gehört einem anderen",
       [](Ablage& a) {
         ASSERT_TRUE(dateirechte::AnlegenUndAbsichern(a.ordner, 0700));
         schreibe(a.ziel, "alt");
         ASSERT_EQ(::chown(a.ziel.c_str(), Niemand, 0), 0);
       },
       Fremd, [](Ablage& a) { return a.ziel; }},
      {"Vorfahr für alle beschreibbar", [](Ablage& a) { ASSERT_EQ(::chmod(a.pd.c_str(), 0777), 0); }, Offen,
       [](Ablage& a) { return a.pd; }},
      {"Vorfahr für eine fremde Gruppe beschreibbar",
       [](Ablage& a) {
         // Write permission for a group counts as unsafe when the group is a foreign one, here
         // 100; the root group is accepted in ZulaessigeVorfahren.
         ASSERT_EQ(::chown(a.pd.c_str(), 0, 100), 0);
         ASSERT_EQ(::chmod(a.pd.c_str(), 0775), 0);
       },
       Offen, [](Ablage& a) { return a.pd; }},
      {"Vorfahr per ACL für ein Konto beschreibbar",
       [](Ablage& a) { acl(a.pd, "u::rwx,u:65534:rwx,g::r-x,m::rwx,o::r-x"); }, Offen,
       [](Ablage& a) { return a.pd; }},
      {"Link als Ordner auf dem Weg",
       [](Ablage& a) {
         // The link's target stays empty unless the placement follows the link, which is checked
         // at the end of the loop.
         ASSERT_EQ(::mkdir((a.tmp + "/woanders").c_str(), 0700), 0);
         ASSERT_EQ(::symlink((a.tmp + "/woanders").c_str(), a.vc.c_str()), 0);
       },
       Verweis, [](Ablage& a) { return a.vc; }},
      {"Link am Programmpfad",
       [](Ablage& a) {
         ASSERT_TRUE(dateirechte::AnlegenUndAbsichern(a.ordner, 0700));
         // A file outside the program folder that would change if the placement wrote through the
         // link.
         schreibe(a.tmp + "/opfer", "opfer");
         ASSERT_EQ(::symlink((a.tmp + "/opfer").c_str(), a.ziel.c_str()), 0);
       },
       Verweis, [](Ablage& a) { return a.ziel; }},
  };
  // Each case once with a new program to place and once with that program already in place:
  // an unsafe way is refused either way, since the service would run from there.
  for (int schonDa = 0; schonDa < 2; ++schonDa)
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name + (schonDa ? " (Programm schon am Platz)" : ""));
    // The cases change owners, rights and links, so each one starts from a new tree instead of the
    // remains of the one before.
    TearDown();
    SetUp();
    if (schonDa) {
      // Placed while the way is still in order; the unsafe condition is added only afterwards by
      // `vorher`.
      ASSERT_TRUE(ProgrammAblegen(u));
      // The name has to be free for the case's own setup: symlink does not replace an existing
      // entry.
      if (f.name == "Link als Ordner auf dem Weg") fs::remove_all(vc);
      if (f.name == "Link am Programmpfad" || f.name == "Programmdatei gehört einem anderen") fs::remove(ziel);
      // The program now claims to run from its fixed place. That would lead to the early return
      // for equal paths, so the refusal shows that the check of the way comes before it.
      u.eigenerPfad = [this]() -> basis::Ergebnis<std::string> { return ziel; };
    }
    f.vorher(*this);
    // -1 stands for a missing folder and 0 for an empty one, so a folder that was newly created
    // shows up as a change too.
    const auto vorher = fs::exists(ordner) ? std::distance(fs::directory_iterator(ordner), {}) : -1;
    auto r = ProgrammAblegen(u);
    ASSERT_FALSE(r);
    const std::string pfad = f.pfad(*this);
    switch (f.art) {
      case Fremd: {
        const auto* e = r.error().Als<dateirechte::ErrFremderEigentuemer>();
        ASSERT_NE(e, nullptr) << r.error().Text();
        EXPECT_EQ(e->Pfad, pfad);
        // rfind with position 0 looks only at the start, so this asks whether the text begins with
        // the offending path and the reason.
        EXPECT_EQ(r.error().Text().rfind(pfad + " gehört uid 65534", 0), 0u) << r.error().Text();
        break;
      }
      case Offen:
        EXPECT_TRUE(r.error().Ist(dateirechte::ErrFremdBeschreibbar)) << r.error().Text();
        EXPECT_EQ(r.error().Text().rfind(pfad + " ist für ", 0), 0u) << r.error().Text();
        break;
      case Verweis:
        EXPECT_TRUE(r.error().Ist(dateirechte::ErrVerweis)) << r.error().Text();
        EXPECT_EQ(r.error().Text().rfind(pfad + " ist ein symbolischer Link", 0), 0u) << r.error().Text();
        break;
    }
    // Nothing written: the folder holds what it held, no program appeared.
    const auto nachher = fs::exists(ordner) ? std::distance(fs::directory_iterator(ordner), {}) : -1;
    EXPECT_EQ(nachher, vorher);
    // Only the case with a link at the program path creates this file; the others skip the check.
    if (fs::exists(tmp + "/opfer")) {
      EXPECT_EQ(Lies(tmp + "/opfer"), "opfer");
    }
    if (fs::exists(tmp + "/woanders")) {
      EXPECT_TRUE(fs::is_empty(tmp + "/woanders"));
    }
    // Asked only in the first round, because in the second the new content may rightly be there
    // from the earlier placement.
    if (!schonDa) {
      EXPECT_FALSE(fs::exists(ziel) && !fs::is_symlink(ziel) && Lies(ziel) == "neue Fassung");
    }
  }
}

// The counterpart to the refusals: a check that is too strict would make a normal installation
// impossible, so these ancestors must be accepted and the copy must carry its protected rights.
TEST_F(Ablage, ZulaessigeVorfahren) {
  // A sticky folder writable by all (like /tmp) and a root-group folder pass.
  ASSERT_EQ(::chmod(pd.c_str(), 01777), 0);
  ASSERT_EQ(::mkdir(vc.c_str(), 0770), 0);
  ASSERT_EQ(::chown(vc.c_str(), 0, 0), 0);
  auto r = ProgrammAblegen(u);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Kopiert);
  EXPECT_EQ(Lies(ziel), "neue Fassung");
  struct stat st {};
  ASSERT_EQ(::stat(ziel.c_str(), &st), 0);
  // Owner may run it, others nothing (the group bits carry the ACL mask of the root group).
  EXPECT_EQ(st.st_mode & 0707, 0700u);
  EXPECT_TRUE(dateirechte::Pruefen(ziel));
  EXPECT_TRUE(dateirechte::Pruefen(ordner));
}

// dateiLesen opens without blocking and turns away anything but a regular file, so the comparison
// sees no equal content and the placement goes on.
TEST_F(Ablage, FifoAmProgrammpfadBlockiertNicht) {
  ASSERT_TRUE(dateirechte::AnlegenUndAbsichern(ordner, 0700));
  ASSERT_EQ(::mkfifo(ziel.c_str(), 0600), 0);
  // Not read as the old program (that open would hang): kept under the backup name, replaced.
  auto r = ProgrammAblegen(u);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Kopiert);
  EXPECT_EQ(Lies(ziel), "neue Fassung");
}

// Opening a FIFO for reading normally blocks until a writer appears, and there is none here. The
// search has to notice the kind of file and report it at once, hence the limit of one second.
TEST(Startbeweis, FifoAlsProtokollBlockiertNicht) {
  const test::PrivaterOrdner t("vtro-start-");
  const std::string fifo = t.Pfad() + "/connector.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto vorher = std::chrono::steady_clock::now();
  Suche s = StartZeileSuchen(fifo, "1.2.0", std::chrono::system_clock::now());
  ASSERT_TRUE(s.fehler);
  EXPECT_EQ(s.fehler->Text().rfind(fifo + " ist keine gewöhnliche Datei", 0), 0u) << s.fehler->Text();
  EXPECT_LT(std::chrono::steady_clock::now() - vorher, std::chrono::seconds(1));
}

TEST(Plattform, EigenerPfadUndInhalt) {
  auto p = plattform::EigenerPfad();
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(*p, fs::canonical("/proc/self/exe").string());
  // Tied to the name of the test binary; renaming the build target breaks this line.
  EXPECT_TRUE(p->ends_with("/ablage_posix_test")) << *p;
  auto u = SystemUmgebung();
  auto inhalt = u.eigenerInhalt();
  ASSERT_TRUE(inhalt) << inhalt.error().Text();
  // Reading the running file itself and reading it by its path must give the same bytes, as long
  // as nobody replaces the binary during the test.
  EXPECT_EQ(*inhalt, Lies(*p));
  EXPECT_EQ(*u.eigenerPfad(), *p);
}

TEST(Plattform, ProgramDataOhneVariableIstVarLib) {
  const char* alt = std::getenv("ProgramData");
  // Copied into a string, because the pointer from getenv may become invalid once the variable is
  // changed below.
  const std::optional<std::string> gemerkt = alt ? std::optional<std::string>(alt) : std::nullopt;
  ::unsetenv("ProgramData");
  EXPECT_EQ(plattform::System().ProgramData(), "/var/lib");
  EXPECT_EQ(ProgrammVerzeichnis(), "/var/lib/VtroConnector/bin");
  EXPECT_EQ(ProgrammPfad(), "/var/lib/VtroConnector/bin/vtro-connector");
  ::setenv("ProgramData", "", 1);
  // A variable that is set but empty counts like a missing one; otherwise the program folder would
  // become empty and there would be no fixed place.
  EXPECT_EQ(plattform::System().ProgramData(), "/var/lib");
  ::setenv("ProgramData", "/srv/pd", 1);
  EXPECT_EQ(ProgrammPfad(), "/srv/pd/VtroConnector/bin/vtro-connector");
  // The environment belongs to the whole process, so the old state is put back for later tests,
  // including the state of not being set at all. The checks above use EXPECT, so a failed one
  // still reaches this point.
  if (gemerkt)
    ::setenv("ProgramData", gemerkt->c_str(), 1);
  else
    ::unsetenv("ProgramData");
}

// The placement relies on this when it makes a backup: linking to a name that is taken must fail
// with EEXIST and leave the existing file as it was.
TEST(Plattform, HartVerweisErsetztNie) {
  const test::PrivaterOrdner o("vtro-link-");
  const std::string t = o.Pfad();
  schreibe(t + "/a", "a");
  schreibe(t + "/b", "b");
  ASSERT_TRUE(plattform::HartVerweisAnlegen(t + "/a", t + "/c"));
  EXPECT_EQ(Lies(t + "/c"), "a");
  auto r = plattform::HartVerweisAnlegen(t + "/a", t + "/b");
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().Als<plattform::Systemfehler>(), nullptr);
  EXPECT_EQ(r.error().Als<plattform::Systemfehler>()->nummer, EEXIST);
  EXPECT_EQ(Lies(t + "/b"), "b");
}

}  // namespace
}  // namespace vtro::einrichtung
