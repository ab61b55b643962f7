/*
 * Checks the access rule on real files: what Setzen writes must be what Pruefen accepts, and
 * Pruefen must name the foreign account it finds. The fixture gives each test a folder of its own,
 * and its helpers read and write ACLs through libacl directly, so results are compared with what
 * the kernel holds and not with the tested code's view of it. Several tests change owners, which
 * needs root. The path tests work on strings alone, without touching the file system.
 */
#include "dateirechte/dateirechte.h"
#include "plattform/datei.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

using namespace vtro;
using dateirechte::AnlegenUndAbsichern;
using dateirechte::Absichern;
using dateirechte::EigentuemerPruefen;
using dateirechte::ErrFremderEigentuemer;
using dateirechte::ErrVerweis;
using dateirechte::Pruefen;
using dateirechte::Setzen;
namespace fs = std::filesystem;

namespace {

// The tests run as root; "another user" is the postgres account, present on every machine
// that runs the suite.
uid_t Uid(const char* name) {
  // getpwnam returns static storage that a later call overwrites, so just the number is taken out.
  // Without the account the expectations below have no meaning, hence the abort.
  struct passwd* pw = getpwnam(name);
  if (pw == nullptr) std::abort();
  return pw->pw_uid;
}

// Gives the whole ACL as one comma-separated line. A failure comes back as text too, with the
// errno message in angle brackets, so a test can expect an error in the same comparison as a
// value.
std::string AclText(const std::string& pfad, acl_type_t art = ACL_TYPE_ACCESS) {
  acl_t acl = acl_get_file(pfad.c_str(), art);
  if (acl == nullptr) return "<" + std::string(strerror(errno)) + ">";
  char* t = acl_to_any_text(acl, nullptr, ',', 0);
  std::string s = t;
  acl_free(t);
  acl_free(acl);
  return s;
}

// Replaces the complete ACL, so entries not in `text` are gone afterwards. The ASSERT macros need
// a function without a return value, and a failure there leaves this helper but not the calling
// test.
void Acl(const std::string& pfad, const std::string& text, acl_type_t art = ACL_TYPE_ACCESS) {
  acl_t acl = acl_from_text(text.c_str());
  ASSERT_NE(acl, nullptr) << text;
  ASSERT_EQ(acl_set_file(pfad.c_str(), art, acl), 0) << strerror(errno);
  acl_free(acl);
}

class Dateirechte : public ::testing::Test {
 protected:
  void SetUp() override {
    char muster[] = "/tmp/vtro-rechte-XXXXXX";
    ASSERT_NE(mkdtemp(muster), nullptr);
    dir = muster;
  }
  void TearDown() override { fs::remove_all(dir); }
  // The stream is a temporary that closes at the end of its statement, so the content is written
  // before chmod runs. The mode is set by chmod because creation would pass through the umask;
  // this way 04755 arrives with its setuid bit.
  std::string Datei(const std::string& name, mode_t modus = 0644) {
    std::string p = dir + "/" + name;
    std::ofstream(p) << "inhalt";
    chmod(p.c_str(), modus);
    return p;
  }
  std::string dir;
};

TEST_F(Dateirechte, SetzenSchliesstOffeneDateiUndPruefenBestaetigt) {
  const std::string p = Datei("client.crt");
  Acl(p, "u::rw-,u:postgres:r--,g::r--,m::r--,o::r--");
  auto vorher = Pruefen(p);
  ASSERT_FALSE(vorher);
  // Both u:postgres and o::r-- are foreign here; the text names postgres, so the named user is
  // reported ahead of the others.
  EXPECT_EQ(vorher.error().Text(), p + " ist fuer uid " + std::to_string(Uid("postgres")) +
                                       " (postgres) lesbar — erwartet sind nur root und der Eigentümer");

  ASSERT_TRUE(Setzen(p, 0600));
  // The postgres entry is gone and the owning group holds nothing; group root gets its rights from
  // a named entry instead. That entry counts only as far as the mask allows, so the mask must be
  // rw- as well.
  EXPECT_EQ(AclText(p), "user::rw-,group::---,group:root:rw-,mask::rw-,other::---");
  EXPECT_TRUE(Pruefen(p));
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  // The mode reads 0660 here, and 0660 & 07707 gives 0600. The 07000 part stays in the comparison,
  // so a surviving special bit would be noticed.
  EXPECT_EQ(st.st_mode & 07707, 0600u);  // owner rw, others nothing; group bits show the mask
  std::ifstream rein(p);
  std::string inhalt;
  rein >> inhalt;
  EXPECT_EQ(inhalt, "inhalt");
}

// Pairs an ACL with the holder that Pruefen must name. A right other than reading is a finding
// too, as -w- for nobody shows, although the text says "lesbar".
TEST_F(Dateirechte, PruefenNenntDenErstenFremdenTreuhaender) {
  const std::string pg = std::to_string(Uid("postgres"));
  struct Fall {
    const char* acl;
    std::string fremd;  // empty: no finding
  } faelle[] = {
      {"u::rw-,g::---,o::r--", "other"},
      {"u::rw-,g::---,g:nogroup:rw-,m::rw-,o::---", "gid 65534 (nogroup)"},
      {"u::rw-,u:nobody:-w-,g::---,m::rw-,o::---", "uid 65534 (nobody)"},
      {"u::rw-,u:root:rwx,g::r--,g:root:rwx,m::rwx,o::---", ""},  // owning group is root
      {"u::rw-,u:postgres:---,g::---,m::---,o::---", ""},        // an entry granting nothing
      // The mask hides the entry today, but one chmod would reveal it: still a finding.
      {"u::rw-,u:postgres:r--,g::---,m::---,o::---", "uid " + pg + " (postgres)"},
  };
  // The cases share the file name "f": Datei overwrites the content and Acl replaces the complete
  // ACL, so nothing of the case before remains.
  for (const auto& f : faelle) {
    const std::string p = Datei("f");
    Acl(p, f.acl);
    auto r = Pruefen(p);
    if (f.fremd.empty()) {
      EXPECT_TRUE(r) << f.acl << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << f.acl;
      EXPECT_EQ(r.error().Text(), p + " ist fuer " + f.fremd +
                                      " lesbar — erwartet sind nur root und der Eigentümer");
    }
  }

  // An owning group other than root counts as foreign when it is granted anything.
  const std::string p = Datei("g", 0640);
  // Mode 0640 grants the owning group r--. That was group root until this call, so the change of
  // group alone makes the finding.
  ASSERT_EQ(chown(p.c_str(), 0, 65534), 0);
  ASSERT_FALSE(Pruefen(p));
  EXPECT_NE(Pruefen(p).error().Text().find("gid 65534"), std::string::npos);
}

TEST_F(Dateirechte, EigentuemerIstZugelassenUndBehaeltSeineRechte) {
  const std::string p = Datei("eigen", 0644);
  ASSERT_EQ(chown(p.c_str(), Uid("postgres"), 0), 0);
  ASSERT_TRUE(Setzen(p, 0600));
  // The owner is no longer root, so root needs a named user entry of its own; for a file owned by
  // root that entry is absent.
  EXPECT_EQ(AclText(p), "user::rw-,user:root:rw-,group::---,group:root:rw-,mask::rw-,other::---");
  EXPECT_TRUE(Pruefen(p));
  Acl(p, "u::rw-,u:postgres:rw-,g::---,m::rw-,o::---");  // a named entry for the owner itself
  EXPECT_TRUE(Pruefen(p));
}

TEST_F(Dateirechte, ProgrammBleibtAusfuehrbarSonderbitsFallenWeg) {
  const std::string p = Datei("vtro-connector", 04755);
  ASSERT_TRUE(Setzen(p, 0700));
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07707, 0700u);
  EXPECT_EQ(AclText(p), "user::rwx,group::---,group:root:rwx,mask::rwx,other::---");
}

