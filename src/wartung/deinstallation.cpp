// The uninstall's pass (entry checks, situation, confirmation, service, database release,
// setup mark, folder, summary) with its texts, and the real operations of its record.
#include "wartung/deinstallation.h"

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <ostream>

#include "basis/dsn.h"
#include "basis/text.h"
#include "dateirechte/dateirechte.h"
#include "db/einrichter.h"
#include "deployment/betreiber.h"
#include "einrichtung/vorhaben.h"
#include "plattform/datei.h"
#include "plattform/dienstverwaltung.h"
#include "plattform/konsole.h"
#include "plattform/ordner.h"
#include "plattform/woerter.h"
#include "state/state.h"
#include "zertifikat/zertifikat.h"

namespace vtro::wartung {

using basis::Error;
using basis::Ergebnis;
using basis::Ok;
using basis::Status;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kDienst = plattform::DienstName;
// The release takes away this role's password and leaves the role itself. A role without a
// password counts as free.
constexpr std::string_view kRolle = "vtro_connector";
constexpr std::string_view kMarke = "einrichtung.json";

// Sentinels are recognised with Ist(), so the pass can tell these causes apart whatever their
// text. The statement about the database holds because the password is read before the connection
// is made.
const basis::Sentinel ErrStrgC{"mit Strg+C abgebrochen. An der Datenbank wurde nichts geändert."};
const basis::Sentinel ErrNichtVerdeckbar{"nicht verdeckbar"};
const basis::Sentinel ErrKeinOrdnerFehler{"kein gewöhnlicher Ordner"};
const basis::Sentinel ErrWechselFehler{"Wechsel aus dem Ordner"};

std::string trim(std::string_view s) { return std::string(basis::TrimSpace(s)); }

std::string support() { return std::string(deployment::SupportEmail()); }

// dienstAbbauen compares the text of a failed removal with this one, so the wording is part of the
// logic. Changed only here, a service that is already gone would be reported as still registered.
Error nichtEingerichtetFehler() { return Error(fmt::format("der Dienst {} ist nicht eingerichtet", kDienst)); }

// Carries both the sentinel and the cause. eingabeFehler finds the sentinel and returns the error
// unchanged, as its text is already complete.
Error nichtVerdeckbar(const Error& grund) {
  return Error::KetteMit(ErrNichtVerdeckbar,
                         fmt::format("das Kennwort des PostgreSQL-Administrators lässt sich hier nicht\nverdeckt "
                                     "eingeben ({}).\nAn der Datenbank wurde nichts geändert.",
                                     ohnePunkt(grund)),
                         grund);
}

// The sentinel lets ordnerRaeumen explain the link and report "nicht gelöscht" instead of a
// partial deletion.
Error keinOrdnerFehler(const std::string& pfad, const Error& ursache) {
  return Error::KetteMit(ErrKeinOrdnerFehler, fmt::format("kein gewöhnlicher Ordner („{}“), nichts gelöscht", pfad),
                         ursache);
}

// The change of directory comes before the deletion, so ordnerRaeumen can conclude from this
// sentinel that nothing has been deleted yet.
Error wechselFehler(const Error& grund) {
  return Error::KetteMit(ErrWechselFehler, "der Wechsel aus dem Ordner ist nicht gelungen: " + grund.Text(), grund);
}

// The rule of setup's connection string: a number from 1 to 65535, blanks around it ignored.
bool portGueltig(std::string_view port) { return static_cast<bool>(einrichtung::portPruefen(port)); }

struct Paar {
  std::string host, port;
  // The host alone decides: a pair without a host counts as unknown, whatever its port holds.
  bool leer() const { return host.empty(); }
};

// Host and port of a URL-form connection string ("postgres://user@host:port/db"); nothing for
// the key=value form or a URL without host.
std::optional<Paar> dsnZiel(std::string_view dsn) {
  // Each step that fails gives nothing, not an error, since the target is only a help and can be
  // asked for later. The port's range is not judged here; ziel() does that.
  const auto url = basis::DsnUrlLesen(dsn);
  if (!url) return std::nullopt;
  const auto hp = basis::HostUndPortLesen(url->hostteil);
  if (!hp) return std::nullopt;
  for (char c : hp->port)
    if (c < '0' || c > '9') return std::nullopt;  // not a URL port at all
  if (hp->host.empty()) return std::nullopt;
  // A URL without a port means PostgreSQL's standard port, so host "db" alone becomes db and 5432.
  return Paar{hp->host, hp->port.empty() ? "5432" : hp->port};
}

// Makes a key for comparing hosts, not an address for connecting. Empty and the usual loopback
// spellings fall together as "localhost". Names are not resolved, so a host name and its own IP
// address count as different.
std::string hostForm(std::string_view h) {
  std::string k = basis::Klein(basis::TrimSpace(h));
  if (k.empty() || k == "localhost" || k == "127.0.0.1" || k == "::1" || k == "[::1]") return "localhost";
  return k;
}

// Tells eingabeFehler at which stage the input broke off, and so which row of the overview becomes
// "abgebrochen" and which text fits.
enum class Frageform { Erste, Datenbank, Ordner };

// Collects the results for the final overview, and its flags also steer the later steps. An empty
// `dienst` is shown as "nicht bearbeitet".
struct Uebersicht {
  std::string dienst;
  std::string datenbank = "nicht bearbeitet";
  std::string ordner = "nicht bearbeitet";
  bool dienstWeg = false;
  // Opens the way to striking the setup mark and, when that mark is unreadable or records the
  // password step, to deleting the folder.
  bool freigegeben = false;
  // Turns the end of the pass into an error, even though the single steps return Ok.
  bool problem = false;
  // Becomes a problem only if the folder stays, because deleting it removes the mark as well.
  bool markeNichtAngepasst = false;
};

class Lauf {
 public:
  // Keeps references, so the Abbau and its stream must outlive the pass. `aus` must not be null.
  explicit Lauf(Abbau& a) : a_(a), o_(*a.aus) {}

  // Runs the stages in a fixed order: service, database, mark, folder. Nothing is changed before
  // the first "ja". The folder comes last because its deletion depends on the result of the
  // release and would take the setup mark with it.
  Status ausfuehren() {
    if (Status s = vorpruefen(); !s) return s;
    if (Status s = lageErmitteln(); !s) return s;
    lageZeigen();

    auto ja = fragen("Connector jetzt entfernen?");
    if (!ja) return eingabeFehler(ja.error(), Frageform::Erste);
    if (!*ja) {
      o_ << "Abgebrochen. Es wurde nichts geändert.\n";
      return Ok();
    }
    // Asked again because the service may have changed while the question was waiting. The state
    // found at the start stays in zustandStart_ for the later texts.
    auto zustand = dienstZustand();
    if (!zustand) return zustandsFehler(zustand.error());

    // While the service may still exist, database and folder are left alone and the pass goes
    // straight to the overview.
    if (!dienstAbbauen(*zustand)) return abschliessen();

    // Only failed input arrives here as an error. A failed release is noted in the overview, and
    // the pass goes on to the folder.
    if (Status s = rolleFreigeben(); !s) return eingabeFehler(s.error(), Frageform::Datenbank);
    // Must come after the release, whose result it needs, and before the folder question, which
    // refers to its outcome.
    vermerkStreichen();
    if (Status s = ordnerRaeumen(); !s) return eingabeFehler(s.error(), Frageform::Ordner);
    return abschliessen();
  }

