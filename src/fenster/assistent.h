// The setup wizard: one window with eight pages that leads an administrator from the
// prerequisites through the database choice and the setup run to the certificate, or opens
// on the state page of an installation that is set up.
//
// Everything slow (database, network, the setup run, the service start) runs on the window's
// worker; the page says what runs and its inputs are disabled meanwhile. The administrator's
// password lives only in the password field and in the plan in memory.
#pragma once

#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "basis/fehler.h"
#include "basis/kontext.h"
#include "db/einrichter.h"
#include "einrichtung/assistent.h"
#include "einrichtung/befund.h"
#include "einrichtung/marke.h"
#include "einrichtung/optionen.h"
#include "einrichtung/texte.h"
#include "einrichtung/vorhaben.h"
#include "fenster/arbeiter.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;

namespace vtro::fenster {

class ZustandSeite;


// How to start the wizard as root on a Linux desktop; part of the error without a display.
inline constexpr std::string_view StartAnleitung = einrichtung::wort::StartAnleitung;

// Time limits of the window's actions.
using Fristen = einrichtung::Fristen;

// Runs the wizard until its window closes and returns the error of a failed setup run (or of
// the window itself). Without a display: "InitApp: …". When `ktx` is cancelled (SIGINT,
// SIGTERM) the window is asked to close, as by its title bar.
basis::Status Zeigen(const einrichtung::Optionen& o, const basis::Kontext& ktx);

// The window. Its widgets carry object names (feldHost, wahlDatenbank, knopfWeiter, …) so
// tests can drive them.
class Assistent : public QWidget {
  Q_OBJECT

 public:
  explicit Assistent(einrichtung::Optionen o, Fristen fristen = {}, QWidget* parent = nullptr);
  ~Assistent() override;

  // The page shown, 0 to 7.
  int Aktuell() const { return aktuell_; }
  // The error of a failed setup run, or of a panic; none otherwise.
  const std::optional<basis::Error>& Fehler() const { return fehler_; }
  // Any worker action running (also the network check).
  bool Beschaeftigt() const;

 signals:
  // The window has closed (its close was accepted).
  void geschlossen();

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  void bauen();
  QWidget* seite0();
  QWidget* seite1();
  QWidget* seite2();
  QWidget* seite3();
  QWidget* seite4();
  QWidget* seite5();
  QWidget* seite6();
  QWidget* seite7();

  void zeige(int index);
  void weiter();
  void zurueck();

  void voraussetzungenZeigen();
  void netzPruefen();
  void zugangAusFeldern();
  void seite1Sperren(bool gesperrt, const std::string& text);
  void verbinden();
  void datenbankGewaehlt(int index);
  void eigenfirmaGewaehlt(int index);
  bool rolleUndEigenfirmaUebernehmen();
  void einrichten();
  void zeileAnhaengen(const std::string& zeile, int nummer);
  void fertigMelden(basis::Status s, const std::string& abdruck, const std::string& csrPfad,
                    std::optional<basis::Ergebnis<std::string>> kopie);
  void abdruckFuellen(const std::string& abdruck, const std::string& csrPfad,
                      std::optional<basis::Ergebnis<std::string>> kopie = std::nullopt);
  void antragSpeichern();
  void antragSchreiben(std::string inhalt);
  void zertifikatEinlegen();
  void zertifikatEingelegt(const std::string& pfad);
  // While the file work of pages 4 and 5 runs on the worker: `text` says what runs and the
  // pages' buttons are disabled; an empty text ends it.
  void dateiarbeit(const std::string& text);
  void dienstStarten();
  void zeigeFertig(bool laeuft);
  void melde(const QString& titel, const QString& text);
  void panik(const std::string& wert);
  // Runs a handler; an exception becomes the panic box and closes the window.
  template <class F>
  void schuetzen(F&& f);

  einrichtung::Optionen o_;
  Fristen fristen_;
  einrichtung::Lage lage_;
  einrichtung::Vorhaben vorhaben_;
  std::optional<basis::Error> fehler_;
  std::unique_ptr<Arbeiter> arbeiter_;  // database actions, the setup run, the service start
  std::unique_ptr<Arbeiter> netz_;      // the network check of page 0
  std::vector<db::Partner> partner_;
  std::string csrPfad_;
  int aktuell_ = 0;
  unsigned anfrage_ = 0;  // number of the latest page-1 action; older answers are dropped
  bool root_ = false;
  std::optional<einrichtung::Befund> netzBefund_;
  bool laufAktiv_ = false;
  bool anhaltenGewuenscht_ = false;
  std::optional<basis::Abbrecher> laufAnhalten_;
  bool schliessenWartet_ = false;

  QStackedWidget* seiten_ = nullptr;
  QLabel* kopfzeile_ = nullptr;
  QPushButton* knopfZurueck_ = nullptr;
  QPushButton* knopfWeiter_ = nullptr;
  QPlainTextEdit* rechnerListe_ = nullptr;
  QLineEdit* feldHost_ = nullptr;
  QLineEdit* feldPort_ = nullptr;
  QLineEdit* feldBenutzer_ = nullptr;
  QLineEdit* feldKennwort_ = nullptr;
  QPushButton* knopfVerbinden_ = nullptr;
  QComboBox* wahlDatenbank_ = nullptr;
  QPlainTextEdit* dbMeldung_ = nullptr;
  QComboBox* wahlRolle_ = nullptr;
  QComboBox* wahlEigenfirma_ = nullptr;
  QLabel* eigenfirmaInfo_ = nullptr;
  QPlainTextEdit* zusammenfassung_ = nullptr;
  QPushButton* knopfEinrichten_ = nullptr;
  QProgressBar* balken_ = nullptr;
  QPushButton* knopfAntragF_ = nullptr;
  QLabel* antragStatusF_ = nullptr;
  QLabel* balkenText_ = nullptr;
  QPlainTextEdit* bericht_ = nullptr;
  QPushButton* knopfWeiterZum_ = nullptr;
  QPlainTextEdit* abdruckFeld_ = nullptr;
  QLabel* zertStatus_ = nullptr;
  QPushButton* knopfAntrag5_ = nullptr;
  QPushButton* knopfZertifikat_ = nullptr;
  QPushButton* knopfSpaeter_ = nullptr;
  QPlainTextEdit* fertigText_ = nullptr;
  ZustandSeite* zustand_ = nullptr;  // page 6
};

}  // namespace vtro::fenster