TEST_F(Dateirechte, OrdnerVererbtDieRegelAnNeueEintraege) {
  const std::string ordner = dir + "/certs";
  ASSERT_EQ(mkdir(ordner.c_str(), 0777), 0);
  Acl(ordner, "u::rwx,g::r-x,o::r-x");
  ASSERT_TRUE(Setzen(ordner, 0700));
  // The default ACL is the template for new entries. It must carry the rule as well, or files
  // created later would be open until Setzen is called on them.
  EXPECT_EQ(AclText(ordner, ACL_TYPE_DEFAULT), "user::rwx,group::---,group:root:rwx,mask::rwx,other::---");
  EXPECT_TRUE(Pruefen(ordner));

  // Created with the widest mode and no umask help: the default ACL still closes them.
  const mode_t alt = umask(0);
  const std::string neu = ordner + "/neu.txt";
  // The requested mode cuts the inherited entries: 0666 turns user::rwx and mask::rwx into rw-,
  // while other stays --- although the mode asks for rw-.
  int fd = open(neu.c_str(), O_CREAT | O_WRONLY, 0666);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string unter = ordner + "/unter";
  ASSERT_EQ(mkdir(unter.c_str(), 0777), 0);
  umask(alt);
  EXPECT_TRUE(Pruefen(neu));
  EXPECT_TRUE(Pruefen(unter));
  EXPECT_EQ(AclText(unter, ACL_TYPE_DEFAULT), AclText(ordner, ACL_TYPE_DEFAULT));

  // A file protected by Setzen passes nothing on (files carry no default ACL).
  ASSERT_TRUE(Setzen(neu, 0600));
  EXPECT_EQ(AclText(neu, ACL_TYPE_DEFAULT), "<Permission denied>");

  // A default ACL that would open new entries is a finding of the folder itself.
  Acl(ordner, "u::rwx,g::---,u:nobody:r-x,m::r-x,o::---", ACL_TYPE_DEFAULT);
  auto r = Pruefen(ordner);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("ist fuer uid 65534 (nobody) lesbar"), std::string::npos) << r.error().Text();
}

