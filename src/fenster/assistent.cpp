/*
 * Shows the setup wizard as a Qt window and runs it until it closes. Clicks and list choices pass
 * through schuetzen() into the flow ablauf_, which decides what happens; the flow answers through
 * the view methods, and element() finds the widget for an Element. The constructor creates the
 * flow, then the pages, then starts the flow: the pages ask it for the situation and the worker,
 * and its first calls need the widgets. Closing goes through closeEvent(), where the flow can
 * refuse. Zeigen() supplies the application object if there is none, waits in a local event loop
 * and returns the flow's error.
 */
#include "fenster/assistent.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QAbstractButton>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <utility>

#include "einrichtung/texte.h"
#include "geheim/geheim.h"
#include "plattform/datei.h"
#include "plattform/plattform.h"
#include "fenster/zustand.h"

namespace vtro::fenster {

using basis::Error;
using basis::Status;
using einrichtung::Element;
using einrichtung::Seite;
namespace W = einrichtung::wort;

namespace {

// The line end the flow gets for its multi-line fields. The hints shown in labels are built with
// "\n" instead.
constexpr std::string_view RN = "\r\n";

// Every text the window shows passes the redaction.
QString q(std::string_view s) {
  // Held in a local because fromUtf8 reads through the bare pointer; the size goes along, so no
  // terminator is relied on.
  const std::string t = geheim::Redigiert(s);
  return QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size()));
}
// The way back from Qt, without redaction: the flow needs an entry such as the password as it was
// typed.
std::string s8(const QString& s) { return s.toUtf8().toStdString(); }

// These helpers create widgets without a parent. Adding them to a page's layout makes the page
// their owner, so a widget that is never added to one would leak.
QPlainTextEdit* textfeld(const char* name) {
  auto* t = new QPlainTextEdit;
  t->setObjectName(name);
  t->setReadOnly(true);
  t->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  return t;
}

QPushButton* knopf(std::string_view text, const char* name) {
  auto* k = new QPushButton(q(text));
  k->setObjectName(name);
  return k;
}

QComboBox* liste(const char* name) {
  auto* c = new QComboBox;
  c->setObjectName(name);
  return c;
}

// Sets the text of a read-only field; the line ends "\r\n" become line breaks of the field.
void setzen(QPlainTextEdit* t, std::string_view text) { t->setPlainText(q(text)); }
// insertPlainText writes at the cursor and replaces a selection, and the user can move both in a
// read-only field; hence the jump to the end first. The second jump scrolls to the new text.
// appendPlainText would not do: it starts a new paragraph with each call and would tear a line
// that arrives in two pieces.
void anhaengen(QPlainTextEdit* t, std::string_view text) {
  t->moveCursor(QTextCursor::End);
  t->insertPlainText(q(text));
  t->moveCursor(QTextCursor::End);
}

QVBoxLayout* seitenLayout(QWidget* s) {
  auto* l = new QVBoxLayout(s);
  l->setContentsMargins(9, 9, 9, 9);
  l->setSpacing(6);
  return l;
}

// The text of a fatal Qt message while the application starts (no display): reported as the
// window's start error instead of Qt's abort.
// Qt's last warning before it gives up names the cause ("could not connect to display :1").
std::string& letzteWarnung() {
  static std::string w;
  return w;
}
// Message handler for the time in which QApplication is constructed. Messages that are not fatal
// are not printed; the latest warning or critical one is remembered, a later one replacing it,
// until a fatal message needs a reason.
void fatalBeimStart(QtMsgType typ, const QMessageLogContext&, const QString& text) {
  if (typ != QtFatalMsg) {
    if (typ == QtWarningMsg || typ == QtCriticalMsg) letzteWarnung() = s8(text);
    return;
  }
  // The fatal text itself is only the fallback. With an earlier warning "could not connect to
  // display :1", the reason is built from that warning and the fatal message's own words are
  // dropped.
  const std::string grund =
      letzteWarnung().empty() ? s8(text) : einrichtung::oberflaecheNichtErreichbar(letzteWarnung());
  const std::string z = einrichtung::initAppZeile(grund);
  (void)plattform::StderrSchreiben(geheim::Redigiert(z));
  // Returning from a fatal message would let Qt abort. _Exit ends the process at once with code 1
  // and runs no static destructors, which matters because the QApplication constructor is still on
  // the stack here.
  std::_Exit(1);
}

}  // namespace

