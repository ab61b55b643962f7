// The setup wizard's flow, without a toolkit: which page shows, what each button does, which
// action runs on the worker and what its answer changes, and how the window closes. A face
// (the Qt window, a native window) builds the widgets, implements Sicht and forwards the
// user's input to Ablauf; it holds no flow and no text of its own. The console is a face too:
// it answers Sicht's two dialogue calls and lets Durchgehen() ask the pages one by one. The
// state page's repair has a flow of its own (zustand.h) over the same fields (felder.h).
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
#include "einrichtung/felder.h"
#include "einrichtung/marke.h"
#include "einrichtung/optionen.h"
#include "einrichtung/seite.h"
#include "einrichtung/vorhaben.h"

namespace vtro::einrichtung {

// The two yes-or-no questions and the two file choices.
enum class Frage { DienstStarten, Anhalten };
enum class Dateiwahl { AntragSpeichern, ZertifikatOeffnen };

// What a face offers to the flow, beyond its fields. All calls on the view's thread; the modal
// ones (Melden, Fragen, DateiWaehlen) return when the user has answered.
class Sicht : public Felder {
 public:
  virtual void SeiteZeigen(Seite s) = 0;
  virtual void TextAnhaengen(Element e, std::string_view text) = 0;
  // Fills a list; nothing is selected afterwards, and no selection is reported for it.
  virtual void ListeSetzen(Element e, const std::vector<std::string>& eintraege) = 0;
  // The index chosen in a list (-1: none).
  virtual int Gewaehlt(Element e) = 0;
  virtual void Fortschritt(int schritt) = 0;
  virtual bool Fragen(Frage f, std::string_view titel, std::string_view text) = 0;
  // The file chosen; none when the user cancelled. `vorschlag`: the name offered.
  virtual std::optional<std::string> DateiWaehlen(Dateiwahl art, std::string_view titel, std::string_view filter,
                                                  std::string_view vorschlag) = 0;
  // The state page of an installation that is set up: its own actions on the shared worker.
  virtual bool ZustandBeschaeftigt() = 0;
  virtual void ZustandAbbrechen() = 0;
  // Closes the view; the face then asks Schliessen() whether it may.
  virtual void Schliessen() = 0;
  // The dialogue at a console (Ablauf::Durchgehen): output as it comes, and one answer line.
  // Zeile shows `frage` and reads a line; `verdeckt` hides the typing (a password). It ends
  // with plattform::ErrEingabeZuEnde at the end of the input and with basis::ErrAbgebrochen on
  // Ctrl+C. A window never leads the dialogue and need not offer either.
  virtual void Ausgeben(std::string_view text) = 0;
  virtual basis::Ergebnis<std::string> Zeile(std::string_view frage, bool verdeckt) = 0;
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

  // The same setup as a dialogue: the pages as questions and answers, one after the other on
  // the calling thread, through Sicht::Ausgeben and Sicht::Zeile; the actions run right here,
  // no worker and no hand-over. By the situation: the whole setup and its run, the
  // certificate's installation, or the pointer to selftest and diagnose. `ktx` ends with
  // Ctrl+C: a question ends at once, a running setup after its step. The error is what the
  // command ends with.
  basis::Status Durchgehen(const basis::Kontext& ktx);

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

  class Gespraech;  // the dialogue of Durchgehen (ablauf_dialog.cpp)
  friend class Gespraech;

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
