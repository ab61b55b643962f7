/*
 * Sets up the connector by driving a fixed list of steps against the database, the configuration
 * file and the machine. Ausfuehren checks the plan, takes the lock, loads the mark and fits it to
 * the plan's target, connects as administrator and hands all of it to a Lauf. That object runs its
 * actions through schrittFahren, which skips recorded steps, reports failures and records
 * successes in the mark. Lauf fills the caller's Bericht by reference, so the progress made is
 * visible even when a run ends early. AntragBereitlegen stands apart and copies a finished signing
 * request to the desktop.
 */
#include "einrichtung/lauf.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "basis/text.h"
#include "config/config.h"
#include "config/schreiben.h"
#include "contracts/db/skripte.h"
#include "dateirechte/dateirechte.h"
#include "db/einrichter.h"
#include "einrichtung/ablage.h"
#include "einrichtung/plugin.h"
#include "einrichtung/sperre.h"
#include "geheim/geheim.h"
#include "plattform/datei.h"
#include "versiongate/versiongate.h"

namespace vtro::einrichtung {

using basis::Error;
using basis::Ergebnis;
using basis::Kontext;
using basis::Ok;
using basis::Status;

namespace {

constexpr std::string_view kConnectorRolle = "vtro_connector";

// The steps that write into the database; their record holds only for the mark's target.
constexpr std::array<std::string_view, 4> kDatenbankSchritte = {SchrittSchema, SchrittHaertung, SchrittKennwort,
                                                                  SchrittEigenfirma};

// Counts from 1, so the first entry gives 0 + 1 = 1. A name that is not in the list gives the
// list's length plus one.
int nummer(std::string_view schritt) {
  const auto it = std::find(Schritte.begin(), Schritte.end(), schritt);
  return static_cast<int>(it - Schritte.begin()) + 1;
}

// Holds the exclusive lock of the run's lock file for the lifetime of the object.
class LaufSperre {
 public:
  // Tries the lock once and does not wait. An error means that the lock could not be tried at all;
  // a plain false means that another run holds it and becomes ErrLaeuftSchon.
  static Ergebnis<LaufSperre> Nehmen(const std::string& konfigPfad) {
    const std::string pfad = LaufSperrePfad(konfigPfad);
    const std::string ordner = dateirechte::OrdnerVon(pfad);
    // On a first run the configuration's folder may not exist yet, and the lock is taken before
    // any step could create it.
    if (auto da = plattform::Abfragen(ordner, true); !da)
      if (Status s = dateirechte::AnlegenUndAbsichern(ordner, 0700); !s)
        return Error::Umhuellen(fmt::format("Verzeichnis für {} nicht anlegbar: ", pfad), s.error());
    auto datei = plattform::Oeffnen(pfad, plattform::Lesen | plattform::Schreiben | plattform::Anlegen |
                                              plattform::NieVerweis | plattform::NichtBlockierend);
    if (!datei) return Error::Umhuellen(fmt::format("Sperrdatei {} nicht zu öffnen: ", pfad), datei.error());
    auto frei = datei->SperreVersuchen();
    if (!frei) return Error::Umhuellen(fmt::format("Sperrdatei {} nicht zu sperren: ", pfad), frei.error());
    if (!*frei) return Error(ErrLaeuftSchon);
    LaufSperre s;
    // On the heap, so that moving the LaufSperre out of this function passes on a pointer and
    // leaves the open, locked file alone.
    s.datei_ = std::make_unique<plattform::Datei>(std::move(*datei));
    return s;
  }

 private:
  std::unique_ptr<plattform::Datei> datei_;
};

// Closes the administrator's connection on every way out of the run.
struct Schliesser {
  db::Einrichter* e;
  ~Schliesser() { e->Close(); }
};

// One run's working state.
class Lauf {
 public:
  // Keeps references to everything but `fassung`, so the contexts, plan, report, mark and
  // connection must outlive the object.
  Lauf(const Kontext& ktx, const Kontext& anhalten, std::string_view fassung, const MeldungsEmpfaenger& melden,
       const Vorhaben& plan, Bericht& bericht, Marke& marke, db::Einrichter& e)
      : ktx_(ktx), anhalten_(anhalten), fassung_(fassung), melden_(melden), plan_(plan), bericht_(bericht), marke_(marke), e_(e),
        markePfad_(MarkePfad(plan.KonfigPfad)) {}