// Wrapper for calls from a slot into the flow. Exceptions must not travel through Qt's event loop,
// so they end here and become the flow's panic, with their text or, for a type not derived from
// std::exception, a fixed one. A new button or list handler that calls the flow belongs in here
// too.
template <class F>
void Assistent::schuetzen(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    ablauf_->Panik(e.what());
  } catch (...) {
    ablauf_->Panik(std::string(W::UnbekannteAusnahme));
  }
}

Assistent::Assistent(einrichtung::Optionen o, Fristen fristen, QWidget* parent) : QWidget(parent), o_(o) {
  // o can be moved here because o_ took its copy in the initialiser list; bauen() reads the
  // version and KeinDienst from that copy. Results of the worker reach this window as queued
  // calls.
  ablauf_ = std::make_unique<einrichtung::Ablauf>(std::move(o), fristen, static_cast<einrichtung::Sicht&>(*this),
                                                  AufFenster(this), std::string(RN));
  bauen();
  ablauf_->Beginnen();
}

Assistent::~Assistent() {
  // The state page uses the flow's worker: it goes first. The flow then stops a setup run after
  // its step, cancels every other action and waits for its threads.
  zustand_->Abbrechen();
  // The page is also a child of the stack; deleting it here takes it out of there, so it is not
  // deleted twice. The pointer is cleared because the flow may still ask ZustandBeschaeftigt()
  // while it winds down. The other widgets outlive the flow: they go only in the QWidget
  // destructor, after this body.
  delete zustand_;
  zustand_ = nullptr;
  ablauf_.reset();
}

// Page, error and busy state are read from the flow each time; the window keeps no copy that could
// fall out of step.
int Assistent::Aktuell() const { return static_cast<int>(ablauf_->Aktuell()); }
const std::optional<basis::Error>& Assistent::Fehler() const { return ablauf_->Fehler(); }
bool Assistent::Beschaeftigt() const { return ablauf_->Beschaeftigt(); }

// --- building ---

void Assistent::bauen() {
  setWindowTitle(q(einrichtung::kopfText(o_.Fassung)));
  setMinimumSize(720, 560);
  resize(760, 600);
  auto* l = new QVBoxLayout(this);
  kopfzeile_ = new QLabel(q(W::Platzhalter));
  kopfzeile_->setObjectName("kopfzeile");
  QFont f = kopfzeile_->font();
  f.setPointSize(12);
  f.setBold(true);
  kopfzeile_->setFont(f);
  l->addWidget(kopfzeile_);
  seiten_ = new QStackedWidget;
  seiten_->setContentsMargins(0, 0, 0, 0);
  l->addWidget(seiten_, 1);
  auto* leiste = new QHBoxLayout;
  leiste->setContentsMargins(0, 0, 0, 0);
  leiste->addStretch(1);
  knopfZurueck_ = knopf(W::Zurueck, "knopfZurueck");
  knopfWeiter_ = knopf(W::Weiter, "knopfWeiter");
  leiste->addWidget(knopfZurueck_);
  leiste->addWidget(knopfWeiter_);
  // The row's buttons have no parent until now; adding the row to the window's layout hands them
  // to the window.
  l->addLayout(leiste);
  connect(knopfZurueck_, &QPushButton::clicked, this, [this] { schuetzen([this] { ablauf_->Zurueck(); }); });
  connect(knopfWeiter_, &QPushButton::clicked, this, [this] { schuetzen([this] { ablauf_->Weiter(); }); });

  // The stack holds the pages in the order of einrichtung::Seite: a page's index is its value.
  for (int i = 0; i < einrichtung::SeitenZahl; ++i) seiten_->addWidget(seite(static_cast<Seite>(i)));
}