 private:
  // ---------------------------------------------------------------- entry and situation

  Status vorpruefen() {
    // These checks run before anything is read or changed, so their texts can say that nothing was
    // changed.
    if (!a_.aufruferWartet)
      return Error(
          "deinstallieren läuft nur über Deinstallieren.cmd im entpackten\nOrdner des aktuellen Connector-Downloads. "
          "Starten Sie das Programm direkt\naus einer PowerShell oder Eingabeaufforderung, wartet diese nicht "
          "darauf,\nund Ihre Eingaben, auch Kennwörter, könnten bei ihr landen. Bitte starten\nSie Deinstallieren.cmd "
          "mit einem Doppelklick. Es wurde nichts geändert.");
    if (Status s = a_.konsolePruefen(); !s) return s;
    if (!a_.erhoeht())
      return Error(std::string(plattform::Woerter().DeinstallierenOhneRechte));
    auto eigen = a_.eigenerPfad();
    if (!eigen)
      return Error::Kette(fmt::format("der Ort dieses Programms lässt sich nicht feststellen: {}.\nEs wurde nichts "
                                      "geändert.",
                                      ohnePunkt(eigen.error())),
                          eigen.error());
    // Running from inside the folder would mean deleting the program while it runs. The path and
    // the folder are compared here before a question is asked.
    if (dateirechte::LiegtIm(*eigen, a_.ordner))
      return Error(fmt::format(
          "dieses Programm\n({})\nliegt in dem Ordner, den deinstallieren entfernt. Bitte starten Sie\n"
          "Deinstallieren.cmd im entpackten Ordner des aktuellen Connector-Downloads,\nnicht diese Datei. Es wurde "
          "nichts geändert.",
          *eigen));
    return Ok();
  }

  Error zustandsFehler(const Error& e) {
    return Error::Kette(
        fmt::format("der Zustand des Dienstes ist nicht lesbar: {}.\nEs wurde nichts geändert.", ohnePunkt(e)), e);
  }

  // The service's state; a service manager that cannot be asked at all counts as "nicht
  // eingerichtet" (remembered for the texts), so that database and folder can still be
  // released on a machine whose setup could never register its service.
  Ergebnis<std::string> dienstZustand() {
    auto z = a_.dienstZustand();
    // A success and other kinds of error pass through unchanged; only the unreachable manager is
    // turned into a state.
    if (z || !z.error().Ist(plattform::ErrVerwalterNichtErreichbar)) return z;
    verwalterFehlt_ = z.error();
    return std::string("nicht eingerichtet");
  }

  Status lageErmitteln() {
    // A link in place of the folder is recognised first, so neither mark nor certificate is read
    // through it. ziel() is skipped too, so the database server will be asked for.
    if (!a_.ordner.empty() && a_.keinGewoehnlicherOrdner(a_.ordner)) {
      keinOrdner_ = true;
    } else {
      auto m = a_.markeLaden();
      if (m)
        marke_ = *m;
      else
        markeFehler_ = m.error();
      ziel();
      // A certificate that cannot be read is passed over; zert_ stays empty and the final request
      // uses its general wording.
      if (auto z = a_.zertifikat()) zert_ = *z;
    }
    auto zustand = dienstZustand();
    if (!zustand) return zustandsFehler(zustand.error());
    zustandStart_ = *zustand;
    ordnerDa_ = !a_.ordner.empty() && !keinOrdner_ && a_.vorhanden(a_.ordner);
    return Ok();
  }

  // Works out the database server from the setup mark and the connection string. If both name the
  // same target or only one exists, it becomes the known target, with the mark preferred. If they
  // disagree, neither is relied on.
  void ziel() {
    std::optional<Paar> markZiel;
    if (marke_ && !trim(marke_->Host).empty())
      markZiel = Paar{trim(marke_->Host), trim(marke_->Port).empty() ? "5432" : trim(marke_->Port)};
    const std::optional<Paar> dsn = dsnZiel(a_.dsn);
    // With db1 in the mark and db2 in the connection string, bekannt_ stays empty and the user is
    // asked with db2 as the suggestion. Releasing the wrong server would lock out its connector.
    if (markZiel && dsn && !gleichesZiel(markZiel->host, markZiel->port, dsn->host, dsn->port)) {
      if (portGueltig(dsn->port)) vorschlag_ = *dsn;
      return;
    }
    const std::optional<Paar>& t = markZiel ? markZiel : dsn;
    // A target with an unusable port counts as unknown, so bekannt_ holds only valid ports.
    if (t && portGueltig(t->port)) bekannt_ = *t;
  }

  // The recorded password step is what shows that this computer set up the connector.
  bool markeMitKennwort() const { return marke_ && marke_->Hat(einrichtung::SchrittKennwort); }
  // Asks for evidence of a connector on this computer: a registered service at the start or the
  // recorded password step. Without it the release needs a second confirmation.
  bool belegt() const { return zustandStart_ != "nicht eingerichtet" || markeMitKennwort(); }

  // Pads the label to 24 characters after two blanks, so the values of short labels such as
  // "Ordner:" begin in the same column.
  void zeile(std::string_view label, std::string_view wert) { o_ << fmt::format("  {:<24}{}\n", label, wert); }

