// Page 6 of the setup window, "Diese Installation": what this installation serves and since
// when, the console commands for a closer look, and the one repair the window offers —
// checking and renewing the privilege hardening of the application's core schema with a
// PostgreSQL administrator's credentials, which are used once and not stored.
#pragma once

#include <QWidget>

#include <chrono>
#include <string>

#include "einrichtung/marke.h"
#include "fenster/arbeiter.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace vtro::fenster {

class ZustandSeite : public QWidget {
  Q_OBJECT
 public:
  // The installation's situation (its mark names database, server, port, time, version)
  // and the window's worker, shared with the rest of the window.
  // `keinDienst`: what to say when no service is registered (empty when one is).
  ZustandSeite(const einrichtung::Lage& lage, Arbeiter& arbeiter, std::string keinDienst = {},
               QWidget* parent = nullptr);
  ~ZustandSeite() override;
  void zeigeZustand();         // fills the state text (call when the page is shown)
  bool Beschaeftigt() const;   // a repair (or its connection) is running
  void Abbrechen();            // the window closes: cancel a running repair

  // How long a repair may take as a whole, connection included (a server that accepts and
  // never answers is only ended by this). Default: one minute.
  void setzeFrist(std::chrono::steady_clock::duration frist) { frist_ = frist; }

 signals:
  void schliessenGewuenscht();  // the page's "Schliessen"
  void beschaeftigtGeaendert(bool laeuft);

 private:
  void haertungReparieren();
  void setzeBeschaeftigt(bool laeuft);
  void zeigeText(const std::string& text);

  einrichtung::Lage lage_;
  std::string keinDienst_;
  Arbeiter& arbeiter_;
  std::chrono::steady_clock::duration frist_ = std::chrono::minutes(1);
  QPlainTextEdit* zustandText_ = nullptr;
  QLineEdit* rHost_ = nullptr;
  QLineEdit* rPort_ = nullptr;
  QLineEdit* rBenutzer_ = nullptr;
  QLineEdit* rKennwort_ = nullptr;
  QPushButton* knopfReparieren_ = nullptr;
  QPushButton* knopfSchliessen_ = nullptr;
  QLabel* laeuftZeile_ = nullptr;
  bool beschaeftigt_ = false;
};

}  // namespace vtro::fenster