QWidget* Assistent::seite(Seite s) {
  switch (s) {
    case Seite::Voraussetzungen: return seiteVoraussetzungen();
    case Seite::Zugang: return seiteZugang();
    case Seite::RolleUndEigenfirma: return seiteRolleUndEigenfirma();
    case Seite::Zusammenfassung: return seiteZusammenfassung();
    case Seite::Lauf: return seiteLauf();
    case Seite::Zertifikat: return seiteZertifikat();
    case Seite::Installation: return seiteInstallation();
    case Seite::Fertig: return seiteFertig();
  }
  // Reached only for a value without a case above. The empty page still takes its place in the
  // stack, so the indexes of the pages after it stay right.
  return new QWidget;
}

QWidget* Assistent::seiteVoraussetzungen() {
  auto* s = new QWidget;
  auto* l = seitenLayout(s);
  l->addWidget(new QLabel(q(W::VoraussetzungenEinleitung)));
  rechnerListe_ = textfeld("rechnerListe");
  l->addWidget(rechnerListe_);
  return s;
}

QWidget* Assistent::seiteZugang() {
  auto* s = new QWidget;
  auto* l = seitenLayout(s);
  l->addWidget(new QLabel(q(einrichtung::zugangHinweis("\n"))));
  auto* g = new QGridLayout;
  feldHost_ = new QLineEdit;
  feldHost_->setObjectName("feldHost");
  feldPort_ = new QLineEdit;
  feldPort_->setObjectName("feldPort");
  feldBenutzer_ = new QLineEdit;
  feldBenutzer_->setObjectName("feldBenutzer");
  feldKennwort_ = new QLineEdit;
  feldKennwort_->setObjectName("feldKennwort");
  // Hides the characters on the screen only; text(), and with it Eingabe(), still returns them in
  // clear.
  feldKennwort_->setEchoMode(QLineEdit::Password);
  const std::pair<std::string_view, QLineEdit*> zeilen[] = {{W::FeldServer, feldHost_},
                                                             {W::FeldPort, feldPort_},
                                                             {W::FeldBenutzer, feldBenutzer_},
                                                             {W::FeldKennwort, feldKennwort_}};
  // Label and field share a row, and r moves on only after the field: the server pair lands in
  // (0,0) and (0,1), the port pair in (1,0) and (1,1).
  int r = 0;
  for (const auto& [name, feld] : zeilen) {
    g->addWidget(new QLabel(q(name)), r, 0);
    g->addWidget(feld, r++, 1);
  }
  l->addLayout(g);
  auto* reihe = new QHBoxLayout;
  knopfVerbinden_ = knopf(W::KnopfVerbinden, "knopfVerbinden");
  reihe->addWidget(knopfVerbinden_);
  reihe->addStretch(1);
  l->addLayout(reihe);
  l->addWidget(new QLabel(q(W::DatenbankWahl)));
  wahlDatenbank_ = liste("wahlDatenbank");
  l->addWidget(wahlDatenbank_);
  dbMeldung_ = textfeld("dbMeldung");
  l->addWidget(dbMeldung_);
  connect(knopfVerbinden_, &QPushButton::clicked, this, [this] { schuetzen([this] { ablauf_->Verbinden(); }); });
  // currentIndexChanged fires for changes made by code as well as by the user, and passes -1 when
  // nothing is chosen. ListeSetzen() therefore blocks it while it refills the list.
  connect(wahlDatenbank_, &QComboBox::currentIndexChanged, this,
          [this](int i) { schuetzen([this, i] { ablauf_->DatenbankGewaehlt(i); }); });
  return s;
}