  void lageZeigen() {
    o_ << "Connector deinstallieren\n\nStand auf diesem Rechner:\n";
    zeile(fmt::format("Dienst {}:", kDienst),
          verwalterFehlt_ ? "nicht feststellbar, gilt als nicht eingerichtet" : zustandStart_);
    if (verwalterFehlt_) o_ << "  " << eingerueckt(*verwalterFehlt_) << "\n";
    if (a_.ordner.empty())
      zeile("Ordner:", "nicht feststellbar");
    else if (keinOrdner_)
      zeile("Ordner:", fmt::format("{} (kein gewöhnlicher Ordner, wird nicht angefasst)", a_.ordner));
    else if (ordnerDa_)
      zeile("Ordner:", a_.ordner);
    else
      zeile("Ordner:", fmt::format("{} (nicht vorhanden)", a_.ordner));
    // An unknown server is no error here; rolleFreigeben asks for it.
    zeile("Datenbankserver:", bekannt_.leer() ? "unbekannt, das Programm fragt bei der Freigabe danach"
                                              : fmt::format("{}, Port {}", bekannt_.host, bekannt_.port));
    if (markeFehler_)
      o_ << fmt::format(
          "  Der Vermerk der Einrichtung lässt sich nicht lesen: {}\n  Den Ordner löscht das Programm deshalb nur, "
          "wenn in diesem Lauf feststeht,\n  dass die Datenbank frei ist.\n",
          eingerueckt(*markeFehler_));
    o_ << "\n";
    // The announcement has to match what "ja" will do: with no service registered it speaks only
    // of database and folder.
    if (zustandStart_ == "nicht eingerichtet")
      o_ << "Ein Dienst vtro-connector ist auf diesem Rechner nicht eingerichtet. Mit\n„ja“ fragt das Programm, ob es "
            "die Datenbank für eine neue Einrichtung\nfreigeben soll. Nur wenn die Datenbank danach frei ist oder im "
            "Ordner nicht\nvermerkt ist, dass dieser Rechner den Connector eingerichtet hat, fragt es,\nob es den "
            "Ordner löschen soll. Was der Connector in die Datenbank\ngeschrieben hat (Schema vtro_ext), bleibt dort. "
            "In der Cloud ändert das\nProgramm nichts.\n";
    else
      o_ << "Mit „ja“ hält das Programm den Dienst an und entfernt ihn. Danach fragt es,\nob es die Datenbank für eine "
            "neue Einrichtung freigeben soll. Nur wenn die\nDatenbank danach frei ist oder im Ordner nicht vermerkt "
            "ist, dass dieser\nRechner den Connector eingerichtet hat, fragt es, ob es den Ordner löschen\nsoll. Was "
            "der Connector in die Datenbank geschrieben hat (Schema vtro_ext),\nbleibt dort. In der Cloud ändert das "
            "Programm nichts.\n";
    o_ << "\nWollen Sie Web-Bestätigungen ganz beenden? Dann drücken Sie bei der Frage\nunten nur Enter und melden "
          "sich zuerst bei "
       << support()
       << ". Bis wir\ndie Links schließen, können Ihre Tauschpartner weiter Einladungen und\nErinnerungen bekommen und "
          "antworten. Antworten, die nach dem Entfernen\neingehen, kann der Connector nicht mehr abholen. Wir sagen "
          "Ihnen deshalb,\nwann Sie ihn entfernen können. Wollen Sie den Connector nur neu einrichten,\nhier oder auf "
          "einem anderen Rechner, können Sie fortfahren.\n\n";
  }

  // ---------------------------------------------------------------- prompts

  Ergebnis<bool> fragen(std::string_view frage) {
    // Only "ja" confirms, in upper or lower case and with blanks around it. Enter or another word
    // means no. The end of the input is returned as an error and not taken for a no.
    o_ << frage << " Zum Bestätigen „ja“ eintippen: ";
    // The prompt has no line break, so without the flush it could still sit in the buffer while
    // the program waits.
    o_.flush();
    auto z = a_.zeileLesen();
    if (!z) {
      // Ends the open prompt line, so the following text does not run on behind it.
      o_ << "\n";
      return z.error();
    }
    return basis::Klein(basis::TrimSpace(*z)) == "ja";
  }

  // Shows the suggestion in brackets and takes it on an empty or blank line: "Port [5432]: " plus
  // Enter gives 5432. The answer is trimmed but not checked.
  Ergebnis<std::string> erfragen(std::string_view frage, std::string_view vorschlag) {
    o_ << fmt::format("{} [{}]: ", frage, vorschlag);
    o_.flush();
    auto z = a_.zeileLesen();
    if (!z) {
      o_ << "\n";
      return z.error();
    }
    const std::string t = trim(*z);
    return t.empty() ? std::string(vorschlag) : t;
  }

  // ---------------------------------------------------------------- service

  const std::string_view kStandardHinweis = plattform::Woerter().DienstNochmalHinweis;

  // Shared by the different ways of finding that the service is gone, so text and flags stay the
  // same.
  void entfernt() {
    o_ << "  Entfernt.\n";
    u_.dienst = "entfernt";
    u_.dienstWeg = true;
  }

  // Returns false so that dienstAbbauen can return it directly: a service merely marked for
  // removal is not gone, and database and folder must wait for the next run.
  bool dienstVorgemerkt() {
    o_ << "  Windows hat den Dienst zum Entfernen vorgemerkt. Er verschwindet erst,\n  wenn kein Programm ihn mehr "
          "geöffnet hat; meist ist das das Fenster\n  „Dienste“.\n"
       << kStandardHinweis;
    u_.dienst = "zum Entfernen vorgemerkt";
    u_.problem = true;
    return false;
  }

  // True when the pass goes on to the database and the folder.
  bool dienstAbbauen(const std::string& zustand) {
    o_ << "\nDienst " << kDienst << "\n";
    // The state alone cannot tell a missing service from an unreachable manager, so the remembered
    // error decides which text appears. Both go on to the database.
    if (zustand == "nicht eingerichtet" && verwalterFehlt_) {
      o_ << "  Der Dienstverwalter ist nicht erreichbar; das Programm behandelt den Dienst\n  als nicht eingerichtet "
            "und fährt mit Datenbank und Ordner fort.\n";
      u_.dienst = "nicht eingerichtet (Dienstverwalter nicht erreichbar)";
      u_.dienstWeg = true;
      return true;
    }
    if (zustand == "nicht eingerichtet") {
      o_ << "  Nicht eingerichtet.\n";
      u_.dienst = "nicht eingerichtet";
      u_.dienstWeg = true;
      return true;
    }
    // States other than "angehalten", including transitional ones, lead to a stop before the
    // removal.
    if (zustand != "angehalten") {
      if (Status s = a_.dienstAnhalten(); !s) {
        // The service may have vanished in the meantime, which counts as success. This asks the
        // raw operation and not the member function, so an unreachable manager is an error here
        // and does not pass for a removed service.
        auto jetzt = a_.dienstZustand();
        if (jetzt && *jetzt == "nicht eingerichtet") {
          o_ << "  Nicht eingerichtet.\n";
          u_.dienst = "nicht eingerichtet";
          u_.dienstWeg = true;
          return true;
        }
        o_ << "  Der Dienst lässt sich nicht anhalten: " << eingerueckt(s.error()) << "\n"
           << "  Es wurde nichts weiter geändert. Bitte warten Sie ein paar Minuten und\n  starten Sie "
              "Deinstallieren.cmd noch einmal. Klappt es dann wieder nicht,\n  starten Sie den Rechner neu, und "
              "danach starten Sie Deinstallieren.cmd\n  noch einmal.\n";
        u_.dienst = jetzt ? "nicht angehalten" : "nicht feststellbar";
        u_.problem = true;
        return false;
      }
      o_ << "  Angehalten.\n";
    }
    // A failed removal is judged by the state afterwards first: if the service is gone, the error
    // no longer matters. Only then does the code look for the case of a pending removal.
    if (Status s = a_.dienstEntfernen(); !s) {
      auto jetzt = a_.dienstZustand();
      if (jetzt && *jetzt == "nicht eingerichtet") {
        entfernt();
        return true;
      }
      if (s.error().Ist(plattform::ErrDienstVorgemerkt)) return dienstVorgemerkt();
      o_ << "  Der Dienst lässt sich nicht entfernen: " << eingerueckt(s.error()) << "\n" << kStandardHinweis;
      u_.dienst = jetzt ? "noch eingetragen" : "nicht feststellbar";
      u_.problem = true;
      return false;
    }
    // The removal may take a moment to show.
    std::string letzter;
    // Eleven queries with ten pauses of 500 ms give the removal about five seconds to show. There
    // is no pause after the last query, as nothing follows it in the loop.
    for (int i = 1; i <= 11; ++i) {
      auto jetzt = a_.dienstZustand();
      if (!jetzt) return nichtFeststellbar(jetzt.error());
      if (*jetzt == "nicht eingerichtet") {
        entfernt();
        return true;
      }
      letzter = *jetzt;
      if (i < 11) a_.schlafen(500ms);
    }
    // A second attempt, used mainly for its answer: it can reveal that the removal is pending or
    // that the service has gone since the last query.
    Status nochmal = a_.dienstEntfernen();
    if (!nochmal) {
      if (nochmal.error().Ist(plattform::ErrDienstVorgemerkt)) return dienstVorgemerkt();
      // Recognised by its text, which must equal that of nichtEingerichtetFehler. Other errors
      // fall through to "noch eingetragen" with the last state seen.
      if (nochmal.error().Text() == nichtEingerichtetFehler().Text()) {
        entfernt();
        return true;
      }
    } else {
      // After a second removal that reported success, one more query decides, without further
      // waiting.
      auto jetzt = a_.dienstZustand();
      if (!jetzt) return nichtFeststellbar(jetzt.error());
      if (*jetzt == "nicht eingerichtet") {
        entfernt();
        return true;
      }
      letzter = *jetzt;
    }
    o_ << fmt::format("  Der Dienst ist danach noch eingetragen (Zustand: {}).\n", letzter) << kStandardHinweis;
    u_.dienst = "noch eingetragen";
    u_.problem = true;
    return false;
  }