  Status Schritte() {
    using Aktion = Ergebnis<bool> (Lauf::*)();
    // The order carries dependencies: the schema comes before the rights on it, and programm comes
    // before dienst, which registers the path that programm found.
    const std::pair<std::string_view, Aktion> schritte[] = {
        {SchrittSchema, &Lauf::schema},       {SchrittHaertung, &Lauf::haertung},
        {SchrittKennwort, &Lauf::kennwort},   {SchrittEigenfirma, &Lauf::eigenfirma},
        {SchrittProgramm, &Lauf::programm},   {SchrittDienst, &Lauf::dienst},
        {SchrittPlugin, &Lauf::plugin},       {SchrittCSR, &Lauf::csr},
    };
    for (const auto& [schritt, aktion] : schritte)
      if (Status s = schrittFahren(schritt, aktion); !s) return s;
    return Ok();
  }

 private:
  // Every report line passes the redaction before anyone sees it: the console, the window and
  // the report keep only the redacted text.
  void melden(std::string_view schritt, Gewicht g, std::string text) {
    // The qualified name is needed, because inside this class Schritte means the method.
    Meldung m{std::string(schritt), nummer(schritt), static_cast<int>(einrichtung::Schritte.size()), g,
              geheim::Redigiert(text)};
    bericht_.Zeilen.push_back(m);
    // The receiver may be empty; the lines then gather in the report only.
    if (melden_) melden_(bericht_.Zeilen.back());
  }
  void ok(std::string text) { melden(aktuell_, GewichtOK, std::move(text)); }
  void hinweis(std::string text) { melden(aktuell_, GewichtHinweis, std::move(text)); }

  // Runs one step unless the mark records it. The action's value says whether the step is to
  // be recorded.
  template <class Aktion>
  Status schrittFahren(std::string_view schritt, Aktion aktion) {
    // Set before anything is reported, since ok and hinweis take their step from here.
    aktuell_ = schritt;
    // Comes before the stop checks, so a stopped run still passes over recorded steps and ends
    // only at the first one with work left. If none is left, it ends with success.
    if (marke_.Hat(schritt)) {
      melden(schritt, GewichtHinweis, "übersprungen — bereits erledigt");
      return Ok();
    }
    if (ktx_.Beendet()) return *ktx_.Ursache();
    if (anhalten_.Beendet()) return *anhalten_.Ursache();
    auto erledigt = (this->*aktion)();
    if (!erledigt) {
      melden(schritt, GewichtFehler, erledigt.error().Text());
      return erledigt.error();
    }
    // An action that returns false has succeeded but stays unrecorded, so the next run carries it
    // out again.
    if (!*erledigt) return Ok();
    if (Status s = marke_.Vermerken(markePfad_, fassung_, schritt); !s) {
      // The step's work is done, so a mark that cannot be written costs only a repetition in a
      // later run. bericht_.Marke keeps its previous state.
      melden(schritt, GewichtHinweis, fmt::format("ausgeführt, aber nicht vermerkt: {}", s.error().Text()));
      return Ok();
    }
    bericht_.Marke = marke_;
    return Ok();
  }

  Ergebnis<bool> schema() {
    if (Status s = e_.SkriptFahren(ktx_, contracts::db::VtroExtSql()); !s)
      return Error::Umhuellen("vtro_ext.sql: ", s.error());
    // Reads the version back instead of relying on the script's success; a mismatch fails the step
    // and leaves it unrecorded.
    auto v = e_.Konfigwert(ktx_, "schema_version");
    if (!v) return v.error();
    if (*v != versiongate::kSchemaVersion)
      return Error(fmt::format("schema_version ist {}, erwartet {}", basis::Quote(*v),
                               basis::Quote(versiongate::kSchemaVersion)));
    ok(fmt::format("vtro_ext {} eingespielt, Gegenprobe stimmt", versiongate::kSchemaVersion));
    return true;
  }