TEST_F(Dateirechte, SymbolischerLinkIstBefundUndAendertNichtsAmZiel) {
  const std::string ziel = Datei("fremd", 0644);
  const std::string link = dir + "/client.key";
  ASSERT_EQ(symlink(ziel.c_str(), link.c_str()), 0);
  const std::string davor = AclText(ziel);
  const std::string hangend = dir + "/haengt";
  ASSERT_EQ(symlink((dir + "/gibtsnicht").c_str(), hangend.c_str()), 0);
  const std::string ordnerLink = dir + "/logs";
  ASSERT_EQ(symlink(dir.c_str(), ordnerLink.c_str()), 0);

  for (const std::string& p : {link, hangend, ordnerLink}) {
    // The paths are a link to a file, one to nothing and one to a folder; each must be reported as
    // a link, not as its target or as missing. The braced list is built completely before the loop
    // body starts, so the five calls have run by the first check.
    for (auto r : {Setzen(p, 0600), Pruefen(p), Absichern(p, 0600), AnlegenUndAbsichern(p, 0700),
                   EigentuemerPruefen(p)}) {
      ASSERT_FALSE(r) << p;
      EXPECT_TRUE(r.error().Ist(ErrVerweis)) << r.error().Text();
      EXPECT_EQ(r.error().Text(), p + " ist ein symbolischer Link — der Connector folgt keinem Link; erwartet ist "
                                      "die Datei oder das Verzeichnis selbst");
    }
  }
  EXPECT_EQ(AclText(ziel), davor);
  EXPECT_FALSE(fs::exists(dir + "/gibtsnicht"));
}