  // An unknown state is treated like a failed removal: the pass must not go on while the service
  // might still be there.
  bool nichtFeststellbar(const Error& e) {
    o_ << "  Ob der Dienst entfernt ist, lässt sich nicht feststellen: " << eingerueckt(e) << "\n" << kStandardHinweis;
    u_.dienst = "nicht feststellbar";
    u_.problem = true;
    return false;
  }

  // ---------------------------------------------------------------- database release

  std::string wiederholHinweis() const {
    return "  Bitte starten Sie Deinstallieren.cmd noch einmal. Scheitert die Freigabe\n  wieder, schicken Sie diese "
           "Ausgabe an " +
           support() + ".\n";
  }

  // Marks the release as failed and leaves `freigegeben` false, which keeps the folder if the mark
  // is unreadable or records the password step.
  void nichtFreigegeben() {
    u_.datenbank = "nicht freigegeben";
    u_.problem = true;
  }

  // Input errors come back as the error; everything else ends in the overview.
  Status rolleFreigeben() {
    o_ << "\nDatenbank freigeben\n"
          "  Ist für den Datenbankserver vermerkt, dass ein Connector eingerichtet ist,\n  hält dort jede neue "
          "Einrichtung an, außer auf dem Rechner, der ihn\n  eingerichtet hat, solange dessen Vermerk da ist. Die "
          "Freigabe hebt das\n  auf. Danach ist jeder bisher eingerichtete Connector an diesem Server\n  ausgesperrt, "
          "auch einer auf einem anderen Rechner oder für eine andere\n  Datenbank darauf. Ob etwas vermerkt ist, sieht "
          "das Programm erst bei der\n  Freigabe. Dafür braucht es den PostgreSQL-Administrator (postgres).\n";
    auto ja = fragen("  Datenbank für eine neue Einrichtung freigeben?");
    if (!ja) return ja.error();
    // The release affects the whole server, so without a trace of a connector on this computer a
    // second question is asked. Its answer replaces the first, and a no ends in the same
    // "Übersprungen" branch below.
    if (*ja && !belegt()) {
      o_ << "  Achtung: Auf diesem Rechner ist weder ein Dienst eingetragen noch lesbar\n  vermerkt, dass dieser "
            "Rechner den Connector eingerichtet hat. Die Freigabe\n  gilt für den ganzen Datenbankserver. Läuft auf "
            "einem anderen Rechner noch\n  ein Connector an diesem Server, gleich für welche Datenbank, ist er "
            "danach\n  ausgesperrt: Er lädt nichts mehr hoch, und Antworten Ihrer Tauschpartner\n  kommen nicht mehr "
            "ins Veltrano. Geben Sie nur frei, wenn auf keinem\n  anderen Rechner mehr ein Connector läuft.\n";
      ja = fragen("  Sind Sie sicher, dass auf keinem anderen Rechner mehr ein Connector läuft?");
      if (!ja) return ja.error();
    }
    if (!*ja) {
      // Only a computer with the recorded password step may still set up again while its mark
      // exists, so the text differs.
      if (markeMitKennwort())
        o_ << "  Übersprungen. Ist für den Datenbankserver noch ein Connector vermerkt,\n  hält jede neue Einrichtung "
              "weiter an, außer auf diesem Rechner, solange\n  der Ordner mit dem Vermerk der Einrichtung bleibt. "
              "Freigeben können Sie\n  später: Dafür starten Sie Deinstallieren.cmd noch einmal.\n";
      else
        o_ << "  Übersprungen. Ist für den Datenbankserver noch ein Connector vermerkt,\n  hält jede neue Einrichtung "
              "weiter an. Freigeben können Sie später: Dafür\n  starten Sie Deinstallieren.cmd noch einmal.\n";
      // Skipping is a valid choice and no problem, but `freigegeben` stays false for the folder
      // step.
      u_.datenbank = "übersprungen";
      return Ok();
    }

    Paar server = bekannt_;
    // Remembered because a missing role is judged differently later, depending on whether the
    // server came from the setup's data or was typed in.
    const bool ausZiel = !server.leer();
    if (!ausZiel) {
      // The suggestion is filled only when mark and connection string disagreed; otherwise
      // localhost and 5432 are offered.
      auto h = erfragen("  Datenbankserver", vorschlag_.leer() ? "localhost" : vorschlag_.host);
      if (!h) return h.error();
      auto p = erfragen("  Port", vorschlag_.leer() ? "5432" : vorschlag_.port);
      if (!p) return p.error();
      server = Paar{*h, *p};
    }
    // Concerns typed ports, as bekannt_ is set only with a valid one. Stopping here avoids asking
    // for a password that could not be used.
    if (!portGueltig(server.port)) {
      o_ << fmt::format(
          "  Der Port „{}“ ist keine Zahl zwischen 1 und 65535.\n  Die Datenbank ist nicht freigegeben. Bitte starten "
          "Sie Deinstallieren.cmd\n  noch einmal.\n",
          server.port);
      nichtFreigegeben();
      return Ok();
    }
    auto benutzer = erfragen("  Benutzer des PostgreSQL-Administrators", "postgres");
    if (!benutzer) return benutzer.error();
    // Flushed like the other prompts. The user name is shown so that it is clear whose password is
    // wanted.
    o_ << fmt::format("  Kennwort des PostgreSQL-Administrators ({}), es erscheint beim Tippen nicht: ", *benutzer);
    o_.flush();
    auto kennwort = a_.verdecktLesen();
    // After a typed line the console has shown the Enter itself.
    if (!kennwort) {
      o_ << "\n";
      return kennwort.error();
    }

    // One limit of 30 s covers the connection and the queries after it together. It is created
    // after the last prompt, so the time spent typing does not count.
    const basis::Kontext ktx = basis::Kontext::Hintergrund().MitZeitlimit(30s);
    o_ << fmt::format("  Das Programm verbindet sich mit {}, Port {} …\n", server.host, server.port);
    o_.flush();
    auto zugang = a_.adminVerbinden(ktx, server.host, server.port, *benutzer, *kennwort);
    // The password is no longer needed after the connection attempt, so it is wiped before the
    // result is looked at, on success and failure alike.
    basis::Wischen(*kennwort);
    if (!zugang) {
      o_ << "  Keine Verbindung zur Datenbank: " << eingerueckt(Error::Kette(db::OhneVerbindungsvorsatz(zugang.error()), zugang.error()))
         << "\n  Bitte prüfen Sie, ob der Datenbankserver läuft und ob Benutzer und\n  Kennwort des "
            "PostgreSQL-Administrators stimmen. Danach starten Sie\n  Deinstallieren.cmd noch einmal.\n";
      nichtFreigegeben();
      return Ok();
    }
    RollenZugang& z = **zugang;
    // Closes the connection on each of the returns below. It is declared after `zugang` and
    // therefore destroyed before it, so the reference is still valid in the destructor.
    struct Schliessen {
      RollenZugang& z;
      ~Schliessen() { z.Close(); }
    } schliessen{z};

    // Decides the way on: with a password the server is marked as in use and has to be released;
    // without one it remains to be seen whether the role exists.
    auto hat = z.HatKennwort(ktx, kRolle);
    if (!hat) {
      o_ << "  Die Datenbank ist nicht freigegeben: " << eingerueckt(hat.error()) << "\n"
         << "  Nachsehen darf nur der PostgreSQL-Administrator. Bitte starten Sie\n  Deinstallieren.cmd noch einmal "
            "und geben Sie bei „Benutzer des\n  PostgreSQL-Administrators“ den Administrator an, meist postgres. "
            "Scheitert\n  es mit ihm wieder, schicken Sie diese Ausgabe an "
         << support() << ".\n";
      nichtFreigegeben();
      return Ok();
    }
    if (*hat) {
      if (Status s = z.KennwortEntfernen(ktx, kRolle); !s) {
        o_ << "  Die Datenbank ist nicht freigegeben: " << eingerueckt(s.error()) << "\n" << wiederholHinweis();
        nichtFreigegeben();
        return Ok();
      }
      // The counter-check, judged as setup's lock judges it: free exactly when the question
      // succeeded and the role has no password.
      auto probe = z.HatKennwort(ktx, kRolle);
      // The removal itself succeeded, so the release counts and the later steps may go on. The
      // missing confirmation still makes the run end with a problem.
      if (!probe) {
        o_ << "  Freigegeben, aber die Gegenprobe ließ sich nicht lesen: " << eingerueckt(probe.error())
           << "\n  Ob die Datenbank frei ist, zeigt der nächste Durchgang: Starten Sie\n  Deinstallieren.cmd noch "
              "einmal.\n";
        u_.datenbank = "freigegeben, nicht nachgeprüft";
        u_.freigegeben = true;
        u_.problem = true;
        return Ok();
      }
      if (!*probe) {
        o_ << "  Freigegeben. Für diesen Datenbankserver ist jetzt kein Connector mehr\n  vermerkt.\n";
        u_.datenbank = "freigegeben";
        u_.freigegeben = true;
        return Ok();
      }
      // The removal reported success but the password is still there. The counter-check wins, and
      // the database counts as not released.
      o_ << "  Die Gegenprobe zeigt: Für den Datenbankserver ist weiter ein Connector\n  vermerkt. Die Datenbank ist "
            "nicht freigegeben.\n"
         << wiederholHinweis();
      nichtFreigegeben();
      return Ok();
    }
    // No password can mean two things: a role that is already free, or no role at all on this
    // server.
    auto da = z.RolleVorhanden(ktx, kRolle);
    if (!da) {
      o_ << "  Die Datenbank ist nicht freigegeben: " << eingerueckt(da.error()) << "\n" << wiederholHinweis();
      nichtFreigegeben();
      return Ok();
    }
    if (*da) {
      o_ << "  Die Datenbank war schon frei: Für diesen Datenbankserver ist kein\n  Connector vermerkt.\n";
      u_.datenbank = "schon frei";
      u_.freigegeben = true;
      return Ok();
    }
    // Where the target came from the setup's own data, a missing role means that nothing blocks a
    // new setup. Where it was typed in, it may just as well be the wrong server, so the code below
    // does not claim a release.
    if (ausZiel) {
      o_ << "  Auf dem Datenbankserver, an dem dieser Connector eingerichtet wurde, gibt\n  es keinen Zugang für den "
            "Connector (Rolle vtro_connector), etwa nach einem\n  Umzug der Datenbank. Dort hält deshalb keine neue "
            "Einrichtung an.\n";
      u_.datenbank = "schon frei";
      u_.freigegeben = true;
      return Ok();
    }
    o_ << "  Auf diesem Datenbankserver gibt es keinen Zugang für den Connector (Rolle\n  vtro_connector). Stimmen Server "
          "und Port? Die Datenbank ist nicht\n  freigegeben. Bitte prüfen Sie die Angaben und starten Sie\n  "
          "Deinstallieren.cmd noch einmal.\n";
    nichtFreigegeben();
    return Ok();
  }

