// The protected write under a failure at every single file operation: a fault-free run lists
// the operations, then each one is made to fail in a fresh folder. Afterwards the target holds
// the old file whole or the new file whole, no temporary file is left, and whatever is there
// carries the access rule.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dateirechte/dateirechte.h"
#include "plattform/datei.h"
#include "plattform/stoerung.h"
#include "testhilfe/dateien.h"

namespace vtro::dateirechte {
namespace {

namespace fs = std::filesystem;

using ::vtro::testhilfe::Lies;

const std::string Alt = "alter Inhalt, ganz\n";
const std::string Neu = "neuer Inhalt, deutlich länger als der alte, ganz\n";
const Schreibart Art{".vtro-test-", 0600};

using Vorgaenge = std::vector<std::pair<std::string, std::string>>;

class Schutzschreiben : public ::testing::Test {
 protected:
  void TearDown() override { plattform::StoerungSetzen({}); }

  // A fresh folder with the rule; `alt`: the target already holds the old file.
  std::string Ordner(bool alt) {
    const std::string o = basis_ + "/lauf" + std::to_string(laeufe_++);
    EXPECT_TRUE(AnlegenUndAbsichern(o, 0700));
    if (alt) {
      EXPECT_TRUE(GeschuetztSchreiben(o + "/ziel", Alt, Art));
    }
    return o;
  }

  // Runs `schreiben` with the n-th file operation failing (EIO); n < 0: none fails. The
  // operations as they were asked, with their paths.
  template <class F>
  Vorgaenge Lauf(int n, F schreiben, bool& ok, std::string* fehler = nullptr) {
    Vorgaenge v;
    int i = 0;
    plattform::StoerungSetzen([&](std::string_view vorgang, const std::string& pfad) {
      v.emplace_back(vorgang, pfad);
      return i++ == n ? EIO : 0;
    });
    auto s = schreiben();
    plattform::StoerungSetzen({});
    ok = static_cast<bool>(s);
    if (!s && fehler != nullptr) *fehler = s.error().Text();
    if (!s) {
      EXPECT_NE(s.error().template Als<SchreibFehler>(), nullptr) << s.error().Text();
    }
    return v;
  }

  static std::set<std::string> Namen(const std::string& ordner) {
    std::set<std::string> n;
    for (const auto& e : fs::directory_iterator(ordner)) n.insert(e.path().filename().string());
    return n;
  }

  // Every entry of the folder carries the rule (mode bits and ACL walked by Pruefen).
  static void NurFuerDenEigentuemer(const std::string& ordner) {
    for (const auto& e : fs::directory_iterator(ordner)) {
      const std::string p = e.path().string();
      auto s = Pruefen(p);
      EXPECT_TRUE(s) << s.error().Text();
    }
  }