QWidget* Assistent::seiteRolleUndEigenfirma() {
  auto* s = new QWidget;
  auto* l = seitenLayout(s);
  l->addWidget(new QLabel(q(einrichtung::rolleHinweis("\n"))));
  l->addWidget(new QLabel(q(W::RolleFrage)));
  // Unlike the list further down, this one gets no handler here: the flow can read the choice
  // through Gewaehlt() when it needs it.
  wahlRolle_ = liste("wahlRolle");
  l->addWidget(wahlRolle_);
  l->addSpacing(8);
  l->addWidget(new QLabel(q(einrichtung::eigenfirmaFrage("\n"))));
  wahlEigenfirma_ = liste("wahlEigenfirma");
  l->addWidget(wahlEigenfirma_);
  eigenfirmaInfo_ = new QLabel;
  eigenfirmaInfo_->setObjectName("eigenfirmaInfo");
  l->addWidget(eigenfirmaInfo_);
  l->addStretch(1);
  connect(wahlEigenfirma_, &QComboBox::currentIndexChanged, this,
          [this](int i) { schuetzen([this, i] { ablauf_->EigenfirmaGewaehlt(i); }); });
  return s;
}

QWidget* Assistent::seiteZusammenfassung() {
  auto* s = new QWidget;
  auto* l = seitenLayout(s);
  l->addWidget(new QLabel(q(W::NochNichtsVeraendert)));
  zusammenfassung_ = textfeld("zusammenfassung");
  l->addWidget(zusammenfassung_);
  auto* reihe = new QHBoxLayout;
  reihe->addStretch(1);
  knopfEinrichten_ = knopf(W::KnopfEinrichten, "knopfEinrichten");
  reihe->addWidget(knopfEinrichten_);
  l->addLayout(reihe);
  connect(knopfEinrichten_, &QPushButton::clicked, this, [this] { schuetzen([this] { ablauf_->Einrichten(); }); });
  return s;
}

QWidget* Assistent::seiteLauf() {
  auto* s = new QWidget;
  auto* l = seitenLayout(s);
  balkenText_ = new QLabel(q(W::Platzhalter));
  balkenText_->setObjectName("balkenText");
  l->addWidget(balkenText_);
  balken_ = new QProgressBar;
  balken_->setObjectName("balken");
  // Fortschritt() sets the bar's value directly, so 3 stands for 3 of 8 steps. QProgressBar
  // ignores a value outside the range; a different number of steps needs a new upper bound here.
  balken_->setRange(0, 8);
  balken_->setValue(0);
  balken_->setFormat(q(W::SchritteFormat));
  l->addWidget(balken_);
  bericht_ = textfeld("bericht");
  l->addWidget(bericht_);
  auto* reihe = new QHBoxLayout;
  knopfAntragF_ = knopf(W::KnopfAntragSpeichern, "knopfAntragF");
  // A widget hidden explicitly stays hidden when its page is shown, so the button appears only
  // after Sichtbar(AntragLauf, true). The button that leads on starts disabled in the same way and
  // waits for Freigeben().
  knopfAntragF_->hide();
  reihe->addWidget(knopfAntragF_);
  antragStatusF_ = new QLabel;
  antragStatusF_->setObjectName("antragStatusF");
  reihe->addWidget(antragStatusF_);
  reihe->addStretch(1);
  knopfWeiterZum_ = knopf(W::Weiter, "knopfWeiterZum");
  knopfWeiterZum_->setEnabled(false);
  reihe->addWidget(knopfWeiterZum_);
  l->addLayout(reihe);
  connect(knopfAntragF_, &QPushButton::clicked, this, [this] { schuetzen([this] { ablauf_->AntragSpeichern(); }); });
  connect(knopfWeiterZum_, &QPushButton::clicked, this, [this] { schuetzen([this] { ablauf_->WeiterNachLauf(); }); });
  return s;
}

QWidget* Assistent::seiteZertifikat() {
  auto* s = new QWidget;
  auto* l = seitenLayout(s);
  abdruckFeld_ = textfeld("abdruckFeld");
  l->addWidget(abdruckFeld_);
  zertStatus_ = new QLabel;
  zertStatus_->setObjectName("zertStatus");
  l->addWidget(zertStatus_);
  auto* reihe = new QHBoxLayout;
  knopfAntrag5_ = knopf(W::KnopfAntragSpeichern, "knopfAntrag5");
  knopfZertifikat_ = knopf(W::KnopfZertifikat, "knopfZertifikat");
  knopfSpaeter_ = knopf(W::Spaeter, "knopfSpaeter");
  reihe->addWidget(knopfAntrag5_);
  reihe->addWidget(knopfZertifikat_);
  reihe->addStretch(1);
  reihe->addWidget(knopfSpaeter_);
  l->addLayout(reihe);
  connect(knopfAntrag5_, &QPushButton::clicked, this, [this] { schuetzen([this] { ablauf_->AntragSpeichern(); }); });
  connect(knopfZertifikat_, &QPushButton::clicked, this, [this] { schuetzen([this] { ablauf_->ZertifikatEinlegen(); }); });
  // Does not call the flow itself: close() leads to closeEvent(), which asks it, as for the
  // window's own close button.
  connect(knopfSpaeter_, &QPushButton::clicked, this, [this] { close(); });
  return s;
}