  // Strikes the steps for password, program and service from the mark, so this computer no longer
  // counts as set up if the folder stays. Without a release the mark must remain, because it is
  // what still allows a new setup here.
  void vermerkStreichen() {
    if (!u_.freigegeben || !marke_ || !marke_->Erledigt) return;
    auto& liste = *marke_->Erledigt;
    const auto vorher = liste.size();
    std::erase_if(liste, [](const std::string& s) {
      return s == einrichtung::SchrittKennwort || s == einrichtung::SchrittProgramm || s == einrichtung::SchrittDienst;
    });
    // Without a struck step the file is not written, so a second run on an adapted mark changes
    // nothing.
    if (liste.size() == vorher) return;
    // The list in memory is already shortened at this point, whether or not the write succeeds.
    // The failure is reported and only weighed in abschliessen, once it is known whether the
    // folder is gone.
    if (Status s = a_.markeSchreiben(*marke_); !s) {
      o_ << "  Den Vermerk der Einrichtung konnte das Programm nicht anpassen: " << eingerueckt(s.error())
         << "\n  Fragt das Programm gleich, ob es den Ordner löschen soll, sagen Sie bitte\n  „ja“. Sonst gilt dieser "
            "Rechner beim nächsten Aufruf weiter als\n  eingerichtet.\n";
      u_.markeNichtAngepasst = true;
    }
  }

  // ---------------------------------------------------------------- folder