  Ergebnis<bool> haertung() {
    const std::string& rolle = plan_.AppRolle;
    if (Status s = e_.HaertenUndZuweisen(ktx_, contracts::db::VtroHardeningSql(), rolle); !s)
      return Error::Umhuellen("vtro_hardening.sql: ", s.error());
    // `postgres` is taken as the superuser, who bypasses privilege checks, so inherited rights
    // need no proof. Any other login role must inherit from both groups.
    if (rolle != "postgres") {
      for (std::string_view gruppe : {"vtro_app", "vtro_desktop"}) {
        auto w = e_.ErbtRechte(ktx_, rolle, gruppe);
        if (!w) return w.error();
        // Membership alone is not enough: with Mitglied true and Erbt false the role would need
        // SET ROLE, so that case gets its own message with the remedy.
        if (w->Erbt) continue;
        if (w->Mitglied)
          return Error(fmt::format(
              "{0} ist Mitglied von {1}, erbt die Rechte aber nicht — die Rolle wurde mit NOINHERIT angelegt und "
              "müsste SET ROLE aufrufen. Das Veltrano tut das nicht.\nBehebbar mit:  ALTER ROLE {0} INHERIT;\n"
              "Danach diesen Lauf wiederholen.",
              rolle, gruppe));
        return Error(fmt::format("{} ist nach dem GRANT nicht Mitglied von {}", rolle, gruppe));
      }
    }
    // Tests the effect from both sides: the core must be closed to the connector, and the
    // extension's view must still deliver exactly one row. 0 rows fail just as 2 do.
    auto darf = e_.DarfConnectorKernLesen(ktx_);
    if (!darf) return darf.error();
    if (*darf) return Error("die Härtung hat nicht gegriffen: vtro_connector darf `benutzer` lesen");
    auto zeilen = e_.SystemInfoZeilen(ktx_);
    if (!zeilen) return zeilen.error();
    if (*zeilen != 1) return Error(fmt::format("vtro_ext.v_systeminfo liefert {} Zeilen, erwartet 1", *zeilen));
    ok("Härtung eingespielt, Rechte zugewiesen, Kern verschlossen");
    return true;
  }

  // Replaces the connector's password and carries it through mark, server and configuration in
  // that order. A failure on the way leaves the step unrecorded, so the next run begins again with
  // a new password.
  Ergebnis<bool> kennwort() {
    // Checked again: a connector may have been set up elsewhere since the run began.
    if (Status s = sperreDurchsetzen(ktx_, e_, false, marke_.PruefwertAbdruck); !s) return s.error();
    // Password, connection string and verifier are all ready before the mark or the role changes,
    // so an error up to here leaves both as they were.
    auto kennwort = db::KennwortErzeugen();
    if (!kennwort) return kennwort.error();
    auto dsn = plan_.ConnectorDSN(*kennwort);
    if (!dsn) return dsn.error();
    auto pruefwert = e_.Pruefwert(kConnectorRolle, *kennwort);
    if (!pruefwert) return pruefwert.error();
    // The mark learns the verifier before the server does, so a stop right after setting it
    // does not lock this machine out of its own database.
    marke_.PruefwertAbdruck = PruefwertAbdruck(*pruefwert);
    if (Status s = marke_.Schreiben(markePfad_); !s)
      return Error::Umhuellen("Kennwort nicht gesetzt, die Marke ist nicht schreibbar: ", s.error());
    bericht_.Marke = marke_;
    if (Status s = e_.PruefwertSetzen(ktx_, kConnectorRolle, *pruefwert); !s) return s.error();
    // Logs in with the new string before the file is touched; if that fails, the configuration
    // keeps its old entries.
    if (Status s = db::AlsConnectorGegenpruefen(ktx_, *dsn); !s) return s.error();

    // Trailing slashes go, however many there are; a value of slashes alone becomes empty.
    std::string cloud = plan_.CloudURL;
    while (!cloud.empty() && cloud.back() == '/') cloud.pop_back();
    auto notizen = config::Ergaenzen(plan_.KonfigPfad, {{"VTRO_DB_DSN", *dsn}, {"VTRO_CLOUD_URL", cloud}});
    if (!notizen)
      return Error::Umhuellen("das neue Kennwort steht in der Datenbank, liess sich aber nicht sichern: ",
                              notizen.error());
    // A dropped line may have held a connection string with a password.
    for (const auto& notiz : *notizen)
      hinweis(fmt::format("aus der Konfiguration entfernt: {}", notiz));

    // Reads through the same lookup that also considers the environment, so it shows the value
    // that wins and not merely what the file holds.
    auto quelle = config::QuelleAus(plan_.KonfigPfad);
    if (quelle.fehler) return *quelle.fehler;
    const auto wert = quelle.quelle.Wert("VTRO_DB_DSN");
    if (wert.wert != *dsn)
      return Error(fmt::format(
          "die Konfigurationsdatei gibt eine andere Verbindung zurück als geschrieben wurde (Herkunft: {}) — bitte {} "
          "prüfen",
          wert.herkunft, plan_.KonfigPfad));
    // Reached only when the environment holds the very string just written; a different one has
    // already failed the comparison above. It still deserves a hint, because later changes to the
    // file would have no effect.
    if (wert.herkunft == config::Umgebung)
      hinweis("VTRO_DB_DSN steht auch in der Umgebung und gewinnt dort — der Dienst benutzt dann NICHT die Datei");
    ok(fmt::format("Zugang erzeugt (160 Bit, zufällig) und in {} gesichert", plan_.KonfigPfad));
    return true;
  }

