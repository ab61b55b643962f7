// The setup wizard's Qt window: one window with eight pages that leads an administrator from
// the prerequisites through the database choice and the setup run to the certificate, or opens
// on the state page of an installation that is set up. The flow, its texts and its actions
// live in einrichtung/ablauf.h; this window is one face of it.
//
// Everything slow (database, network, the setup run, the service start) runs on the flow's
// worker; the page says what runs and its inputs are disabled meanwhile. The administrator's
// password lives only in the password field and in the plan in memory.
#pragma once

#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "basis/fehler.h"
#include "basis/kontext.h"
#include "einrichtung/ablauf.h"
#include "einrichtung/assistent.h"
#include "einrichtung/optionen.h"
#include "einrichtung/texte.h"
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

// The window: the Qt face of the setup flow (einrichtung::Ablauf). It builds the pages, shows
// what the flow sets and forwards every click; the flow decides. Its widgets carry object names
// (feldHost, wahlDatenbank, knopfWeiter, …) so tests can drive them.
class Assistent : public QWidget, private einrichtung::Sicht {
  Q_OBJECT

 public:
  explicit Assistent(einrichtung::Optionen o, Fristen fristen = {}, QWidget* parent = nullptr);
  ~Assistent() override;

  // The page shown, 0 to 7 in the order of einrichtung::Seite.
  int Aktuell() const;
  // The error of a failed setup run, or of a panic; none otherwise.
  const std::optional<basis::Error>& Fehler() const;
  // Any worker action running (also the network check).
  bool Beschaeftigt() const;

 signals:
  // The window has closed (its close was accepted).
  void geschlossen();

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  void bauen();
  QWidget* seite(einrichtung::Seite s);
  QWidget* seiteVoraussetzungen();
  QWidget* seiteZugang();
  QWidget* seiteRolleUndEigenfirma();
  QWidget* seiteZusammenfassung();
  QWidget* seiteLauf();
  QWidget* seiteZertifikat();
  QWidget* seiteInstallation();
  QWidget* seiteFertig();
  QWidget* element(einrichtung::Element e) const;
  // Runs a handler; an exception becomes the flow's panic.
  template <class F>
  void schuetzen(F&& f);

  // einrichtung::Sicht
  void SeiteZeigen(einrichtung::Seite s) override;
  void TextSetzen(einrichtung::Element e, std::string_view text) override;
  void TextAnhaengen(einrichtung::Element e, std::string_view text) override;
  void Freigeben(einrichtung::Element e, bool frei) override;
  void Sichtbar(einrichtung::Element e, bool sichtbar) override;
  void ListeSetzen(einrichtung::Element e, const std::vector<std::string>& eintraege) override;
  std::string Eingabe(einrichtung::Element e) override;
  int Gewaehlt(einrichtung::Element e) override;
  void Fortschritt(int schritt) override;
  void Melden(einrichtung::Box art, std::string_view titel, std::string_view text) override;
  bool Fragen(einrichtung::Frage f, std::string_view titel, std::string_view text) override;
  std::optional<std::string> DateiWaehlen(einrichtung::Dateiwahl art, std::string_view titel,
                                          std::string_view filter, std::string_view vorschlag) override;
  bool ZustandBeschaeftigt() override;
  void ZustandAbbrechen() override;
  void Schliessen() override;
  // The window never leads the console's dialogue.
  void Ausgeben(std::string_view) override {}
  basis::Ergebnis<std::string> Zeile(std::string_view, bool) override { return basis::Error(basis::ErrAbgebrochen); }

  einrichtung::Optionen o_;
  std::unique_ptr<einrichtung::Ablauf> ablauf_;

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
  ZustandSeite* zustand_ = nullptr;  // page Installation
};

}  // namespace vtro::fenster
