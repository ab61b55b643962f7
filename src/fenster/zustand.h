// Page 6 of the setup window, "Diese Installation": the Qt face of the state page's flow
// (einrichtung/zustand.h). It lays out the state text, the repair's entries and buttons, shows
// what the flow sets and forwards the clicks; the flow decides.
#pragma once

#include <QWidget>

#include <chrono>
#include <memory>
#include <string>

#include "einrichtung/felder.h"
#include "einrichtung/marke.h"
#include "einrichtung/zustand.h"
#include "fenster/arbeiter.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace vtro::fenster {

class ZustandSeite : public QWidget, private einrichtung::Felder {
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
  void setzeFrist(std::chrono::steady_clock::duration frist) { ablauf_->FristSetzen(frist); }

 signals:
  void schliessenGewuenscht();  // the page's "Schliessen"
  void beschaeftigtGeaendert(bool laeuft);

 private:
  QWidget* element(einrichtung::Element e) const;
  // einrichtung::Felder
  void TextSetzen(einrichtung::Element e, std::string_view text) override;
  void Freigeben(einrichtung::Element e, bool frei) override;
  void Sichtbar(einrichtung::Element e, bool sichtbar) override;
  std::string Eingabe(einrichtung::Element e) override;
  void Melden(einrichtung::Box art, std::string_view titel, std::string_view text) override;

  QPlainTextEdit* zustandText_ = nullptr;
  QLineEdit* rHost_ = nullptr;
  QLineEdit* rPort_ = nullptr;
  QLineEdit* rBenutzer_ = nullptr;
  QLineEdit* rKennwort_ = nullptr;
  QPushButton* knopfReparieren_ = nullptr;
  QPushButton* knopfSchliessen_ = nullptr;
  QLabel* laeuftZeile_ = nullptr;
  std::unique_ptr<einrichtung::Zustandsablauf> ablauf_;
};

}  // namespace vtro::fenster