  Ergebnis<bool> eigenfirma() {
    // The setting is stored as text, so the key is compared as text: 42 is written as "42" and
    // must come back as exactly that.
    const std::string key = std::to_string(plan_.Eigenfirma.Key);
    if (Status s = e_.KonfigSetzen(ktx_, "owner_tp_key", key); !s) return s.error();
    auto gelesen = e_.Konfigwert(ktx_, "owner_tp_key");
    if (!gelesen) return gelesen.error();
    if (*gelesen != key) return Error(fmt::format("owner_tp_key steht auf {}, erwartet {}", basis::Quote(*gelesen), key));
    ok(fmt::format("Eigenfirma: {} ({})", plan_.Eigenfirma.Kurzbez, plan_.Eigenfirma.Bez1));
    if (plan_.Eigenfirma.Email.empty())
      hinweis(
          "Diese Firma hat keine E-Mail-Adresse hinterlegt — Rückfragen Ihrer Tauschpartner laufen ins Leere. Im "
          "Veltrano nachtragen.");
    return true;
  }

  Ergebnis<bool> programm() {
    // Returning true records the skip as well, so a later run with this mark passes over the step.
    if (!plan_.ProgrammAblegen) {
      hinweis("übersprungen (kein Ablageort gesetzt)");
      return true;
    }
    auto ablage = plan_.ProgrammAblegen();
    if (!ablage) return ablage.error();
    // Kept for dienst, which runs next and registers this path.
    programmPfad_ = ablage->Pfad;
    ok(fmt::format("Programm liegt unter {}", programmPfad_));
    return true;
  }

  // A failure here does not stop the run and is recorded like a success: a machine whose
  // service manager refuses would otherwise ask for the whole setup again on every start. The
  // hint names how to register the service later.
  Ergebnis<bool> dienst() {
    if (!plan_.DienstAnlegen) {
      hinweis("übersprungen (nur unter Windows)");
      return true;
    }
    // Placed in an earlier run: the service runs the program from its fixed place.
    std::string pfad = programmPfad_.empty() ? ProgrammPfad() : programmPfad_;
    // An empty path becomes an error without calling DienstAnlegen and ends in the same hint as a
    // refused registration.
    Status s = pfad.empty() ? Status(Error("kein Programmpfad bekannt")) : plan_.DienstAnlegen(pfad);
    if (!s) {
      hinweis(fmt::format("Dienst: {}", DienstNachholenText(s.error())));
      return true;
    }
    ok("Dienst eingetragen, Start automatisch (verzögert) — noch nicht gestartet, ohne Zertifikat schriebe er nur "
       "Fehler");
    return true;
  }