QWidget* Assistent::seiteInstallation() {
  // KeinDienst is optional; calling an empty std::function would throw, so an unset one becomes an
  // empty text. The page shares the flow's worker, which is why it has to be deleted before the
  // flow.
  auto* z = new ZustandSeite(ablauf_->Situation(), ablauf_->Werker(), o_.KeinDienst ? o_.KeinDienst() : std::string());
  z->setObjectName("zustandSeite");
  connect(z, &ZustandSeite::schliessenGewuenscht, this, [this] { close(); });
  // Only the end of a repair is passed on to the flow; its beginning is ignored here.
  connect(z, &ZustandSeite::beschaeftigtGeaendert, this, [this](bool laeuft) {
    if (!laeuft) schuetzen([this] { ablauf_->ZustandFertig(); });
  });
  // SeiteZeigen() and the destructor use this pointer without a check, so bauen() has to build
  // this page in each run, even if it is never shown.
  zustand_ = z;
  return z;
}

QWidget* Assistent::seiteFertig() {
  auto* s = new QWidget;
  auto* l = seitenLayout(s);
  fertigText_ = textfeld("fertigText");
  l->addWidget(fertigText_);
  auto* reihe = new QHBoxLayout;
  reihe->addStretch(1);
  auto* zu = knopf(W::Schliessen, "knopfFertigSchliessen");
  reihe->addWidget(zu);
  l->addLayout(reihe);
  connect(zu, &QPushButton::clicked, this, [this] { close(); });
  return s;
}

// --- the view of the flow ---

QWidget* Assistent::element(Element e) const {
  // A new Element of this window needs a case here, otherwise it ends in the default and the text
  // calls pass over it silently. The progress bar has no case: Fortschritt() reaches it directly.
  switch (e) {
    case Element::Kopfzeile: return kopfzeile_;
    case Element::Zurueck: return knopfZurueck_;
    case Element::Weiter: return knopfWeiter_;
    case Element::RechnerListe: return rechnerListe_;
    case Element::Host: return feldHost_;
    case Element::Port: return feldPort_;
    case Element::Benutzer: return feldBenutzer_;
    case Element::Kennwort: return feldKennwort_;
    case Element::Verbinden: return knopfVerbinden_;
    case Element::DatenbankWahl: return wahlDatenbank_;
    case Element::DatenbankMeldung: return dbMeldung_;
    case Element::RolleWahl: return wahlRolle_;
    case Element::EigenfirmaWahl: return wahlEigenfirma_;
    case Element::EigenfirmaInfo: return eigenfirmaInfo_;
    case Element::Zusammenfassung: return zusammenfassung_;
    case Element::Einrichten: return knopfEinrichten_;
    case Element::BalkenText: return balkenText_;
    case Element::Bericht: return bericht_;
    case Element::AntragLauf: return knopfAntragF_;
    case Element::AntragStatusLauf: return antragStatusF_;
    case Element::WeiterLauf: return knopfWeiterZum_;
    case Element::Abdruck: return abdruckFeld_;
    case Element::ZertStatus: return zertStatus_;
    case Element::AntragZertifikat: return knopfAntrag5_;
    case Element::Zertifikat: return knopfZertifikat_;
    case Element::Spaeter: return knopfSpaeter_;
    case Element::FertigText: return fertigText_;
    default: return nullptr;  // the state page's fields belong to its own face (zustand.h)
  }
}