  std::string keinOrdnerText() const {
    return "  Das ist kein gewöhnlicher Ordner, sondern etwa eine Verknüpfung auf einen\n  anderen Ort. Das Programm "
           "liest, ändert und löscht dort nichts. Bitte\n  schicken Sie diese Ausgabe an " +
           support() + ".\n";
  }

  // Deletes the folder only after a row of conditions; most of them return Ok with a note in the
  // overview. An error comes back only when a question could not be answered.
  Status ordnerRaeumen() {
    o_ << "\n";
    if (a_.ordner.empty()) {
      o_ << "Ordner\n  Wo der Ordner liegt, lässt sich nicht feststellen (die Umgebungsvariable\n  ProgramData fehlt oder "
            "taugt nicht als Pfad). Es wurde nichts gelöscht.\n";
      u_.ordner = "nicht gelöscht";
      u_.problem = true;
      return Ok();
    }
    o_ << "Ordner " << a_.ordner << "\n";
    // Checked again and not only taken from the start, since the folder could have been replaced
    // while the earlier questions were open.
    if (keinOrdner_ || a_.keinGewoehnlicherOrdner(a_.ordner)) {
      o_ << keinOrdnerText();
      u_.ordner = "nicht gelöscht";
      u_.problem = true;
      return Ok();
    }
    if (!a_.vorhanden(a_.ordner)) {
      o_ << "  Nicht vorhanden.\n";
      u_.ordner = "nicht vorhanden";
      return Ok();
    }
    // Without a release in this run an unreadable mark is treated like one with the password step,
    // because it might contain it. A readable mark without that step does not block the deletion.
    // Keeping the folder here is not counted as a problem.
    if (!u_.freigegeben && (markeFehler_ || markeMitKennwort())) {
      o_ << "  Der Ordner bleibt, weil in diesem Lauf nicht feststeht, dass die Datenbank\n  frei ist.\n";
      if (markeMitKennwort())
        o_ << "  Darin ist vermerkt, dass dieser Rechner den Connector eingerichtet hat.\n  Bitte löschen Sie ihn nicht "
              "von Hand. Zum Löschen starten Sie\n  Deinstallieren.cmd noch einmal und geben die Datenbank frei.\n";
      u_.ordner = "bleibt";
      return Ok();
    }
    // Counted before the question, so that waiting uploads can be named. If the state file is held
    // or unreadable, the number is unknown and the folder stays.
    auto anzahl = a_.outboxZaehlen();
    if (!anzahl) {
      if (anzahl.error().Ist(state::ErrDateiGehalten))
        o_ << "  Die Zustandsdatei wird noch von einem anderen Programm benutzt, meist von\n  einem Connector in einem "
              "anderen Fenster. Der Ordner bleibt. Bitte beenden\n  Sie das andere Programm oder starten Sie den "
              "Rechner neu. Danach starten\n  Sie Deinstallieren.cmd noch einmal.\n";
      else
        o_ << "  Die Zustandsdatei lässt sich nicht lesen. Ob darin noch Uploads warten,\n  ist deshalb unklar. Der "
              "Ordner bleibt.\n  Grund: "
           << eingerueckt(anzahl.error()) << "\n  Bitte schicken Sie diese Ausgabe an " << support() << ".\n";
      u_.ordner = "bleibt";
      u_.problem = true;
      return Ok();
    }
    o_ << "  Darin liegen, soweit vorhanden, Konfiguration, der Vermerk der\n  Einrichtung, Zertifikat und Schlüssel, "
          "Protokolle, die Zustandsdatei und\n  das Programm.\n";
    auto ja = fragen("  Ordner löschen?");
    if (!ja) return ja.error();
    // No value means there is no state file, which here counts the same as no waiting uploads.
    const std::uint64_t wartend = anzahl->value_or(0);
    // Waiting uploads would be lost with the folder, so a yes has to be given twice. The second
    // answer replaces the first, and a no there keeps the folder.
    if (*ja && wartend > 0) {
      if (wartend == 1)
        o_ << "  Achtung: In der Zustandsdatei wartet noch 1 Upload, den die Cloud noch\n  nicht angenommen hat. Dieser "
              "Connector kann ihn nicht mehr senden, denn\n  sein Dienst ist entfernt. Mit dem Ordner wird er "
              "gelöscht. Die Buchungen\n  im Veltrano bleiben; ein neu eingerichteter Connector liest daraus\n  den "
              "aktuellen Stand und lädt ihn hoch.\n";
      else
        o_ << fmt::format(
            "  Achtung: In der Zustandsdatei warten noch {} Uploads, die die Cloud noch\n  nicht angenommen hat. Dieser "
            "Connector kann sie nicht mehr senden, denn\n  sein Dienst ist entfernt. Mit dem Ordner werden sie "
            "gelöscht. Die\n  Buchungen im Veltrano bleiben; ein neu eingerichteter Connector liest\n  daraus den "
            "aktuellen Stand und lädt ihn hoch.\n",
            wartend);
      ja = fragen("  Trotzdem löschen?");
      if (!ja) return ja.error();
    }
    if (!*ja) {
      o_ << "  Der Ordner bleibt. Eine neue Einrichtung auf diesem Rechner braucht ihn\n  leer. Wenn es so weit ist, "
            "starten Sie Deinstallieren.cmd noch einmal.\n";
      u_.ordner = "bleibt";
      return Ok();
    }
    Status s = a_.ordnerLoeschen(a_.ordner);
    // A reported success is not enough; the folder also has to be gone. A folder that is still
    // there falls through to the failure texts.
    if (s && !a_.vorhanden(a_.ordner)) {
      o_ << "  Gelöscht.\n";
      u_.ordner = "gelöscht";
      return Ok();
    }
    u_.problem = true;
    // The deletion can still find that the path is no ordinary folder. Then nothing was deleted,
    // and the partial deletion text would be wrong.
    if (!s && s.error().Ist(ErrKeinOrdnerFehler)) {
      o_ << keinOrdnerText();
      u_.ordner = "nicht gelöscht";
      return Ok();
    }
    // If the deletion reported success but the folder is still there, no error text exists, so the
    // folder's path stands in as the cause.
    const Error ursache = s ? Error(a_.ordner) : s.error();
    // The certificate's details were read at the start and are still known, but its file may
    // already be deleted. A later run might not find them any more, hence the request to note them
    // first.
    if (!zert_.fingerabdruck.empty())
      o_ << "  Nicht alles ließ sich löschen: " << eingerueckt(ursache)
         << "\n  Meist steht noch ein Fenster in diesem Ordner, etwa eine PowerShell oder\n  der Explorer, oder ein "
            "Programm hält dort eine Datei offen. Bitte notieren\n  Sie zuerst die Angaben zum Zertifikat im Hinweis "
            "unten; beim nächsten\n  Start sind sie vielleicht schon gelöscht. Schließen Sie dann solche\n  Fenster "
            "und starten Sie Deinstallieren.cmd noch einmal; es löscht dann den\n  Rest.\n";
    else
      o_ << "  Nicht alles ließ sich löschen: " << eingerueckt(ursache)
         << "\n  Meist steht noch ein Fenster in diesem Ordner, etwa eine PowerShell oder\n  der Explorer, oder ein "
            "Programm hält dort eine Datei offen. Schließen Sie\n  solche Fenster und starten Sie Deinstallieren.cmd "
            "noch einmal; es löscht\n  dann den Rest.\n";
    // A failed change of directory happens before the deletion, so nothing is missing yet; other
    // causes may have left the folder half empty.
    u_.ordner = ursache.Ist(ErrWechselFehler) ? "nicht gelöscht" : "nicht ganz gelöscht";
    return Ok();
  }