TEST_F(Dateirechte, FehlendePfadeUndFalscheArten) {
  const std::string fehlt = dir + "/fehlt";
  // A missing path is success for Absichern and EigentuemerPruefen, and Absichern must not create
  // it. Setzen below answers the same path with ENOENT.
  EXPECT_TRUE(Absichern(fehlt, 0600));
  EXPECT_FALSE(fs::exists(fehlt));
  EXPECT_TRUE(EigentuemerPruefen(fehlt));
  EXPECT_TRUE(EigentuemerPruefen(dir + "/fehlt/auch/nicht"));

  auto r = Setzen(fehlt, 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Eigentuemer von " + fehlt + " nicht lesbar: nicht vorhanden");
  ASSERT_NE(r.error().Als<dateirechte::Systemfehler>(), nullptr);
  EXPECT_EQ(r.error().Als<dateirechte::Systemfehler>()->nummer, ENOENT);

  const std::string kette = dir + "/a/b/c";
  ASSERT_TRUE(AnlegenUndAbsichern(kette, 0700));
  EXPECT_TRUE(fs::is_directory(kette));
  EXPECT_TRUE(Pruefen(kette));

  const std::string datei = Datei("datei");
  r = AnlegenUndAbsichern(datei, 0700);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Verzeichnis " + datei + " nicht anlegbar: ein Teil des Pfades ist kein Ordner");
  r = AnlegenUndAbsichern(datei + "/unter", 0700);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Verzeichnis " + datei + "/unter nicht anlegbar: ein Teil des Pfades ist kein Ordner");

  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  r = Setzen(fifo, 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), fifo + " ist weder Datei noch Verzeichnis");
}

TEST_F(Dateirechte, EigentuemerPruefenVerlangtRootOderDenProzess) {
  const std::string ordner = dir + "/bin";
  ASSERT_EQ(mkdir(ordner.c_str(), 0700), 0);
  EXPECT_TRUE(EigentuemerPruefen(ordner));

  ASSERT_EQ(chown(ordner.c_str(), Uid("postgres"), 0), 0);
  auto r = EigentuemerPruefen(ordner);
  ASSERT_FALSE(r);
  const auto* f = r.error().Als<ErrFremderEigentuemer>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Pfad, ordner);
  const std::string eigentuemer = "uid " + std::to_string(Uid("postgres")) + " (postgres)";
  EXPECT_EQ(f->Eigentuemer, eigentuemer);
  EXPECT_EQ(r.error().Text(),
            ordner + " gehört " + eigentuemer +
                ".\n"
                "    Dieser Pfad gehört zum Connector, der als root läuft. Wem er\n"
                "    gehört, der kann seine Rechte jederzeit zurücknehmen — und damit das\n"
                "    Programm austauschen, das mit höchsten Rechten ausgeführt wird.\n"
                "    Bitte den Pfad entfernen oder seinen Eigentümer auf\n"
                "    root setzen, dann erneut ausführen.");

  // An account without a name is shown by its number alone.
  ASSERT_EQ(chown(ordner.c_str(), 4242, 0), 0);
  r = EigentuemerPruefen(ordner);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Als<ErrFremderEigentuemer>()->Eigentuemer, "uid 4242");
}

TEST(OrdnerVon, WieDieAnderenPfadfunktionen) {
  // A name without a folder gives "." and not an empty string, the root keeps its slash, and
  // doubled slashes before the name fall away together.
  EXPECT_EQ(dateirechte::OrdnerVon("/var/log/connector.log"), "/var/log");
  EXPECT_EQ(dateirechte::OrdnerVon("connector.conf"), ".");
  EXPECT_EQ(dateirechte::OrdnerVon("state/connector.db"), "state");
  EXPECT_EQ(dateirechte::OrdnerVon("/x"), "/");
  EXPECT_EQ(dateirechte::OrdnerVon("a//b"), "a");
}

}  // namespace