void Assistent::SeiteZeigen(Seite s) {
  seiten_->setCurrentIndex(static_cast<int>(s));
  // The state text is built anew each time the page comes up, not once when the page is created.
  if (s == Seite::Installation) zustand_->zeigeZustand();
}

void Assistent::TextSetzen(Element e, std::string_view text) {
  // qobject_cast gives null for a null pointer as well as for another type. An element without a
  // widget here, or one that is a list, therefore falls through the four branches and nothing
  // happens.
  QWidget* w = element(e);
  if (auto* t = qobject_cast<QPlainTextEdit*>(w))
    setzen(t, text);
  else if (auto* l = qobject_cast<QLabel*>(w))
    l->setText(q(text));
  else if (auto* k = qobject_cast<QAbstractButton*>(w))
    k->setText(q(text));
  else if (auto* f = qobject_cast<QLineEdit*>(w))
    f->setText(q(text));
}

void Assistent::TextAnhaengen(Element e, std::string_view text) {
  if (auto* t = qobject_cast<QPlainTextEdit*>(element(e))) anhaengen(t, text);
}

// Precondition here and in Sichtbar(): e has its own case in element(). The pointer is used
// directly, without the cast that turns null into "do nothing" elsewhere.
void Assistent::Freigeben(Element e, bool frei) { element(e)->setEnabled(frei); }
void Assistent::Sichtbar(Element e, bool sichtbar) { element(e)->setVisible(sichtbar); }

void Assistent::ListeSetzen(Element e, const std::vector<std::string>& eintraege) {
  auto* c = qobject_cast<QComboBox*>(element(e));
  // The first addItem on an empty list selects entry 0, and the last line takes that back to -1.
  // Unblocked, the flow would receive 0 and then -1 as if the user had chosen them. Afterwards
  // nothing is selected, and Gewaehlt() returns -1 until the user picks an entry.
  QSignalBlocker sperre(c);
  c->clear();
  for (const auto& t : eintraege) c->addItem(q(t));
  c->setCurrentIndex(-1);
}

std::string Assistent::Eingabe(Element e) {
  auto* f = qobject_cast<QLineEdit*>(element(e));
  return f ? s8(f->text()) : std::string();
}

int Assistent::Gewaehlt(Element e) {
  auto* c = qobject_cast<QComboBox*>(element(e));
  // -1 means either that nothing is chosen or that e is not a list; otherwise the index counts
  // from 0 in the order given to ListeSetzen().
  return c ? c->currentIndex() : -1;
}

void Assistent::Fortschritt(int schritt) { balken_->setValue(schritt); }

void Assistent::Melden(einrichtung::Box art, std::string_view titel, std::string_view text) {
  const QMessageBox::Icon symbol = art == einrichtung::Box::Kritisch      ? QMessageBox::Critical
                                   : art == einrichtung::Box::Information ? QMessageBox::Information
                                                                          : QMessageBox::Warning;
  QMessageBox box(symbol, q(titel), q(text), QMessageBox::Ok, this);
  // Blocks the caller until the box is dismissed, but in a nested event loop: queued results of
  // the worker can still arrive and change the page behind the box.
  box.exec();
}

bool Assistent::Fragen(einrichtung::Frage f, std::string_view titel, std::string_view text) {
  QMessageBox frage(QMessageBox::Question, q(titel), q(text), QMessageBox::Yes | QMessageBox::No, this);
  if (f == einrichtung::Frage::Anhalten) frage.setObjectName("frageAnhalten");
  // Anything but Yes counts as no, including closing the box with Escape.
  return frage.exec() == QMessageBox::Yes;
}