  // Only looks and reports: an old file or an unreadable folder gives a hint, and the run goes on
  // in every case.
  Ergebnis<bool> plugin() {
    if (!plan_.PluginOrdner) {
      hinweis("übersprungen (nur unter Windows)");
      return true;
    }
    auto gefunden = AltesPluginGefunden(plan_.PluginOrdner());
    if (!gefunden) {
      hinweis("PlugIn-Ordner nicht lesbar: " + gefunden.error().Text());
    } else if (*gefunden) {
      hinweis("Im PlugIn-Ordner liegt noch die alte VtroImport.vtroplug.dll.");
      hinweis("Veltrano 3.3.7 braucht und lädt sie nicht.");
    } else {
      ok("Keine alte VtroImport.vtroplug.dll im PlugIn-Ordner.");
    }
    return true;
  }

  Ergebnis<bool> csr() {
    if (!plan_.CSRErzeugen) {
      hinweis("übersprungen (kein Antrag angefordert)");
      return true;
    }
    auto antrag = plan_.CSRErzeugen();
    // Unlike a service that cannot be registered, a failed request ends the run and stays
    // unrecorded, so the next run tries again.
    if (!antrag) return antrag.error();
    bericht_.Abdruck = antrag->first;
    bericht_.CSRPfad = antrag->second;
    ok(fmt::format("Antrag erzeugt: {}", antrag->second));
    return true;
  }