  testhilfe::PrivaterOrdner ordner_{"vtro-schutz."};
  const std::string basis_ = ordner_.str();
  int laeufe_ = 0;
};

TEST_F(Schutzschreiben, JederSchrittKannScheiternOhneHalbeDateiOderRest) {
  for (bool alt : {true, false}) {
    SCOPED_TRACE(alt ? "Ziel vorhanden" : "Ziel neu");
    bool ok = false;
    std::string o = Ordner(alt);
    const Vorgaenge alle = Lauf(-1, [&] { return GeschuetztSchreiben(o + "/ziel", Neu, Art); }, ok);
    ASSERT_TRUE(ok);
    // Created, rule set, written, flushed, closed, moved, folder made durable — every step asked.
    std::set<std::string> arten;
    for (const auto& [vorgang, pfad] : alle) arten.insert(vorgang);
    for (const char* noetig : {"anlegen", "rechte", "öffnen", "schreiben", "sync", "schliessen", "ersetzen", "ordner sichern"})
      EXPECT_TRUE(arten.count(noetig)) << noetig;

    for (int n = 0; n < static_cast<int>(alle.size()); ++n) {
      SCOPED_TRACE("Störung bei " + alle[n].first + " " + alle[n].second);
      o = Ordner(alt);
      std::string fehler;
      Lauf(n, [&] { return GeschuetztSchreiben(o + "/ziel", Neu, Art); }, ok, &fehler);
      if (alt || fs::exists(o + "/ziel")) {
        EXPECT_EQ(Namen(o), std::set<std::string>{"ziel"});
        const std::string jetzt = Lies(o + "/ziel");
        EXPECT_TRUE(jetzt == Alt || jetzt == Neu) << jetzt;
        // Success is claimed only with the new file in place.
        if (ok) {
          EXPECT_EQ(jetzt, Neu);
        }
      } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(Namen(o), std::set<std::string>{});
      }
      // A failure leaves the old file (or none).
      if (!ok) {
        EXPECT_EQ(Lies(o + "/ziel"), alt ? Alt : "") << fehler;
      }
      // A failed flush of the folder or removal of a leftover is no failure; every step that
      // makes the new content or its name is.
      const std::string& vorgang = alle[n].first;
      if (vorgang == "ordner sichern" || vorgang == "löschen") {
        EXPECT_TRUE(ok) << fehler;
      }
      if (vorgang == "anlegen" || vorgang == "rechte" || vorgang == "öffnen" || vorgang == "schreiben" ||
          vorgang == "sync" || vorgang == "ersetzen") {
        EXPECT_FALSE(ok);
      }
      NurFuerDenEigentuemer(o);
    }
  }
}

TEST_F(Schutzschreiben, VorbereitenLiestZurueckUndLaesstBeiFehlernNichtsLiegen) {
  bool ok = false;
  std::string o = Ordner(true);
  Vorgaenge alle = Lauf(-1, [&]() -> basis::Status {
    auto t = GeschuetztVorbereiten(o, Neu, {".vtro-test-", 0700});
    if (!t) return t.error();
    EXPECT_EQ(Lies(*t), Neu);
    EXPECT_EQ(fs::status(*t).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    return basis::Ok();
  }, ok);
  ASSERT_TRUE(ok);
  // The read-back is an operation of its own.
  EXPECT_EQ(std::count_if(alle.begin(), alle.end(), [](const auto& v) { return v.first == "öffnen"; }), 2);
  for (int n = 0; n < static_cast<int>(alle.size()); ++n) {
    SCOPED_TRACE("Störung bei " + alle[n].first + " " + alle[n].second);
    o = Ordner(true);
    std::string fehler;
    Lauf(n, [&]() -> basis::Status {
      auto t = GeschuetztVorbereiten(o, Neu, {".vtro-test-", 0700});
      if (!t) return t.error();
      // A close that fails where nothing is lost (the empty handle, the read-back) is no failure:
      // the temporary file then holds the new content whole, with the rule.
      EXPECT_EQ(Lies(*t), Neu);
      EXPECT_TRUE(Pruefen(*t));
      fs::remove(*t);
      return basis::Ok();
    }, ok, &fehler);
    if (!ok) {
      EXPECT_NE(alle[n].first, "ordner sichern");
    }
    EXPECT_EQ(Namen(o), std::set<std::string>{"ziel"}) << fehler;
    EXPECT_EQ(Lies(o + "/ziel"), Alt);
  }
}

TEST_F(Schutzschreiben, AbweichenderInhaltBeimZuruecklesen) {
  const std::string o = Ordner(false);
  std::string temp;
  plattform::StoerungSetzen([&](std::string_view vorgang, const std::string& pfad) {
    if (vorgang == "rechte") temp = pfad;
    if (vorgang == "schliessen" && !temp.empty()) std::ofstream(temp, std::ios::binary | std::ios::trunc) << "anders";
    return 0;
  });
  auto t = GeschuetztVorbereiten(o, Neu, Art);
  plattform::StoerungSetzen({});
  ASSERT_FALSE(t);
  ASSERT_NE(t.error().Als<SchreibFehler>(), nullptr);
  EXPECT_EQ(t.error().Als<SchreibFehler>()->schritt, Schreibschritt::Abweichung);
  EXPECT_EQ(Namen(o), std::set<std::string>{});
}

TEST_F(Schutzschreiben, ResteUndVerweiseWerdenNieVerfolgt) {
  const std::string o = Ordner(false);
  const std::string fremd = basis_ + "/fremd";
  std::ofstream(fremd) << "fremd";
  ::chmod(fremd.c_str(), 0644);
  // A leftover of a killed writer, a link under a leftover's name and a link at the target.
  std::ofstream(o + "/.vtro-test-a1B2c3") << "halb";
  ASSERT_EQ(::symlink(fremd.c_str(), (o + "/.vtro-test-X9y8Z7").c_str()), 0);
  ASSERT_EQ(::symlink(fremd.c_str(), (o + "/ziel").c_str()), 0);
  ASSERT_TRUE(GeschuetztSchreiben(o + "/ziel", Neu, Art));
  EXPECT_EQ(Namen(o), std::set<std::string>{"ziel"});
  EXPECT_EQ(Lies(o + "/ziel"), Neu);
  EXPECT_FALSE(fs::is_symlink(o + "/ziel"));
  EXPECT_EQ(Lies(fremd), "fremd");
  EXPECT_EQ(fs::status(fremd).permissions() & fs::perms::mask, fs::perms(0644));
  NurFuerDenEigentuemer(o);
}

TEST_F(Schutzschreiben, FehlertexteNennenSchrittUndPfad) {
  const std::string o = Ordner(true);
  // A folder at the target: the move fails and names the target.
  fs::remove(o + "/ziel");
  fs::create_directory(o + "/ziel");
  auto s = GeschuetztSchreiben(o + "/ziel", Neu, Art);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Als<SchreibFehler>()->schritt, Schreibschritt::Ersetzen);
  EXPECT_TRUE(SchreibFehlerText(s.error()).Text().starts_with("Umbenennen nach " + o + "/ziel fehlgeschlagen: "))
      << SchreibFehlerText(s.error()).Text();
  EXPECT_EQ(SchreibFehlerUmhuellen(s.error(), "A: ", "B: ").Text(), "A: " + s.error().Text());
  EXPECT_EQ(Namen(o), std::set<std::string>{"ziel"});

  // The rule cannot be set: one prefix, the rule's own text not repeated.
  plattform::StoerungSetzen([](std::string_view vorgang, const std::string&) { return vorgang == "rechte" ? EACCES : 0; });
  s = GeschuetztSchreiben(o + "/anderes", Neu, Art);
  plattform::StoerungSetzen({});
  ASSERT_FALSE(s);
  const std::string text = SchreibFehlerText(s.error()).Text();
  EXPECT_TRUE(text.starts_with("Rechte auf " + o + "/.vtro-test-")) << text;
  EXPECT_EQ(text.find("nicht setzbar"), text.rfind("nicht setzbar")) << text;
  EXPECT_EQ(SchreibFehlerUmhuellen(s.error(), "A: ", "B: ").Text(), "B: " + s.error().Text());
}

}  // namespace
}  // namespace vtro::dateirechte