  // ---------------------------------------------------------------- end

  Status abschliessen() {
    // A mark that could not be adapted does no harm once the folder is gone. If the folder stays,
    // this computer would go on counting as set up, so the run must end with an error.
    if (u_.markeNichtAngepasst && u_.ordner != "gelöscht" && u_.ordner != "nicht vorhanden") u_.problem = true;
    o_ << "\nÜbersicht\n"
       << "  Dienst:     " << (u_.dienst.empty() ? "nicht bearbeitet" : u_.dienst) << "\n"
       << "  Datenbank:  " << u_.datenbank << "\n"
       << "  Ordner:     " << u_.ordner << "\n";
    // The request to report appears only if the service is gone and there was a sign of a
    // connector: a service or folder at the start, or a release. With no service, no folder and a
    // skipped release it is left out.
    if (u_.dienstWeg && (zustandStart_ != "nicht eingerichtet" || ordnerDa_ || u_.freigegeben)) {
      o_ << "\n";
      if (!zert_.mandant.empty() && !zert_.fingerabdruck.empty())
        o_ << "Bitte melden Sie die Deinstallation an " << support()
           << " und nennen Sie\ndabei Mandant und Fingerabdruck des Zertifikats:\n  Mandant:       " << zert_.mandant
           << "\n  Fingerabdruck: " << zert_.fingerabdruck
           << "\nDann wird das Zertifikat dieses Rechners widerrufen. Wollen Sie\nWeb-Bestätigungen ganz beenden, "
              "schreiben Sie das bitte dazu.\n";
      else if (!zert_.fingerabdruck.empty())
        o_ << "Bitte melden Sie die Deinstallation an " << support()
           << " und nennen Sie\ndabei den Fingerabdruck des Zertifikats:\n  Fingerabdruck: " << zert_.fingerabdruck
           << "\nDann wird das Zertifikat dieses Rechners widerrufen. Wollen Sie\nWeb-Bestätigungen ganz beenden, "
              "schreiben Sie das bitte dazu.\n";
      else
        o_ << "Lief auf diesem Rechner ein Connector und haben Sie die Deinstallation noch\nnicht gemeldet, melden Sie "
              "sie bitte an "
           << support()
           << ". Ein lesbares\nZertifikat fand das Programm hier nicht; ob und welches Zertifikat\nwiderrufen wird, "
              "klären wir dann mit Ihnen. Wollen Sie Web-Bestätigungen\nganz beenden, schreiben Sie das bitte dazu.\n";
    }
    o_.flush();
    // The single steps note their failures only in the overview, so this is where they become a
    // failed status for the caller.
    if (u_.problem) return Error("nicht alles erledigt, siehe Übersicht");
    return Ok();
  }

  // Turns a broken-off input into the final error. After the first question nothing has been done,
  // so no overview is shown. Later the affected row is set to "abgebrochen" and the overview is
  // printed, but the input error is returned and not the overview's status.
  Status eingabeFehler(const Error& e, Frageform form) {
    if (form != Frageform::Erste) {
      (form == Frageform::Datenbank ? u_.datenbank : u_.ordner) = "abgebrochen";
      u_.problem = true;
      (void)abschliessen();
    }
    // These two errors already carry complete texts for the user and are passed on without a
    // further sentence around them.
    if (e.Ist(ErrStrgC) || e.Ist(ErrNichtVerdeckbar)) return e;
    if (e.Ist(plattform::ErrEingabeZuEnde))
      return Error::Kette(form == Frageform::Erste
                              ? "die Eingabe endete ohne Antwort. Es wurde nichts geändert."
                              : "die Eingabe endete ohne Antwort. Für das, was noch fehlt, starten\nSie "
                                "Deinstallieren.cmd noch einmal.",
                          e);
    return Error::Kette("die Eingabe ist nicht lesbar: " + eingerueckt(e), e);
  }

  Abbau& a_;
  std::ostream& o_;
  bool keinOrdner_ = false;
  // Empty if the folder is no ordinary one or the mark could not be loaded. vermerkStreichen
  // alters this copy before writing it back.
  std::optional<einrichtung::Marke> marke_;
  std::optional<Error> markeFehler_;
  // At most one of the two is filled: `bekannt_` is used without asking, `vorschlag_` only
  // pre-fills the question.
  Paar bekannt_, vorschlag_;
  ZertInfo zert_;
  // The state before the first question, kept unchanged. belegt() and the final request rely on it
  // after the service has been removed.
  std::string zustandStart_;
  std::optional<Error> verwalterFehlt_;  // the service manager could not be asked
  // Whether the folder existed at the start; it is not updated when the folder is deleted.
  bool ordnerDa_ = false;
  Uebersicht u_;
};

// The real admin connection (see AdminVerbinden).
class EchterZugang final : public RollenZugang {
 public:
  // Takes over the open connection and passes each call on to it. The pass itself knows only the
  // interface, so tests can put another implementation in its place.
  explicit EchterZugang(std::unique_ptr<db::Einrichter> e) : e_(std::move(e)) {}
  Ergebnis<bool> HatKennwort(const basis::Kontext& ktx, std::string_view rolle) override {
    return e_->HatKennwort(ktx, rolle);
  }
  Status KennwortEntfernen(const basis::Kontext& ktx, std::string_view rolle) override {
    return e_->KennwortEntfernen(ktx, rolle);
  }
  Ergebnis<bool> RolleVorhanden(const basis::Kontext& ktx, std::string_view rolle) override {
    return e_->RolleVorhanden(ktx, rolle);
  }
  void Close() override { e_->Close(); }

 private:
  std::unique_ptr<db::Einrichter> e_;
};

}  // namespace

// Reads a line without showing it and turns Ctrl+C into ErrStrgC. The signal hook cancels the
// waiting read through the context, and the flag tells that case apart from other failed reads.
Ergebnis<std::string> VerdecktLesen(plattform::Plattform& p) {
  auto [ktx, abbrechen] = basis::Kontext::Hintergrund().MitAbbruch();
  std::atomic<bool> unterbrochen{false};
  auto loesen = p.StopSignaleHaken([&unterbrochen, abbrechen] {
    // The flag is set before the cancellation, so a read that ends because of the cancellation
    // already finds it set.
    unterbrochen = true;
    abbrechen();
  });
  auto z = plattform::ZeileLesen(ktx, true, true);
  if (!z && !unterbrochen && !z.error().Ist(plattform::ErrEchoBleibt)) {
    // Ctrl+C can end the input just before its signal arrives.
    (void)ktx.Warte(200ms);
  }
  // The hook refers to the local flag, so it has to be detached before this function returns.
  loesen();
  // Ctrl+C counts even if a line was read at the same moment. That line may be a password, so it
  // is wiped and not returned.
  if (unterbrochen) {
    if (z) basis::Wischen(*z);
    return Error(ErrStrgC);
  }
  if (!z && z.error().Ist(plattform::ErrEchoBleibt)) return nichtVerdeckbar(z.error());
  return z;
}