  const Kontext& ktx_;
  const Kontext& anhalten_;
  std::string fassung_;
  const MeldungsEmpfaenger& melden_;
  const Vorhaben& plan_;
  Bericht& bericht_;
  Marke& marke_;
  db::Einrichter& e_;
  std::string markePfad_;
  std::string_view aktuell_;
  // Empty when programm was skipped in this run; dienst then asks ProgrammPfad().
  std::string programmPfad_;
};

}  // namespace

Ergebnis<std::string> AntragBereitlegen(const std::string& antragPfad, const plattform::Plattform& p) {
  const std::string ordner = p.Schreibtisch();
  if (ordner.empty())
    return Error::Umhuellen("Schreibtisch nicht auffindbar: ", Error("das System nennt keinen Schreibtischordner"));
  auto info = plattform::Abfragen(ordner, true);
  if (!info) return Error::Umhuellen("Schreibtisch nicht auffindbar: ", info.error());
  if (info->art != plattform::Art::Ordner)
    return Error::Umhuellen("Schreibtisch nicht auffindbar: ", Error(fmt::format("{} ist kein Ordner", ordner)));

  auto quelle = plattform::Oeffnen(antragPfad, plattform::Lesen | plattform::NichtBlockierend);
  if (!quelle) return Error::Umhuellen(fmt::format("{} nicht lesbar: ", antragPfad), quelle.error());
  // The request is read completely before the target is opened, because opening truncates it; an
  // unreadable request thus leaves an earlier copy intact.
  auto inhalt = quelle->Rest();
  if (!inhalt) return Error::Umhuellen(fmt::format("{} nicht lesbar: ", antragPfad), inhalt.error());

  // Cuts off the folder and then the separators left in front: "/a/b/x.csr" without "/a/b" is
  // "/x.csr" and becomes "x.csr".
  std::string name = antragPfad.substr(dateirechte::OrdnerVon(antragPfad).size());
  while (!name.empty() && (name.front() == '/' || name.front() == '\\')) name.erase(0, 1);
  const std::string ziel = ordner + "/" + name;
  auto kopie = plattform::Oeffnen(ziel, plattform::Schreiben | plattform::Anlegen | plattform::Kuerzen |
                                            plattform::NieVerweis | plattform::Oeffentlich | plattform::NichtBlockierend);
  if (!kopie) return Error::Umhuellen(fmt::format("{} nicht schreibbar: ", ziel), kopie.error());
  if (Status s = kopie->Schreiben(*inhalt); !s) return Error::Umhuellen(fmt::format("{} nicht schreibbar: ", ziel), s.error());
  // Closing is checked too, since a write error may show only then; the path is returned only for
  // a completed copy.
  if (Status s = kopie->Schliessen(); !s) return Error::Umhuellen(fmt::format("{} nicht schreibbar: ", ziel), s.error());
  return ziel;
}

std::string DienstNachholenText(const Error& grund) {
  return fmt::format("{} — kein Dienst eingetragen. Nachholen, sobald der Dienstverwalter erreichbar ist: "
                     "vtro-connector dienst einrichten",
                     grund.Text());
}

std::string LaufSperrePfad(const std::string& konfigPfad) { return MarkePfad(konfigPfad) + ".sperre"; }

Status Ausfuehren(const Kontext& ktx, std::string_view fassung, const MeldungsEmpfaenger& melden,
                  const Vorhaben& plan, Bericht& bericht) {
  // One context serves both roles, so its end stops the run between steps as well as reaching the
  // database calls.
  return Ausfuehren(ktx, ktx, fassung, melden, plan, bericht);
}

Status Ausfuehren(const Kontext& ktx, const Kontext& anhalten, std::string_view fassung,
                  const MeldungsEmpfaenger& melden, const Vorhaben& plan, Bericht& bericht) {
  // Cleared first, so a plan that is turned down leaves an empty report and not that of an earlier
  // run.
  bericht = Bericht{};
  if (Status s = plan.Vollstaendig(); !s) return s;
  if (Status s = plan.Zulaessig(); !s) return s;
  auto adminDsn = plan.AdminDSN();
  if (!adminDsn) return adminDsn.error();

  // Taken before the mark is loaded, so no other run can change the mark between reading and
  // writing it. Being declared before the connection, it is released after the connection is gone.
  auto sperre = LaufSperre::Nehmen(plan.KonfigPfad);
  if (!sperre) return sperre.error();

  const std::string markePfad = MarkePfad(plan.KonfigPfad);
  auto marke = MarkeLaden(markePfad);
  // An unreadable mark ends the run here, since the steps already done would be unknown.
  if (!marke) return marke.error();

  // Database steps recorded for another server or database say nothing about this one.
  if (marke->Erledigt &&
      !gleichesZiel(marke->Host, marke->Port, marke->Datenbank, plan.Host, plan.Port, plan.Datenbank)) {
    auto& erledigt = *marke->Erledigt;
    // With schema, haertung and programm recorded and a new database in the plan, only programm
    // stays: it concerns the machine, not the database.
    std::erase_if(erledigt, [](const Schritt& s) {
      return std::find(kDatenbankSchritte.begin(), kDatenbankSchritte.end(), s) != kDatenbankSchritte.end();
    });
  }
  // Both values must be taken before the plan's target is written into the mark below; afterwards
  // the mark would match the plan in every case.
  const bool eigeneMarke = eigenerKennwortVermerk(plan.Host, plan.Port, plan.Datenbank, *marke);
  marke->PruefwertAbdruck = eigenerPruefwertAbdruck(plan.Host, plan.Port, plan.Datenbank, *marke);
  marke->Host = plan.Host;
  marke->Port = plan.Port;
  marke->Datenbank = plan.Datenbank;
  // Set before connecting, so a failed connection still reports the mark. Nothing has been written
  // to disk yet.
  bericht.Marke = *marke;

  auto e = db::Einrichter::OeffnenAlsAdmin(ktx, *adminDsn);
  if (!e) {
    // The connection's own prefix is not said twice.
    return Error::Kette("Verbindung zur Datenbank nicht aufbaubar: " + db::OhneVerbindungsvorsatz(e.error()), e.error());
  }
  // Declared after `e` and so destroyed before it, while the connection object still exists.
  Schliesser schliesser{e->get()};

  // Stands before the first step, so a refusal leaves the database unchanged. The password step
  // asks again without eigeneMarke.
  if (Status s = sperreDurchsetzen(ktx, **e, eigeneMarke, marke->PruefwertAbdruck); !s) return s;

  // A stop requested while connecting takes effect here, before any step is reported.
  if (anhalten.Beendet()) return *anhalten.Ursache();
  Lauf lauf(ktx, anhalten, fassung, melden, plan, bericht, *marke, **e);
  return lauf.Schritte();
}

}  // namespace vtro::einrichtung
