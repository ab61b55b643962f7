// The uninstall's pass against a fake world: the answers, the service's ways out, the release's
// branches, the keep rule for the folder and the summary. The real process in a terminal is
// tested in einrichten_test (after a real setup), the real folder deletion and the launcher
// script in deinstallieren_posix_test.
#include "wartung/deinstallation.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <sstream>

#include "dateirechte/dateirechte.h"
#include "deployment/betreiber.h"
#include "plattform/dienstverwaltung.h"
#include "plattform/konsole.h"
#include "plattform/woerter.h"
#include "state/state.h"

namespace vtro::wartung {
namespace {

using basis::Error;
using basis::Ergebnis;
using basis::Ok;
using basis::Status;

// Stands in for the administrator's connection. The two raw pointers lead into the Welt that
// opened it, so the remaining answers and the closed flag outlive this object, which the pass owns
// through a unique_ptr. Neither pointer has an initial value; adminVerbinden sets both before
// handing the object out.
struct FakeZugang final : RollenZugang {
  std::vector<Ergebnis<bool>>* hatKennwort;
  Status entfernen = Ok();
  Ergebnis<bool> vorhanden = true;
  bool* geschlossen;
  Ergebnis<bool> HatKennwort(const basis::Kontext&, std::string_view) override {
    // Answers are used up from the front until one is left, and that one repeats. With {true,
    // false} the first query finds a password and later ones find none. The list must never be
    // empty, because front() needs an element.
    auto r = hatKennwort->front();
    if (hatKennwort->size() > 1) hatKennwort->erase(hatKennwort->begin());
    return r;
  }
  Status KennwortEntfernen(const basis::Kontext&, std::string_view) override { return entfernen; }
  Ergebnis<bool> RolleVorhanden(const basis::Kontext&, std::string_view) override { return vorhanden; }
  void Close() override { *geschlossen = true; }
};

// A machine with a running, set-up connector; each test changes what it needs.
struct Welt {
  std::ostringstream aus;
  std::deque<Ergebnis<std::string>> antworten;
  std::deque<Ergebnis<std::string>> zustaende;  // answers of the service state, the last one repeats
  std::vector<std::string> aufrufe;
  einrichtung::Marke marke;
  // Kept apart from `marke`: writing fills this field and leaves `marke` as it was, so a later
  // load still returns the mark from before the release. Empty means that the pass wrote no mark.
  std::optional<einrichtung::Marke> geschrieben;
  // The default is a release that works: a password is there before the removal and gone at the
  // recheck.
  std::vector<Ergebnis<bool>> hatKennwort{true, false};
  Status entfernen = Ok();
  Status dienstEntfernen = Ok();
  // Zero means a state file with nothing pending, which differs from nullopt, where there is no
  // state file at all.
  Ergebnis<std::optional<std::uint64_t>> outbox = std::optional<std::uint64_t>{0};
  bool ordnerDa = true;
  bool geschlossen = false;
  std::string verbundenMit;
  Abbau a;