std::optional<std::string> Assistent::DateiWaehlen(einrichtung::Dateiwahl art, std::string_view titel,
                                                   std::string_view filter, std::string_view vorschlag) {
  QFileDialog dlg(this, q(titel));
  // Keeps the dialog a Qt widget on each platform, so the object names set below belong to what is
  // really on the screen.
  dlg.setOption(QFileDialog::DontUseNativeDialog);
  if (art == einrichtung::Dateiwahl::AntragSpeichern) {
    dlg.setObjectName("dialogAntrag");
    dlg.setAcceptMode(QFileDialog::AcceptSave);
  } else {
    dlg.setObjectName("dialogZertifikat");
    dlg.setAcceptMode(QFileDialog::AcceptOpen);
    // Opening accepts only a file that exists. The save branch leaves the file mode alone, since a
    // new name must be possible there.
    dlg.setFileMode(QFileDialog::ExistingFile);
  }
  dlg.setNameFilter(q(filter));
  if (!vorschlag.empty()) dlg.selectFile(q(vorschlag));
  // Cancelling gives nullopt, not an empty path, so the caller can tell "no choice" from a name.
  if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return std::nullopt;
  return s8(dlg.selectedFiles().front());
}

// The pointer is null before the page is built and again once the destructor has deleted it; both
// count as not busy.
bool Assistent::ZustandBeschaeftigt() { return zustand_ != nullptr && zustand_->Beschaeftigt(); }

void Assistent::ZustandAbbrechen() {
  if (zustand_ != nullptr) zustand_->Abbrechen();
}

void Assistent::Schliessen() { close(); }

void Assistent::closeEvent(QCloseEvent* e) {
  // If the flow refuses, the event is ignored, the window stays open and geschlossen is not
  // emitted, so the loop in Zeigen() keeps running. A later close asks again.
  if (!ablauf_->Schliessen()) {
    e->ignore();
    return;
  }
  e->accept();
  emit geschlossen();
}

// --- entry ---

Status Zeigen(const einrichtung::Optionen& o, const basis::Kontext& ktx) {
  std::unique_ptr<QApplication> app;
  // An application that already exists is used as it is, without the display check, and is not
  // destroyed at the end; one created here goes when this function returns.
  if (QApplication::instance() == nullptr) {
    const auto& p = plattform::System();
    // Only catches the case in which none of the three variables is set. A DISPLAY of ":1" with no
    // server behind it passes, and the failure then shows up in the QApplication constructor,
    // where fatalBeimStart reports it.
    if (p.Umgebung("QT_QPA_PLATFORM").empty() && p.Umgebung("DISPLAY").empty() &&
        p.Umgebung("WAYLAND_DISPLAY").empty())
      return Error(einrichtung::ohneOberflaecheText());
    // QApplication keeps references to argc and argv for as long as it lives, hence static
    // storage.
    static int argc = 1;
    static char name[] = "vtro-connector";
    static char* argv[] = {name, nullptr};
    // Qt ends the process when no platform plugin starts: that becomes our InitApp error.
    qInstallMessageHandler(fatalBeimStart);
    app = std::make_unique<QApplication>(argc, argv);
    // Back to Qt's own handler: left installed, ours would swallow later warnings and end the
    // process on a fatal one as a start error.
    qInstallMessageHandler(nullptr);
  }
  std::optional<Error> fehler;
  {
    // The inner block destroys the window before the application object, as Qt requires of
    // widgets. fehler is declared outside so that the copy outlives the window and its flow.
    Assistent fenster(o);
    QPointer<Assistent> ziel(&fenster);
    // Cancelling only queues a close(), so the window is touched on its own thread whichever
    // thread cancels. It takes the usual way through closeEvent(), where the flow has its say.
    auto reg = ktx.BeiAbbruch([ziel] {
      QMetaObject::invokeMethod(
          ziel.data(), [ziel] {
            if (ziel) ziel->close();
          },
          Qt::QueuedConnection);
    });
    fenster.show();
    QEventLoop schleife;
    // The loop ends when the window is closed (its close event accepted).
    QObject::connect(&fenster, &Assistent::geschlossen, &schleife, &QEventLoop::quit, Qt::QueuedConnection);
    // A loop of its own instead of the application's exec(), so this also works inside an
    // application whose loop is already running.
    schleife.exec();
    reg.aufheben();
    // Read while the window still exists, since Fehler() returns a reference into the flow.
    fehler = fenster.Fehler();
  }
  if (fehler) return *fehler;
  return basis::Ok();
}

}  // namespace vtro::fenster
