// The setup wizard's flow, without a toolkit: which page shows, what each button does, which
// action runs on the worker and what its answer changes, and how the window closes. A face
// (the Qt window, a native window) builds the widgets, implements Sicht and forwards the
// user's input to Ablauf; it holds no flow and no text of its own.
//
// Threads: every member of Ablauf and every call into the Sicht happen on the view's thread.
// The slow actions (assistent.h) run on two workers whose answers come back through the
// face's hand-over (arbeiter.h). Each answer of the database part carries the number of its
// request; only the latest request's answer still counts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "basis/fehler.h"
#include "basis/kontext.h"
#include "einrichtung/arbeiter.h"
#include "einrichtung/assistent.h"
#include "einrichtung/befund.h"
#include "einrichtung/marke.h"
#include "einrichtung/optionen.h"
#include "einrichtung/seite.h"
#include "einrichtung/vorhaben.h"

namespace vtro::einrichtung {

// The elements of the pages that the flow fills, enables or reads.
enum class Element {
  Kopfzeile,          // the title above the pages (label)
  Zurueck,            // the bar's "Zurück"
  Weiter,             // the bar's "Weiter"
  RechnerListe,       // page Voraussetzungen: the findings (multi-line field)
  Host,               // page Zugang: entries
  Port,
  Benutzer,
  Kennwort,
  Verbinden,          // page Zugang: "Verbinden und prüfen"
  DatenbankWahl,      // page Zugang: the list of databases
  DatenbankMeldung,   // page Zugang: the connection's answer (multi-line field)
  RolleWahl,          // page RolleUndEigenfirma: the list of roles
  EigenfirmaWahl,     // page RolleUndEigenfirma: the list of partners
  EigenfirmaInfo,     // page RolleUndEigenfirma: the line under it (label)
  Zusammenfassung,    // page Zusammenfassung (multi-line field)
  Einrichten,         // page Zusammenfassung: "Jetzt einrichten"
  BalkenText,         // page Lauf: the line above the progress (label)
  Bericht,            // page Lauf: the run's lines (multi-line field)
  AntragLauf,         // page Lauf: "Antrag speichern unter…"
  AntragStatusLauf,   // page Lauf: the file work's line (label)
  WeiterLauf,         // page Lauf: "Weiter" (or "Schliessen" after a failed run)
  Abdruck,            // page Zertifikat: fingerprint and next steps (multi-line field)
  ZertStatus,         // page Zertifikat: the file work's line (label)
  AntragZertifikat,   // page Zertifikat: "Antrag speichern unter…"
  Zertifikat,         // page Zertifikat: "Zertifikat einlegen…"
  Spaeter,            // page Zertifikat: "Später"
  FertigText,         // page Fertig (multi-line field)
};

// The two yes-or-no questions and the two file choices.
enum class Frage { DienstStarten, Anhalten };
enum class Dateiwahl { AntragSpeichern, ZertifikatOeffnen };
enum class Box { Warnung, Information, Kritisch };

// What a face offers to the flow. All calls on the view's thread; the modal ones (Melden,
// Fragen, DateiWaehlen) return when the user has answered. Texts of multi-line fields come
// with the line end the face gave Ablauf.
class Sicht {
 public:
  virtual ~Sicht() = default;
  virtual void SeiteZeigen(Seite s) = 0;
  virtual void TextSetzen(Element e, std::string_view text) = 0;
  virtual void TextAnhaengen(Element e, std::string_view text) = 0;
  virtual void Freigeben(Element e, bool frei) = 0;
  virtual void Sichtbar(Element e, bool sichtbar) = 0;
  // Fills a list; nothing is selected afterwards, and no selection is reported for it.
  virtual void ListeSetzen(Element e, const std::vector<std::string>& eintraege) = 0;
  // The text of an entry, and the index chosen in a list (-1: none).
  virtual std::string Eingabe(Element e) = 0;
  virtual int Gewaehlt(Element e) = 0;
  virtual void Fortschritt(int schritt) = 0;
  virtual void Melden(Box art, std::string_view titel, std::string_view text) = 0;
  virtual bool Fragen(Frage f, std::string_view titel, std::string_view text) = 0;
  // The file chosen; none when the user cancelled. `vorschlag`: the name offered.
  virtual std::optional<std::string> DateiWaehlen(Dateiwahl art, std::string_view titel, std::string_view filter,
                                                  std::string_view vorschlag) = 0;
  // The state page of an installation that is set up: its own actions on the shared worker.
  virtual bool ZustandBeschaeftigt() = 0;
  virtual void ZustandAbbrechen() = 0;
  // Closes the view; the face then asks Schliessen() whether it may.
  virtual void Schliessen() = 0;
};

class Ablauf {
 public:
  // `zeilenende`: the line end of the view's multi-line fields. `zustellen`: the face's hand-over
  // to the view's thread; calls handed over after Ablauf is gone must be dropped by the face.
  Ablauf(Optionen o, Fristen fristen, Sicht& sicht, Zustellung zustellen, std::string zeilenende);
  // Stops a setup run after its step and cancels every other action; waits for both workers.
  ~Ablauf();
  Ablauf(const Ablauf&) = delete;
  Ablauf& operator=(const Ablauf&) = delete;