// ---------------------------------------------------------------- helpers

std::string eingerueckt(const Error& e) {
  // Puts four blanks after each line break and leaves the first line alone, because the text
  // continues a sentence already begun: "a\nb" becomes "a", then "    b".
  std::string r;
  for (char c : e.Text()) {
    r.push_back(c);
    if (c == '\n') r += "    ";
  }
  return r;
}

// Prepares an error text for a sentence that brings its own full stop. Blanks and line breaks at
// the end go first, then a single dot: "voll. " becomes "voll". Further lines are indented as
// well.
std::string ohnePunkt(const Error& e) {
  std::string t = e.Text();
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r')) t.pop_back();
  if (!t.empty() && t.back() == '.') t.pop_back();
  return eingerueckt(Error(t));
}

bool gleichesZiel(std::string_view host1, std::string_view port1, std::string_view host2, std::string_view port2) {
  auto port = [](std::string_view p) {
    std::string t = trim(p);
    return t.empty() ? std::string("5432") : t;
  };
  return hostForm(host1) == hostForm(host2) && port(port1) == port(port2);
}

Ergebnis<ZertInfo> zertifikatLesen(const std::string& pfad) {
  auto datei = plattform::Oeffnen(pfad, plattform::Lesen);
  if (!datei) {
    const auto* sf = datei.error().Als<plattform::Systemfehler>();
    // A missing file is an ordinary case and gives empty details without an error; other failures
    // to open it are returned.
    if (sf && sf->nummer == ENOENT) return ZertInfo{};
    return datei.error();
  }
  auto text = datei->Rest();
  if (!text) return text.error();
  auto k = zertifikat::ErstesZertifikat(*text);
  if (!k) {
    // Two causes share one plain message: no PEM at all, or a first block of another kind. The
    // second is recognised by the start of its text, so this depends on that wording.
    if (k.error().Ist(zertifikat::ErrKeinPem) || k.error().Text().starts_with("der erste PEM-Block"))
      return Error::Kette("die Zertifikatsdatei enthält kein PEM-Zertifikat", k.error());
    return k.error();
  }
  // Only the first 16 characters of the fingerprint are kept, and that is what the final request
  // shows.
  return ZertInfo{k->Mandant, k->Fingerabdruck.substr(0, 16)};
}

// The current directory and the change of directory are passed in, so the order of the steps can
// be tested without moving the process.
Status ordnerLoeschenMit(const std::string& ordner, const std::function<Ergebnis<std::string>()>& arbeitsOrdner,
                         const std::function<Status(const std::string&)>& wechseln) {
  // A relative path would depend on the current directory, which the next step may change, so it
  // is refused before anything happens.
  if (ordner.empty() || !std::filesystem::path(ordner).is_absolute())
    return Error(fmt::format("kein absoluter Ordnerpfad („{}“), nichts gelöscht", ordner));
  // Windows does not delete a directory that is a process's current one, so the program first
  // moves to the parent folder. If the current directory cannot be determined, the deletion is
  // tried without moving.
  if (auto hier = arbeitsOrdner(); hier && dateirechte::LiegtIm(*hier, ordner)) {
    const std::string eltern = dateirechte::OrdnerVon(dateirechte::PfadBereinigt(ordner));
    if (Status s = wechseln(eltern); !s) return wechselFehler(s.error());
  }
  // Checked immediately before the deletion. The removal can report the same finding itself, and
  // both are given the same sentinel, so the caller needs only one check.
  if (plattform::KeinGewoehnlicherOrdner(ordner)) return keinOrdnerFehler(ordner, Error(plattform::ErrKeinOrdner));
  Status s = plattform::OrdnerEntfernen(ordner, kMarke);
  if (!s && s.error().Ist(plattform::ErrKeinOrdner)) return keinOrdnerFehler(ordner, s.error());
  return s;
}

// Each call builds a new Lauf, so no state is carried from one pass to the next.
Status Deinstallieren(Abbau& a) { return Lauf(a).ausfuehren(); }

// ---------------------------------------------------------------- real operations

Status KonsolePruefen() {
  if (plattform::EingabeIstTerminal()) return Ok();
  return Error(
      "deinstallieren braucht ein Fenster für Rückfragen. Bitte starten Sie\nDeinstallieren.cmd im entpackten Ordner "
      "des aktuellen Connector-Downloads\nmit einem Doppelklick. Es wurde nichts geändert.");
}

Ergebnis<std::string> EigenerPfadAufgeloest() {
  auto roh = plattform::EigenerPfad();
  if (!roh) return roh.error();
  auto echt = plattform::VerweiseAufgeloest(*roh);
  // Links are resolved so that the later comparison with the folder also recognises a program
  // started through a link. If that fails, the tidied raw path is used.
  return dateirechte::PfadBereinigt(echt ? *echt : *roh);
}

Ergebnis<std::unique_ptr<RollenZugang>> AdminVerbinden(const basis::Kontext& ktx, const std::string& host,
                                                       const std::string& port, const std::string& benutzer,
                                                       const std::string& kennwort) {
  // Connects to the database "postgres" because roles belong to the whole PostgreSQL server and
  // not to a single database.
  auto dsn = einrichtung::dsnBauen(benutzer, kennwort, host, port, "postgres");
  if (!dsn) return dsn.error();
  auto e = db::Einrichter::OeffnenAlsAdmin(ktx, *dsn);
  // The connection string contains the password and is wiped whether or not the connection
  // succeeded. The caller wipes its own copy.
  basis::Wischen(*dsn);
  if (!e) return e.error();
  return std::unique_ptr<RollenZugang>(std::make_unique<EchterZugang>(std::move(*e)));
}

Ergebnis<std::optional<std::uint64_t>> OutboxZaehlen(const std::string& stateDatei) {
  // No value stands for a missing state file, unlike 0 for an empty outbox. Checking first means
  // that a missing file is never opened.
  if (!plattform::Vorhanden(stateDatei)) return std::optional<std::uint64_t>{};
  auto st = state::State::Open(stateDatei);
  // Passed on unchanged, so ordnerRaeumen can still recognise ErrDateiGehalten and ask for the
  // other program to be closed.
  if (!st) return st.error();
  // The result is fetched before the state is closed and judged afterwards, so the file is
  // released on an error too. Left open, it could get in the way of deleting the folder.
  auto n = (*st)->OutboxAnzahl();
  (void)(*st)->Close();
  if (!n) return n.error();
  return std::optional<std::uint64_t>{*n};
}

}  // namespace vtro::wartung