  Welt() {
    marke.Host = "db.example";
    // Deliberately not 5432, so a pass that fell back to the default port would show up in the
    // expected texts and in `verbundenMit`.
    marke.Port = "5433";
    marke.Erledigt = std::vector<std::string>{"schema", "haertung", "kennwort", "eigenfirma",
                                              "programm", "dienst",   "plugin",   "csr"};
    // Running at first, no longer registered at the end. The states come from this list alone: the
    // fake stop and removal do not alter it, so a test that changes how the service step ends has
    // to set fitting states too.
    zustaende = {std::string("läuft"), std::string("läuft"), std::string("nicht eingerichtet")};
    a.aufruferWartet = true;
    a.konsolePruefen = [] { return Ok(); };
    a.erhoeht = [] { return true; };
    // Must lie outside `a.ordner`, since the pass refuses to run from a program inside the folder
    // it is about to delete.
    a.eigenerPfad = []() -> Ergebnis<std::string> { return std::string("/home/u/download/vtro-connector"); };
    a.ordner = "/pd/VtroConnector";
    a.markeLaden = [this]() -> Ergebnis<einrichtung::Marke> { return marke; };
    a.markeSchreiben = [this](const einrichtung::Marke& m) {
      geschrieben = m;
      return Ok();
    };
    // Names the same server as the mark, so the pass has one agreed target and asks for neither
    // host nor port. Tests that make the two differ have to queue answers for both questions.
    a.dsn = "postgres://vtro_connector:x@db.example:5433/firma";
    a.zertifikat = []() -> Ergebnis<ZertInfo> { return ZertInfo{"Mandant-7", "0123456789abcdef"}; };
    a.dienstZustand = [this]() -> Ergebnis<std::string> {
      // The answer is copied before it is taken off the list; the last one stays, so however often
      // the pass polls, it gets a reply.
      auto z = zustaende.front();
      if (zustaende.size() > 1) zustaende.pop_front();
      return z;
    };
    a.dienstAnhalten = [this] {
      aufrufe.push_back("anhalten");
      return Ok();
    };
    a.dienstEntfernen = [this] {
      aufrufe.push_back("entfernen");
      return dienstEntfernen;
    };
    // Records the wait instead of sleeping. Tests stay fast, and a comparison of the whole call
    // list also proves that the pass did not wait.
    a.schlafen = [this](std::chrono::milliseconds) { aufrufe.push_back("schlafen"); };
    a.adminVerbinden = [this](const basis::Kontext&, const std::string& h, const std::string& p, const std::string& b,
                              const std::string& k) -> Ergebnis<std::unique_ptr<RollenZugang>> {
      verbundenMit = h + ":" + p + ":" + b + ":" + k;
      auto z = std::make_unique<FakeZugang>();
      // A pointer to the shared list, not a copy: a second connection would go on with the answers
      // where the first one stopped. `entfernen`, by contrast, is copied at the moment of
      // connecting.
      z->hatKennwort = &hatKennwort;
      z->entfernen = entfernen;
      z->geschlossen = &geschlossen;
      return std::unique_ptr<RollenZugang>(std::move(z));
    };
    a.outboxZaehlen = [this] { return outbox; };
    a.ordnerLoeschen = [this](const std::string&) {
      aufrufe.push_back("ordner löschen");
      // From here on `vorhanden` reports the folder as gone. A test that replaces this function
      // leaves `ordnerDa` true, and the folder then still exists after the attempt.
      ordnerDa = false;
      return Ok();
    };
    a.vorhanden = [this](const std::string&) { return ordnerDa; };
    a.keinGewoehnlicherOrdner = [](const std::string&) { return false; };
    a.zeileLesen = [this]() -> Ergebnis<std::string> {
      // Running out of answers plays the end of input (Ctrl+D). A test therefore breaks off at a
      // question simply by queueing nothing for it, and an unexpected extra question shows up as
      // an aborted pass.
      if (antworten.empty()) return Error(plattform::ErrEingabeZuEnde);
      auto z = antworten.front();
      antworten.pop_front();
      return z;
    };
    // A copy of the function above with the same captured this, so hidden and visible input draw
    // on one queue. The password stands among the answers at the place where it is asked.
    // Replacing `zeileLesen` later does not change this copy.
    a.verdecktLesen = a.zeileLesen;
    a.aus = &aus;
  }
  void sage(std::initializer_list<std::string> z) {
    for (const auto& s : z) antworten.emplace_back(s);
  }
  Status lauf() { return Deinstallieren(a); }
  bool zeigt(const std::string& text) const { return aus.str().find(text) != std::string::npos; }
};

// Gives an empty text on success, so comparing it with a non-empty expected text also fails when
// the pass unexpectedly succeeds.
std::string fehlerText(const Status& s) { return s ? "" : s.error().Text(); }

// Each case spoils one entry condition of an otherwise good machine and queues no answers. The
// pass has to end with that condition's own error before the first question and before it touches
// the service.
TEST(Deinstallieren, EingangspruefungenAendernNichts) {
  struct Fall {
    const char* name;
    std::function<void(Welt&)> machen;
    const char* fehlerAnfang;
  };
  const Fall faelle[] = {
      {"ohne wartenden Aufrufer", [](Welt& w) { w.a.aufruferWartet = false; },
       "deinstallieren läuft nur über Deinstallieren.cmd im entpackten\n"},
      {"ohne Konsole", [](Welt& w) { w.a.konsolePruefen = [] { return Status(Error("kein Fenster")); }; },
       "kein Fenster"},
      {"ohne Rechte", [](Welt& w) { w.a.erhoeht = [] { return false; }; },
       plattform::Woerter().DeinstallierenOhneRechte.data()},
      {"eigener Ort unbekannt",
       [](Welt& w) { w.a.eigenerPfad = []() -> Ergebnis<std::string> { return Error("weg.\nzweite Zeile."); }; },
       "der Ort dieses Programms lässt sich nicht feststellen: weg.\n    zweite Zeile.\nEs wurde nichts geändert."},
      {"das installierte Programm selbst",
       [](Welt& w) {
         // The "./" keeps this path from starting with the folder's text, so a plain prefix
         // comparison would miss it. The message still shows the path as it was given.
         w.a.eigenerPfad = []() -> Ergebnis<std::string> { return std::string("/pd/./VtroConnector/bin/vtro-connector"); };
       },
       "dieses Programm\n(/pd/./VtroConnector/bin/vtro-connector)\nliegt in dem Ordner"},
      {"Zustand nicht lesbar",
       [](Welt& w) { w.zustaende = {Ergebnis<std::string>(Error("systemctl fehlt."))}; },
       "der Zustand des Dienstes ist nicht lesbar: systemctl fehlt.\nEs wurde nichts geändert."},
  };
  for (const auto& f : faelle) {
    Welt w;
    f.machen(w);
    const Status s = w.lauf();
    // Only the beginning is compared; the rest of the longer messages is not checked here.
    EXPECT_TRUE(fehlerText(s).starts_with(f.fehlerAnfang)) << f.name << ": " << fehlerText(s);
    EXPECT_TRUE(w.aufrufe.empty()) << f.name;
    EXPECT_FALSE(w.zeigt("Connector jetzt entfernen?")) << f.name;
  }
}

// Only "ja" counts as consent, whatever its case and with surrounding blanks or a carriage return
// dropped. "j", "yes" and an empty line are a refusal.
TEST(Deinstallieren, ErsteAntwort) {
  struct Fall {
    std::optional<std::string> antwort;  // none: the input ends
    bool weiter;
  };
  const Fall faelle[] = {{" JA ", true}, {"Ja", true}, {"ja\r", true}, {"j", false}, {"yes", false}, {"", false},
                         {std::nullopt, false}};
  for (const auto& f : faelle) {
    Welt w;
    // The first "nein" declines the release. The mark of the default world records the password
    // step, so the folder is then kept without a question and the second "nein" is a reserve.
    if (f.antwort) w.sage({*f.antwort, "nein", "nein"});
    const Status s = w.lauf();
    const std::string was = f.antwort.value_or("(Strg+D)");
    if (f.weiter) {
      EXPECT_EQ(w.aufrufe.front(), "anhalten") << was;
      continue;
    }
    EXPECT_TRUE(w.aufrufe.empty()) << was;
    // A refusal is a successful result, while input that ends without an answer is an error and
    // prints no overview. Both leave the service alone.
    if (f.antwort) {
      EXPECT_TRUE(s) << was;
      // "Abgebrochen." follows the prompt on the same line because the fake console does not echo
      // the typed line or its line break into `aus`.
      EXPECT_TRUE(w.zeigt("Connector jetzt entfernen? Zum Bestätigen „ja“ eintippen: Abgebrochen. Es wurde nichts "
                          "geändert.\n"))
          << was << "\n"
          << w.aus.str();
    } else {
      EXPECT_EQ(fehlerText(s), "die Eingabe endete ohne Antwort. Es wurde nichts geändert.");
      EXPECT_FALSE(w.zeigt("Übersicht"));
    }
  }
}

TEST(Deinstallieren, GanzerDurchgangMitZweiWartendenUploads) {
  Welt w;
  w.outbox = std::optional<std::uint64_t>{2};
  // In order: start, release the server, administrator, password, delete the folder, and delete it
  // although two uploads are waiting. The sixth answer is needed only because the outbox is not
  // empty.
  w.sage({"ja", "ja", "admin", "geheim", "ja", "ja"});
  const Status s = w.lauf();
  ASSERT_TRUE(s) << s.error().Text() << "\n" << w.aus.str();
  const std::string mail(deployment::SupportEmail());
  for (const std::string& t : {
           std::string("  Dienst vtro-connector:  läuft\n"),
           std::string("  Ordner:                 /pd/VtroConnector\n"),
           std::string("  Datenbankserver:        db.example, Port 5433\n"),
           std::string("\nDienst vtro-connector\n  Angehalten.\n  Entfernt.\n"),
           std::string("  Benutzer des PostgreSQL-Administrators [postgres]: "),
           std::string("  Kennwort des PostgreSQL-Administrators (admin), es erscheint beim Tippen nicht: "),
           std::string("  Das Programm verbindet sich mit db.example, Port 5433 …\n"),
           std::string("  Freigegeben. Für diesen Datenbankserver ist jetzt kein Connector mehr\n  vermerkt.\n"),
           std::string("  Achtung: In der Zustandsdatei warten noch 2 Uploads, die die Cloud noch\n"),
           std::string("  Trotzdem löschen? Zum Bestätigen „ja“ eintippen: "),
           std::string("  Gelöscht.\n"),
           std::string("\nÜbersicht\n  Dienst:     entfernt\n  Datenbank:  freigegeben\n  Ordner:     gelöscht\n"),
           "\nBitte melden Sie die Deinstallation an " + mail +
               " und nennen Sie\ndabei Mandant und Fingerabdruck des Zertifikats:\n  Mandant:       Mandant-7\n  "
               "Fingerabdruck: 0123456789abcdef\n",
       })
    EXPECT_TRUE(w.zeigt(t)) << t << "\n---\n" << w.aus.str();
  EXPECT_EQ(w.verbundenMit, "db.example:5433:admin:geheim");
  EXPECT_TRUE(w.geschlossen);
  ASSERT_TRUE(w.geschrieben.has_value());
  // Of the eight recorded steps the release strikes "kennwort", "programm" and "dienst"; the other
  // five keep their order. Host and port stay in the mark as well.
  EXPECT_EQ(*w.geschrieben->Erledigt, (std::vector<std::string>{"schema", "haertung", "eigenfirma", "plugin", "csr"}));
  EXPECT_EQ(w.geschrieben->Host, "db.example");
  // The whole list is compared, so this also fixes the order (service before folder) and that no
  // wait took place.
  EXPECT_EQ(w.aufrufe, (std::vector<std::string>{"anhalten", "entfernen", "ordner löschen"}));
}

// A service manager that cannot be asked (the setup recorded its service step as a hint) does
// not block the release: the service counts as not registered, database and folder go on, and
// the overview says why. Any other unreadable state still stops before anything is changed.
TEST(Deinstallieren, UnerreichbarerDienstverwalterGiltAlsNichtEingerichtet) {
  Welt w;
  const Error grund("systemd meldet: Failed to connect to bus: Host is down");
  // The chained ErrVerwalterNichtErreichbar sets this case apart from the plain "systemctl fehlt."
  // error in EingangspruefungenAendernNichts, which ends the pass. As the only entry it repeats,
  // so the manager stays unreachable throughout.
  w.zustaende = {Ergebnis<std::string>(
      Error::KetteMit(plattform::ErrVerwalterNichtErreichbar, "Dienstverwalter nicht erreichbar: " + grund.Text(), grund))};
  w.sage({"ja", "ja", "admin", "geheim", "ja"});
  const Status s = w.lauf();
  ASSERT_TRUE(s) << s.error().Text() << "\n" << w.aus.str();
  for (const std::string& t : {
           std::string("  Dienst vtro-connector:  nicht feststellbar, gilt als nicht eingerichtet\n  Dienstverwalter "
                       "nicht erreichbar: systemd meldet: Failed to connect to bus: Host is down\n"),
           std::string("\nDienst vtro-connector\n  Der Dienstverwalter ist nicht erreichbar; das Programm behandelt "
                       "den Dienst\n  als nicht eingerichtet und fährt mit Datenbank und Ordner fort.\n"),
           std::string("  Freigegeben. Für diesen Datenbankserver ist jetzt kein Connector mehr\n  vermerkt.\n"),
           std::string("\nÜbersicht\n  Dienst:     nicht eingerichtet (Dienstverwalter nicht erreichbar)\n  "
                       "Datenbank:  freigegeben\n  Ordner:     gelöscht\n"),
       })
    EXPECT_TRUE(w.zeigt(t)) << t << "\n---\n" << w.aus.str();
  // Neither "anhalten" nor "entfernen" may appear: with an unreachable manager the pass does not
  // even try to change the service.
  EXPECT_EQ(w.aufrufe, (std::vector<std::string>{"ordner löschen"}));
  EXPECT_EQ(w.verbundenMit, "db.example:5433:admin:geheim");
}

// The folder step after the release: what is asked, what stays.
TEST(Deinstallieren, OrdnerNachDerFreigabe) {
  struct Fall {
    const char* name;
    std::function<void(Welt&)> machen;
    std::vector<std::string> antworten;
    std::string ordnerText;
    // A folder left in place can be either result: it is a success when the keep rule or the user
    // decides so, and a failure when the state file is in use or damaged.
    bool gelingt;
    std::string zeigt;
  };
  // The answers end exactly where the pass should stop asking. In the first case a folder question
  // would meet the end of input and the overview would say "abgebrochen" instead of "bleibt". The
  // same holds for the two state file cases, where the uploads are counted before the folder
  // question. An empty answer to the administrator question takes the default, postgres.
  const Fall faelle[] = {
      {"übersprungen, Kennwort vermerkt: bleibt ungefragt", [](Welt&) {}, {"ja", "nein"}, "bleibt", true,
       "  Darin ist vermerkt, dass dieser Rechner den Connector eingerichtet hat.\n"},
      {"übersprungen, nichts vermerkt: wird gefragt",
       [](Welt& w) { w.marke.Erledigt = std::vector<std::string>{"schema"}; }, {"ja", "nein", "ja"}, "gelöscht", true,
       "  Ordner löschen? Zum Bestätigen „ja“ eintippen: "},
      {"Vermerk unlesbar, nicht freigegeben",
       [](Welt& w) { w.a.markeLaden = []() -> Ergebnis<einrichtung::Marke> { return Error("kaputt\nentfernen"); }; },
       {"ja", "nein"}, "bleibt", true, "  Der Vermerk der Einrichtung lässt sich nicht lesen: kaputt\n    entfernen\n"},
      {"ein Upload wartet, nicht trotzdem", [](Welt& w) { w.outbox = std::optional<std::uint64_t>{1}; },
       {"ja", "ja", "", "pw", "ja", "nein"}, "bleibt", true, "wartet noch 1 Upload, den die Cloud noch\n"},
      {"Zustandsdatei gehalten",
       [](Welt& w) { w.outbox = Error::KetteMit(state::ErrDateiGehalten, "gehalten", Error("x")); },
       {"ja", "ja", "", "pw"}, "bleibt", false, "  Die Zustandsdatei wird noch von einem anderen Programm benutzt"},
      {"Zustandsdatei beschädigt",
       [](Welt& w) { w.outbox = Error("Zustandsdatei kaputt\nzweite Zeile"); }, {"ja", "ja", "", "pw"}, "bleibt", false,
       "  Grund: Zustandsdatei kaputt\n    zweite Zeile\n  Bitte schicken Sie diese Ausgabe an "},
      {"Ordner ist ein Verweis", [](Welt& w) { w.a.keinGewoehnlicherOrdner = [](const std::string&) { return true; }; },
       {"ja", "ja", "ja", "", "", "", "pw"}, "nicht gelöscht", false,
       "  Das ist kein gewöhnlicher Ordner, sondern etwa eine Verknüpfung"},
      {"Löschen bleibt stecken",
       [](Welt& w) {
         // Fails without clearing `ordnerDa`, so the folder still counts as present afterwards and
         // the overview reports a partial deletion.
         w.a.ordnerLoeschen = [](const std::string&) { return Status(Error("„x“ lässt sich nicht löschen: belegt")); };
       },
       {"ja", "ja", "", "pw", "ja"}, "nicht ganz gelöscht", false,
       "  Nicht alles ließ sich löschen: „x“ lässt sich nicht löschen: belegt\n  Meist steht noch ein Fenster"},
      {"Strg+D an der Ordnerfrage", [](Welt&) {}, {"ja", "ja", "", "pw"}, "abgebrochen", false, "Übersicht"},
  };
  for (const auto& f : faelle) {
    Welt w;
    f.machen(w);
    for (const auto& z : f.antworten) w.antworten.emplace_back(z);
    const Status s = w.lauf();
    EXPECT_EQ(bool(s), f.gelingt) << f.name << ": " << fehlerText(s) << "\n" << w.aus.str();
    // The closing line break matters: without it an expected "gelöscht" or "bleibt" would also
    // match a longer entry that begins the same way.
    EXPECT_TRUE(w.zeigt("  Ordner:     " + f.ordnerText + "\n")) << f.name << "\n" << w.aus.str();
    EXPECT_TRUE(w.zeigt(f.zeigt)) << f.name << "\n" << w.aus.str();
  }
}

// The release's branches with the target, the typed values and the server's answers.
TEST(Deinstallieren, Freigabe) {
  struct Fall {
    const char* name;
    std::function<void(Welt&)> machen;
    std::vector<std::string> antworten;
    std::string datenbank;
    std::string zeigt;
  };
  // Leaves the pass without a known target: the mark has no host, and a DSN in key=value form
  // yields none either. Host and port are then asked, which is why the port cases queue "db" and a
  // port after the two "ja".
  auto ohneZiel = [](Welt& w) {
    w.marke.Host = "";
    w.a.dsn = "host=db.example";
  };
  // The ports 0 and 65536 lie just outside the allowed range 1 to 65535, and 54a begins with
  // digits but is no number. Where mark and DSN disagree, the DSN's values are offered as defaults
  // and three empty answers accept host, port and user. Several lists end before the folder
  // question; the loop checks the database line, so the aborted folder step does not matter there.
  const Fall faelle[] = {
      {"Port 0", [&](Welt& w) { ohneZiel(w); }, {"ja", "ja", "db", "0"}, "nicht freigegeben",
       "  Der Port „0“ ist keine Zahl zwischen 1 und 65535.\n"},
      {"Port 65536", [&](Welt& w) { ohneZiel(w); }, {"ja", "ja", "db", "65536"}, "nicht freigegeben",
       "  Der Port „65536“ ist keine Zahl"},
      {"Port 54a", [&](Welt& w) { ohneZiel(w); }, {"ja", "ja", "db", "54a"}, "nicht freigegeben",
       "  Der Port „54a“ ist keine Zahl"},
      {"Vermerk und DSN zeigen auf verschiedene Server",
       [](Welt& w) { w.a.dsn = "postgres://u@anders.example:6000/x"; }, {"ja", "ja", "", "", "", "pw"}, "freigegeben",
       "  Datenbankserver [anders.example]:   Port [6000]: "},
      {"localhost und 127.0.0.1 sind derselbe",
       [](Welt& w) {
         w.marke.Host = "localhost";
         w.marke.Port = "";
         w.a.dsn = "postgres://u@127.0.0.1:5432/x";
       },
       {"ja", "ja", "", "pw"}, "freigegeben", "  Datenbankserver:        localhost, Port 5432\n"},
      {"Gegenprobe findet weiter ein Kennwort", [](Welt& w) { w.hatKennwort = {true, true}; },
       {"ja", "ja", "", "pw"}, "nicht freigegeben", "  Die Gegenprobe zeigt: Für den Datenbankserver ist weiter"},
      {"Gegenprobe unlesbar",
       [](Welt& w) { w.hatKennwort = {true, Ergebnis<bool>(Error("Verbindung weg"))}; }, {"ja", "ja", "", "pw"},
       "freigegeben, nicht nachgeprüft", "  Freigegeben, aber die Gegenprobe ließ sich nicht lesen: Verbindung weg\n"},
      {"schon frei", [](Welt& w) { w.hatKennwort = {false}; }, {"ja", "ja", "", "pw", "ja"}, "schon frei",
       "  Die Datenbank war schon frei"},
      {"kein Beleg für diesen Rechner, nicht sicher",
       [](Welt& w) {
         // With no registered service and no recorded steps, nothing shows that this machine set
         // the connector up. The pass then asks once more before releasing; the third answer
         // declines that, the fourth the folder.
         w.zustaende = {std::string("nicht eingerichtet")};
         w.marke.Erledigt.reset();
       },
       {"ja", "ja", "nein", "nein"}, "übersprungen", "  Sind Sie sicher, dass auf keinem anderen Rechner mehr"},
      {"Strg+D am Kennwort", [](Welt&) {}, {"ja", "ja", ""}, "abgebrochen",
       "  Kennwort des PostgreSQL-Administrators (postgres), es erscheint beim Tippen nicht: \n"},
  };
  for (const auto& f : faelle) {
    Welt w;
    f.machen(w);
    for (const auto& z : f.antworten) w.antworten.emplace_back(z);
    const Status s = w.lauf();
    EXPECT_TRUE(w.zeigt("  Datenbank:  " + f.datenbank + "\n")) << f.name << "\n" << w.aus.str();
    EXPECT_TRUE(w.zeigt(f.zeigt)) << f.name << "\n" << w.aus.str();
    // The mark loses its steps exactly when the server counts as released.
    EXPECT_EQ(w.geschrieben.has_value(), f.datenbank.starts_with("freigegeben") || f.datenbank == "schon frei")
        << f.name;
    // Here the service is already removed when the input ends, so the error points to another
    // start for the rest instead of saying that nothing was changed.
    if (f.datenbank == "abgebrochen") {
      EXPECT_EQ(fehlerText(s),
                "die Eingabe endete ohne Antwort. Für das, was noch fehlt, starten\nSie Deinstallieren.cmd noch einmal.");
    }
  }
}

// Three ways in which the service step fails. Each one has to stop the pass there, since database
// and folder must not be touched while the service may still exist.
TEST(Deinstallieren, DienstWegeHinaus) {
  struct Fall {
    const char* name;
    std::function<void(Welt&)> machen;
    std::string dienst;
    std::string zeigt;
  };
  const Fall faelle[] = {
      {"von Windows zum Entfernen vorgemerkt",
       [](Welt& w) {
         // The chained ErrDienstVorgemerkt selects the outcome; the state still reads "angehalten"
         // afterwards because a service marked for deletion stays listed for a while.
         w.dienstEntfernen = Error::KetteMit(plattform::ErrDienstVorgemerkt, "Dienst nicht entfernbar", Error("1072"));
         w.zustaende = {std::string("läuft"), std::string("läuft"), std::string("angehalten")};
       },
       "zum Entfernen vorgemerkt", "  Windows hat den Dienst zum Entfernen vorgemerkt."},
      {"lässt sich nicht anhalten",
       [](Welt& w) {
         w.a.dienstAnhalten = [] { return Status(Error("hängt\nfest")); };
         w.zustaende = {std::string("läuft")};
       }, "nicht angehalten",
       "  Der Dienst lässt sich nicht anhalten: hängt\n    fest\n"},
      {"bleibt eingetragen", [](Welt& w) { w.zustaende = {std::string("angehalten")}; }, "noch eingetragen",
       "  Der Dienst ist danach noch eingetragen (Zustand: angehalten).\n"},
  };
  for (const auto& f : faelle) {
    Welt w;
    f.machen(w);
    // One answer is enough: a further question would find the input at its end and change the
    // expected error.
    w.sage({"ja"});
    const Status s = w.lauf();
    EXPECT_EQ(fehlerText(s), "nicht alles erledigt, siehe Übersicht") << f.name;
    // The three overview lines are matched as one block, so database and folder must both read
    // "nicht bearbeitet" directly below the service's outcome.
    EXPECT_TRUE(w.zeigt("  Dienst:     " + f.dienst + "\n  Datenbank:  nicht bearbeitet\n  Ordner:     nicht "
                        "bearbeitet\n"))
        << f.name << "\n"
        << w.aus.str();
    EXPECT_TRUE(w.zeigt(f.zeigt)) << f.name << "\n" << w.aus.str();
    EXPECT_FALSE(w.zeigt("Datenbank freigeben")) << f.name;
  }
}

TEST(Deinstallieren, PfadeUndZiele) {
  // The folder test works on cleaned paths and whole path components: the folder lies in itself,
  // "a/.." and double slashes fall away, and VtroConnectorAlt is not inside VtroConnector although
  // the text begins the same. An empty path on either side gives false.
  EXPECT_TRUE(dateirechte::LiegtIm("/pd/VtroConnector/bin/x", "/pd/VtroConnector"));
  EXPECT_TRUE(dateirechte::LiegtIm("/pd/VtroConnector", "/pd/VtroConnector/"));
  EXPECT_TRUE(dateirechte::LiegtIm("/pd/a/../VtroConnector/x", "/pd//VtroConnector"));
  EXPECT_FALSE(dateirechte::LiegtIm("/pd/VtroConnectorAlt/x", "/pd/VtroConnector"));
  EXPECT_FALSE(dateirechte::LiegtIm("", "/pd"));
  EXPECT_FALSE(dateirechte::LiegtIm("/pd/x", ""));

  EXPECT_TRUE(gleichesZiel("localhost", "", "127.0.0.1", "5432"));
  // Surrounding blanks and the brackets of an IPv6 address do not count, and both sides end up as
  // loopback with port 5432.
  EXPECT_TRUE(gleichesZiel(" ::1 ", " 5432", "[::1]", ""));
  EXPECT_TRUE(gleichesZiel("DB.example", "5433", "db.example", "5433"));
  EXPECT_FALSE(gleichesZiel("db.example", "5433", "db.example", "5432"));
  // Two empty ports are equal, so only the host names can make the difference here.
  EXPECT_FALSE(gleichesZiel("db1", "", "db2", ""));

  EXPECT_EQ(eingerueckt(Error("a\nb\nc")), "a\n    b\n    c");
  // The trailing line break and blank go first, then the one full stop they uncovered. The stop
  // after "erste" stays because it is not at the end of the text.
  EXPECT_EQ(ohnePunkt(Error("erste.\nzweite. \n")), "erste.\n    zweite");
}

}  // namespace
}  // namespace vtro::wartung