namespace vtro::dateirechte {
namespace {

// Only what TempAnlegen names with that prefix goes; links are removed, not followed.
TEST(TempReste, NurDieNamenDesSchreibers) {
  char muster[] = "/tmp/vtro-reste-XXXXXX";
  ASSERT_NE(mkdtemp(muster), nullptr);
  const std::filesystem::path d = muster;
  // What follows the prefix must be exactly six letters or digits. After ".vtro-", abc12 is too
  // short, abc1234 and conf-abc123 are too long and ab_123 has a wrong character; "vtro-abc123"
  // lacks the prefix.
  for (const char* n : {".vtro-abc123", ".vtro-Z9z9Z9", ".vtro-conf-abc123", ".vtro-abc12", ".vtro-abc1234",
                        ".vtro-ab_123", "vtro-abc123", "client.key"})
    std::ofstream(d / n) << "x";
  std::filesystem::create_directory(d / ".vtro-ordn01");
  std::ofstream(d / "ziel") << "bleibt";
  std::filesystem::create_symlink(d / "ziel", d / ".vtro-link01");

  TempResteEntfernen(d.string(), ".vtro-");
  std::set<std::string> uebrig;
  for (const auto& e : std::filesystem::directory_iterator(d)) uebrig.insert(e.path().filename().string());
  EXPECT_EQ(uebrig, (std::set<std::string>{".vtro-conf-abc123", ".vtro-abc12", ".vtro-abc1234", ".vtro-ab_123",
                                           "vtro-abc123", "client.key", ".vtro-ordn01", "ziel"}));
  std::ifstream z(d / "ziel");
  std::string inhalt;
  z >> inhalt;
  EXPECT_EQ(inhalt, "bleibt");

  TempResteEntfernen(d.string(), ".vtro-conf-");
  EXPECT_FALSE(std::filesystem::exists(d / ".vtro-conf-abc123"));
  TempResteEntfernen((d / "fehlt").string(), ".vtro-");  // a missing folder is no error
  std::filesystem::remove_all(d);
}

}  // namespace
}  // namespace vtro::dateirechte

TEST(Pfade, Vergleichen) {
  const std::string t(1, plattform::Trenner().front());
  struct Fall {
    std::string a, b;
    bool gleich;
  };
  // Doubled and trailing separators, "." and a name cancelled by ".." make no difference. A
  // relative path differs from an absolute one with the same names.
  const std::vector<Fall> faelle = {
      {t + "a" + t + "b", t + "a" + t + t + "b" + t, true},
      {t + "a" + t + "." + t + "b", t + "a" + t + "b", true},
      {t + "a" + t + "x" + t + ".." + t + "b", t + "a" + t + "b", true},
      {t + "a" + t + "b", t + "a" + t + "c", false},
      {t + "a" + t + "b", "a" + t + "b", false},
      {t + ".." + t + "a", t + "a", true},
  };
  for (const auto& f : faelle) EXPECT_EQ(dateirechte::GleicherPfad(f.a, f.b), f.gleich) << f.a << " / " << f.b;
  // Letter case counts where the system's names do.
  EXPECT_EQ(dateirechte::GleicherPfad(t + "Prog" + t + "A", t + "prog" + t + "a"), plattform::NamenGleich("A", "a"));
}

TEST(Pfade, BereinigtUndZerlegt) {
  // An empty path stays empty, while a path whose parts cancel out becomes ".". A leading ".."
  // stays in a relative path, where nothing precedes it, but is dropped at the root.
  EXPECT_EQ(dateirechte::PfadBereinigt(""), "");
  EXPECT_EQ(dateirechte::PfadBereinigt("."), ".");
  EXPECT_EQ(dateirechte::PfadBereinigt("a/.."), ".");
  EXPECT_EQ(dateirechte::PfadBereinigt("../a/./b//"), "../a/b");
  EXPECT_EQ(dateirechte::PfadBereinigt("/../a"), "/a");
  const auto z = dateirechte::PfadZerlegt("/pd//x/../VtroConnector/");
  EXPECT_EQ(z.wurzel, "/");
  EXPECT_EQ(z.teile, (std::vector<std::string>{"pd", "VtroConnector"}));
}