  // Shows the first page by the installation's situation and starts its actions.
  void Beginnen();

  // The user's input.
  void Weiter();
  void Zurueck();
  void Verbinden();
  void DatenbankGewaehlt(int index);
  void EigenfirmaGewaehlt(int index);
  void Einrichten();
  void WeiterNachLauf();
  void AntragSpeichern();
  void ZertifikatEinlegen();
  // The view is asked to close (title bar, a button, a signal): true when it may close now.
  // Otherwise a running setup is asked to stop after its step (when the user agrees), other
  // actions are cancelled, and the view is closed again once they ended.
  bool Schliessen();
  // The state page's action has ended: a close that waited for it goes on.
  void ZustandFertig();
  // A handler threw: the panic box, then the view closes (after a running step).
  void Panik(const std::string& wert);

  Seite Aktuell() const { return aktuell_; }
  // The error of a failed setup run, or of a panic; none otherwise.
  const std::optional<basis::Error>& Fehler() const { return fehler_; }
  // Any worker action running (also the network check and the state page's repair).
  bool Beschaeftigt() const;
  // The worker the state page shares.
  Arbeiter& Werker() { return *arbeiter_; }
  const Lage& Situation() const { return lage_; }

 private:
  void zeige(Seite s);
  void voraussetzungenZeigen();
  void netzPruefen();
  void zugangAusFeldern();
  void zugangSperren(bool gesperrt, const std::string& text);
  bool rolleUndEigenfirmaUebernehmen();
  void zeileAnhaengen(const std::string& zeile, int nummer);
  void laufFertig(LaufErgebnis l);
  void abdruckFuellen(const std::string& abdruck, const std::string& csrPfad,
                      std::optional<basis::Ergebnis<std::string>> kopie = std::nullopt);
  void dateiarbeit(std::string_view text);
  void antragSchreiben(std::string inhalt);
  void zertifikatEingelegt(const std::string& pfad);
  void dienstStarten();
  void zeigeFertig(bool laeuft);
  void nachEndeSchliessen(Arbeiter& a);

  Optionen o_;
  Fristen fristen_;
  Sicht& sicht_;
  Zustellung zustellen_;
  std::string zl_;
  Lage lage_;
  Vorhaben vorhaben_;
  std::optional<basis::Error> fehler_;
  std::unique_ptr<Arbeiter> arbeiter_;  // database actions, the setup run, the file work, the service start
  std::unique_ptr<Arbeiter> netz_;      // the network check of page Voraussetzungen
  std::vector<std::string> datenbanken_;  // the database list's names
  std::vector<std::string> rollen_;     // the role list's names after the superuser
  std::vector<db::Partner> partner_;
  std::string csrPfad_;
  Seite aktuell_ = Seite::Voraussetzungen;
  unsigned anfrage_ = 0;  // number of the latest database request; older answers are dropped
  std::optional<Befund> netzBefund_;
  bool laufAktiv_ = false;
  bool anhaltenGewuenscht_ = false;
  std::optional<basis::Abbrecher> laufAnhalten_;
  bool schliessenWartet_ = false;
  // Handed-over calls check this: a run's lines may arrive after Ablauf is gone only when the
  // face does not drop them; then they do nothing.
  std::shared_ptr<bool> lebt_ = std::make_shared<bool>(true);
};

}  // namespace vtro::einrichtung
