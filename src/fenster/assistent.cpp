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

#include "basis/text.h"
#include "deployment/betreiber.h"
#include "einrichtung/lauf.h"
#include "einrichtung/netz.h"
#include "einrichtung/pruefung.h"
#include "einrichtung/sperre.h"
#include "einrichtung/texte.h"
#include "geheim/geheim.h"
#include "plattform/datei.h"
#include "plattform/plattform.h"
#include "fenster/zustand.h"

namespace vtro::fenster {

using basis::Error;
using basis::Status;
namespace W = einrichtung::wort;

namespace {

constexpr std::string_view RN = "\r\n";

// Every text the window shows passes the redaction.
QString q(std::string_view s) {
  const std::string t = geheim::Redigiert(s);
  return QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size()));
}
std::string s8(const QString& s) { return s.toUtf8().toStdString(); }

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
void fatalBeimStart(QtMsgType typ, const QMessageLogContext&, const QString& text) {
  if (typ != QtFatalMsg) {
    if (typ == QtWarningMsg || typ == QtCriticalMsg) letzteWarnung() = s8(text);
    return;
  }
  const std::string grund =
      letzteWarnung().empty() ? s8(text) : einrichtung::oberflaecheNichtErreichbar(letzteWarnung());
  const std::string z = einrichtung::initAppZeile(grund);
  (void)plattform::StderrSchreiben(geheim::Redigiert(z));
  std::_Exit(1);
}

}  // namespace

template <class F>
void Assistent::schuetzen(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    panik(e.what());
  } catch (...) {
    panik(std::string(einrichtung::wort::UnbekannteAusnahme));
  }
}

Assistent::Assistent(einrichtung::Optionen o, Fristen fristen, QWidget* parent)
    : QWidget(parent), o_(std::move(o)), fristen_(fristen) {
  auto p = [this](const std::string& wert) { panik(wert); };
  arbeiter_ = std::make_unique<Arbeiter>(AufFenster(this), p);
  netz_ = std::make_unique<Arbeiter>(AufFenster(this), p);
  lage_ = einrichtung::Ermitteln(o_.KonfigPfad, o_.CertDatei);
  vorhaben_ = einrichtung::PlanAus(o_);
  root_ = o_.Erhoeht;
  bauen();
}

Assistent::~Assistent() {
  // A setup run stops after its step; every other action is cancelled. Both threads end here.
  if (laufAnhalten_) (*laufAnhalten_)();
  if (!laufAktiv_) arbeiter_->Abbrechen();
  zustand_->Abbrechen();
  netz_->Abbrechen();
  // The state page uses the worker: it goes first.
  delete zustand_;
  zustand_ = nullptr;
  arbeiter_.reset();
  netz_.reset();
}

bool Assistent::Beschaeftigt() const {
  return arbeiter_->Laeuft() || netz_->Laeuft() || zustand_->Beschaeftigt();
}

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
  l->addLayout(leiste);
  connect(knopfZurueck_, &QPushButton::clicked, this, [this] { schuetzen([this] { zurueck(); }); });
  connect(knopfWeiter_, &QPushButton::clicked, this, [this] { schuetzen([this] { weiter(); }); });

  for (QWidget* s : {seite0(), seite1(), seite2(), seite3(), seite4(), seite5(), seite6(), seite7()})
    seiten_->addWidget(s);

  switch (lage_.Stufe) {
    case einrichtung::StufeOhneZertifikat:
      if (o_.AntragLesen) {
        auto a = o_.AntragLesen();
        if (!a) {
          setzen(abdruckFeld_, einrichtung::antragUnlesbarFeld(a.error(), RN));
        } else if (!a->first.empty()) {
          csrPfad_ = a->first;
          abdruckFuellen(a->second, a->first);
        }
      }
      zeige(5);
      break;
    case einrichtung::StufeEingerichtet:
      zeige(6);
      break;
    default:
      zeige(0);
      voraussetzungenZeigen();
      netzPruefen();
  }
}

QWidget* Assistent::seite0() {
  auto* s = new QWidget;
  auto* l = seitenLayout(s);
  l->addWidget(new QLabel(q(W::VoraussetzungenEinleitung)));
  rechnerListe_ = textfeld("rechnerListe");
  l->addWidget(rechnerListe_);
  return s;
}

QWidget* Assistent::seite1() {
  auto* s = new QWidget;
  auto* l = seitenLayout(s);
  l->addWidget(new QLabel(q(einrichtung::zugangHinweis("\n"))));
  auto* g = new QGridLayout;
  feldHost_ = new QLineEdit(q(vorhaben_.Host));
  feldHost_->setObjectName("feldHost");
  feldPort_ = new QLineEdit(q(vorhaben_.Port));
  feldPort_->setObjectName("feldPort");
  feldBenutzer_ = new QLineEdit(q(vorhaben_.AdminBenutzer));
  feldBenutzer_->setObjectName("feldBenutzer");
  feldKennwort_ = new QLineEdit;
  feldKennwort_->setObjectName("feldKennwort");
  feldKennwort_->setEchoMode(QLineEdit::Password);
  const std::pair<std::string_view, QLineEdit*> zeilen[] = {{W::FeldServer, feldHost_},
                                                             {W::FeldPort, feldPort_},
                                                             {W::FeldBenutzer, feldBenutzer_},
                                                             {W::FeldKennwort, feldKennwort_}};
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
  connect(knopfVerbinden_, &QPushButton::clicked, this, [this] { schuetzen([this] { verbinden(); }); });
  connect(wahlDatenbank_, &QComboBox::currentIndexChanged, this,
          [this](int i) { schuetzen([this, i] { datenbankGewaehlt(i); }); });
  return s;
}

QWidget* Assistent::seite2() {
  auto* s = new QWidget;
  auto* l = seitenLayout(s);
  l->addWidget(new QLabel(q(einrichtung::rolleHinweis("\n"))));
  l->addWidget(new QLabel(q(W::RolleFrage)));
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
          [this](int i) { schuetzen([this, i] { eigenfirmaGewaehlt(i); }); });
  return s;
}

QWidget* Assistent::seite3() {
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
  connect(knopfEinrichten_, &QPushButton::clicked, this, [this] { schuetzen([this] { einrichten(); }); });
  return s;
}

QWidget* Assistent::seite4() {
  auto* s = new QWidget;
  auto* l = seitenLayout(s);
  balkenText_ = new QLabel(q(W::Platzhalter));
  balkenText_->setObjectName("balkenText");
  l->addWidget(balkenText_);
  balken_ = new QProgressBar;
  balken_->setObjectName("balken");
  balken_->setRange(0, 8);
  balken_->setValue(0);
  balken_->setFormat(q(W::SchritteFormat));
  l->addWidget(balken_);
  bericht_ = textfeld("bericht");
  l->addWidget(bericht_);
  auto* reihe = new QHBoxLayout;
  knopfAntragF_ = knopf(W::KnopfAntragSpeichern, "knopfAntragF");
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
  connect(knopfAntragF_, &QPushButton::clicked, this, [this] { schuetzen([this] { antragSpeichern(); }); });
  connect(knopfWeiterZum_, &QPushButton::clicked, this, [this] {
    schuetzen([this] {
      if (fehler_)
        close();
      else
        zeige(5);
    });
  });
  return s;
}

QWidget* Assistent::seite5() {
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
  connect(knopfAntrag5_, &QPushButton::clicked, this, [this] { schuetzen([this] { antragSpeichern(); }); });
  connect(knopfZertifikat_, &QPushButton::clicked, this, [this] { schuetzen([this] { zertifikatEinlegen(); }); });
  connect(knopfSpaeter_, &QPushButton::clicked, this, [this] { close(); });
  return s;
}

QWidget* Assistent::seite6() {
  auto* z = new ZustandSeite(lage_, *arbeiter_, o_.KeinDienst ? o_.KeinDienst() : std::string());
  z->setObjectName("zustandSeite");
  connect(z, &ZustandSeite::schliessenGewuenscht, this, [this] { close(); });
  zustand_ = z;
  return z;
}

QWidget* Assistent::seite7() {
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

// --- navigation ---

void Assistent::zeige(int index) {
  aktuell_ = index;
  seiten_->setCurrentIndex(index);
  kopfzeile_->setText(q(einrichtung::seitenTitel(static_cast<einrichtung::Seite>(index))));
  knopfZurueck_->setEnabled(index == 2 || index == 3);
  knopfWeiter_->setVisible(index <= 2);
  knopfWeiter_->setText(q(W::Weiter));
  if (index == 0) knopfWeiter_->setEnabled(root_);
  if (index == 6) zustand_->zeigeZustand();
  if (index == 2) knopfWeiter_->setEnabled(true);
}

void Assistent::weiter() {
  switch (aktuell_) {
    case 0:
      if (!root_) return;
      zeige(1);
      knopfWeiter_->setEnabled(!vorhaben_.Datenbank.empty());
      break;
    case 1:
      if (vorhaben_.Datenbank.empty()) {
        melde(q(W::NochNichtsGewaehlt), q(W::ErstVerbinden));
        return;
      }
      zeige(2);
      break;
    case 2:
      if (!rolleUndEigenfirmaUebernehmen()) return;
      setzen(zusammenfassung_, einrichtung::zusammenfassungText(vorhaben_, lage_.Marke, RN));
      zeige(3);
      break;
    default:
      break;
  }
}

void Assistent::zurueck() {
  if (aktuell_ == 2) {
    zeige(1);
    knopfWeiter_->setEnabled(!vorhaben_.Datenbank.empty());
  } else if (aktuell_ == 3) {
    zeige(2);
  }
}

// --- page 0 ---

void Assistent::voraussetzungenZeigen() {
  setzen(rechnerListe_,
         einrichtung::befundeText(einrichtung::voraussetzungenBefunde(root_, lage_, netzBefund_, o_.CloudURL), RN));
}

void Assistent::netzPruefen() {
  const std::string adresse = o_.CloudURL;
  const einrichtung::Fristen f = fristen_;
  netz_->Starten<einrichtung::Befund>(
      [adresse, f](const basis::Kontext&) { return einrichtung::CloudPruefen(adresse, f); },
      [this](einrichtung::Befund b) {
        schuetzen([&] {
          // Only a hint: an unreachable cloud does not stop the setup, the service retries later.
          netzBefund_ = std::move(b);
          voraussetzungenZeigen();
        });
      });
}

// --- page 1 ---

void Assistent::zugangAusFeldern() {
  vorhaben_.Host = std::string(basis::TrimSpace(s8(feldHost_->text())));
  vorhaben_.Port = std::string(basis::TrimSpace(s8(feldPort_->text())));
  vorhaben_.AdminBenutzer = std::string(basis::TrimSpace(s8(feldBenutzer_->text())));
  vorhaben_.AdminKennwort = s8(feldKennwort_->text());
  geheim::Merken(vorhaben_.AdminKennwort);
}

void Assistent::seite1Sperren(bool gesperrt, const std::string& text) {
  for (QWidget* w : std::initializer_list<QWidget*>{feldHost_, feldPort_, feldBenutzer_, feldKennwort_,
                                                    knopfVerbinden_, wahlDatenbank_, knopfZurueck_})
    w->setEnabled(!gesperrt);
  if (gesperrt) {
    knopfWeiter_->setEnabled(false);
    setzen(dbMeldung_, text);
  }
  knopfZurueck_->setEnabled(false);  // page 1 has no way back
}

void Assistent::verbinden() {
  if (arbeiter_->Laeuft()) return;
  zugangAusFeldern();
  vorhaben_.Datenbank.clear();
  {
    QSignalBlocker sperre(wahlDatenbank_);
    wahlDatenbank_->clear();
  }
  knopfWeiter_->setEnabled(false);
  const unsigned nr = ++anfrage_;
  const einrichtung::Vorhaben plan = vorhaben_;
  seite1Sperren(true, einrichtung::verbindungLaeuftText(plan.Host, plan.Port));
  arbeiter_->Starten<einrichtung::DatenbankListe>(
      [plan](const basis::Kontext& ktx) { return einrichtung::DatenbankenListen(ktx, plan, RN); },
      [this, nr](einrichtung::DatenbankListe r) {
        if (nr != anfrage_) return;
        schuetzen([&] {
          seite1Sperren(false, "");
          if (!r.FehlerText.empty()) {
            setzen(dbMeldung_, r.FehlerText);
            return;
          }
          {
            QSignalBlocker sperre(wahlDatenbank_);
            for (const auto& n : r.Namen) wahlDatenbank_->addItem(q(n));
            wahlDatenbank_->setCurrentIndex(-1);
          }
          setzen(dbMeldung_, einrichtung::verbundenText(r.Namen.size()));
        });
      },
      fristen_.datenbank);
}

void Assistent::datenbankGewaehlt(int index) {
  if (index < 0 || arbeiter_->Laeuft()) return;
  const std::string name = s8(wahlDatenbank_->itemText(index));
  if (name.empty()) return;
  zugangAusFeldern();
  vorhaben_.Datenbank = name;
  knopfWeiter_->setEnabled(false);
  const unsigned nr = ++anfrage_;
  const einrichtung::Vorhaben plan = vorhaben_;
  seite1Sperren(true, einrichtung::pruefungLaeuftText(name));
  arbeiter_->Starten<einrichtung::DatenbankWahl>(
      [plan](const basis::Kontext& ktx) { return einrichtung::DatenbankWaehlen(ktx, plan, RN); },
      [this, nr](einrichtung::DatenbankWahl r) {
        if (nr != anfrage_) return;
        schuetzen([&] {
          seite1Sperren(false, "");
          if (!r.FehlerText.empty()) {
            setzen(dbMeldung_, r.FehlerText);
            knopfWeiter_->setEnabled(false);
            return;
          }
          setzen(dbMeldung_, einrichtung::befundeText(r.Befunde, RN));
          if (einrichtung::Blockiert(r.Befunde)) {
            vorhaben_.Datenbank.clear();
            knopfWeiter_->setEnabled(false);
            return;
          }
          // Nothing is preselected: a click-through must not pick the superuser or a company.
          {
            QSignalBlocker sperre(wahlRolle_);
            wahlRolle_->clear();
            wahlRolle_->addItem(q(einrichtung::RolleSuperuser));
            // The entry shows a mark; the role's name goes along as the entry's data.
            if (r.Rollen)
              for (const auto& n : *r.Rollen) wahlRolle_->addItem(q(einrichtung::rolleAnzeige(n, r.Eigentuemer)), q(n));
            wahlRolle_->setCurrentIndex(-1);
          }
          if (r.Partner) {
            QSignalBlocker sperre(wahlEigenfirma_);
            partner_ = std::move(*r.Partner);
            wahlEigenfirma_->clear();
            for (const auto& p : partner_) wahlEigenfirma_->addItem(q(einrichtung::partnerText(p)));
            wahlEigenfirma_->setCurrentIndex(-1);
            eigenfirmaInfo_->clear();
          }
          knopfWeiter_->setEnabled(true);
        });
      },
      fristen_.datenbank);
}

// --- page 2 ---

void Assistent::eigenfirmaGewaehlt(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= partner_.size()) {
    eigenfirmaInfo_->clear();
    return;
  }
  eigenfirmaInfo_->setText(q(einrichtung::eigenfirmaInfo(partner_[static_cast<std::size_t>(index)])));
}

bool Assistent::rolleUndEigenfirmaUebernehmen() {
  const int rolle = wahlRolle_->currentIndex();
  if (rolle < 0) {
    melde(q(W::RolleFehlt), q(W::RolleFehltText));
    return false;
  }
  vorhaben_.AppRolle = rolle > 0 ? s8(wahlRolle_->itemData(rolle).toString()) : "postgres";
  const int firma = wahlEigenfirma_->currentIndex();
  if (firma < 0 || static_cast<std::size_t>(firma) >= partner_.size()) {
    melde(q(W::EigenfirmaFehlt), q(W::EigenfirmaFehltBox));
    return false;
  }
  vorhaben_.Eigenfirma = partner_[static_cast<std::size_t>(firma)];
  return true;
}

// --- pages 3 and 4 ---

void Assistent::einrichten() {
  if (laufAktiv_ || arbeiter_->Laeuft()) return;
  knopfEinrichten_->setEnabled(false);
  bericht_->clear();
  balken_->setValue(0);
  balkenText_->setText(q(W::LaufFensterOffen));
  zeige(4);
  knopfZurueck_->setEnabled(false);
  einrichtung::Vorhaben plan = vorhaben_;
  // No way leads back to the credentials: the password stays only in the run's copy.
  feldKennwort_->clear();
  vorhaben_.AdminKennwort.clear();
  // The run's database calls are never cancelled; closing the window stops it between steps.
  auto [anhalten, abbrecher] = basis::Kontext::Hintergrund().MitAbbruch();
  laufAnhalten_ = abbrecher;
  laufAktiv_ = true;
  QPointer<Assistent> selbst(this);
  const std::string fassung = o_.Fassung;
  arbeiter_->Starten<einrichtung::LaufErgebnis>(
      [plan = std::move(plan), anhalten, fassung, selbst](const basis::Kontext&) {
        return einrichtung::Laufen(
            anhalten, fassung,
            [selbst](const einrichtung::Meldung& m) {
              const std::string z = einrichtung::zeileText(m, RN);
              const int nummer = m.Nummer;
              // Queued to the window; lines and the final result arrive in the order posted.
              QMetaObject::invokeMethod(
                  selbst.data(), [selbst, z, nummer] {
                    if (selbst) selbst->zeileAnhaengen(z, nummer);
                  },
                  Qt::QueuedConnection);
            },
            plan, true);
      },
      [this](einrichtung::LaufErgebnis l) {
        schuetzen([&] {
          lage_.Marke = l.Bericht.Marke;
          fertigMelden(std::move(l.Status), l.Bericht.Abdruck, l.Bericht.CSRPfad, std::move(l.Kopie));
        });
      });
}

void Assistent::zeileAnhaengen(const std::string& zeile, int nummer) {
  balken_->setValue(nummer);
  anhaengen(bericht_, zeile);
}

void Assistent::fertigMelden(Status s, const std::string& abdruck, const std::string& csrPfad,
                             std::optional<basis::Ergebnis<std::string>> kopie) {
  laufAktiv_ = false;
  csrPfad_ = csrPfad;
  if (!s) {
    Error fehler = s.error();
    if (anhaltenGewuenscht_ && fehler.Ist(basis::ErrAbgebrochen))
      fehler = Error::Kette(std::string(W::AngehaltenFenster), fehler);
    // The page's title says "läuft" only while the run does.
    const bool angehalten = einrichtung::Angehalten(fehler);
    kopfzeile_->setText(q(angehalten ? W::TitelAngehalten : W::TitelAbgebrochen));
    balkenText_->setText(q(angehalten ? W::LaufAngehalten : W::LaufAbgebrochen));
    anhaengen(bericht_, einrichtung::abbruchTextBauen(fehler, RN));
    knopfWeiterZum_->setText(q(W::Schliessen));
    knopfWeiterZum_->setEnabled(true);
    fehler_ = fehler;
    return;
  }
  balken_->setValue(8);
  kopfzeile_->setText(q(W::TitelAbgeschlossen));
  balkenText_->setText(q(W::NurNochZertifikat));
  abdruckFuellen(abdruck, csrPfad, std::move(kopie));
  knopfAntragF_->setVisible(!csrPfad_.empty());
  knopfWeiterZum_->setEnabled(true);
}

// --- page 5 ---

void Assistent::abdruckFuellen(const std::string& abdruck, const std::string& csrPfad,
                               std::optional<basis::Ergebnis<std::string>> gemacht) {
  std::string antrag;
  if (!csrPfad.empty()) {
    // After a run the copy was made on the worker; at the window's start (before it shows) here.
    auto kopie = gemacht ? std::move(*gemacht) : einrichtung::AntragBereitlegen(csrPfad);
    antrag = einrichtung::antragZeilen(csrPfad, &kopie, RN);
  }
  setzen(abdruckFeld_, einrichtung::abdruckTextBauen(abdruck, antrag, RN));
}

void Assistent::dateiarbeit(const std::string& text) {
  const bool laeuft = !text.empty();
  for (QWidget* w : std::initializer_list<QWidget*>{knopfAntragF_, knopfAntrag5_, knopfZertifikat_, knopfSpaeter_})
    w->setEnabled(!laeuft);
  // Page 4 offers the request only after the run: "Weiter" is free again afterwards.
  if (aktuell_ == 4) knopfWeiterZum_->setEnabled(!laeuft);
  zertStatus_->setText(q(text));
  antragStatusF_->setText(q(text));
}

// The request is read on the worker, the target is chosen in the dialog, and written on the
// worker again.
void Assistent::antragSpeichern() {
  if (arbeiter_->Laeuft()) return;
  if (csrPfad_.empty()) {
    melde(q(W::NochKeinAntrag), q(W::NochKeinAntragText));
    return;
  }
  dateiarbeit(std::string(W::AntragWirdGelesen));
  const std::string quelle = csrPfad_;
  arbeiter_->Starten<basis::Ergebnis<std::string>>(
      [quelle](const basis::Kontext&) { return einrichtung::AntragLesen(quelle); },
      [this](basis::Ergebnis<std::string> inhalt) {
        schuetzen([&] {
          dateiarbeit("");
          if (!inhalt) {
            melde(q(W::AntragNichtLesbar), q(inhalt.error().Text()));
            return;
          }
          antragSchreiben(std::move(*inhalt));
        });
      });
}

void Assistent::antragSchreiben(std::string inhalt) {
  QFileDialog dlg(this, q(W::AntragSpeichernTitel));
  dlg.setObjectName("dialogAntrag");
  dlg.setOption(QFileDialog::DontUseNativeDialog);
  dlg.setAcceptMode(QFileDialog::AcceptSave);
  dlg.setNameFilter(q(W::AntragFilter));
  dlg.selectFile(q(std::filesystem::path(csrPfad_).filename().string()));
  if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return;
  const std::string ziel = s8(dlg.selectedFiles().front());
  dateiarbeit(std::string(W::AntragWirdGespeichert));
  arbeiter_->Starten<Status>(
      [ziel, inhalt = std::move(inhalt)](const basis::Kontext&) { return einrichtung::AntragSchreiben(ziel, inhalt); },
      [this, ziel](Status s) {
        schuetzen([&] {
          dateiarbeit("");
          if (!s) {
            melde(q(W::AntragNichtSpeicherbar), q(s.error().Text()));
            return;
          }
          QMessageBox box(QMessageBox::Information, q(W::AntragGespeichert), q(einrichtung::antragGespeichertText(ziel)),
                          QMessageBox::Ok, this);
          box.exec();
        });
      });
}

// The chosen file is checked and placed on the worker.
void Assistent::zertifikatEinlegen() {
  if (arbeiter_->Laeuft()) return;
  if (!o_.ZertifikatEinlegen) {
    melde(q(W::NichtMoeglich), q(W::EinlegenNichtEingebaut));
    return;
  }
  QFileDialog dlg(this, q(W::ZertifikatWaehlen));
  dlg.setObjectName("dialogZertifikat");
  dlg.setOption(QFileDialog::DontUseNativeDialog);
  dlg.setAcceptMode(QFileDialog::AcceptOpen);
  dlg.setFileMode(QFileDialog::ExistingFile);
  dlg.setNameFilter(q(W::ZertifikatFilter));
  if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return;
  const std::string pfad = s8(dlg.selectedFiles().front());
  dateiarbeit(std::string(W::ZertifikatWirdEingelegt));
  auto einlegen = o_.ZertifikatEinlegen;
  arbeiter_->Starten<Status>([einlegen, pfad](const basis::Kontext&) { return einlegen(pfad); },
                             [this, pfad](Status s) {
                               schuetzen([&] {
                                 dateiarbeit("");
                                 if (!s) {
                                   melde(q(W::ZertifikatAbgelehnt), q(s.error().Text()));
                                   return;
                                 }
                                 zertifikatEingelegt(pfad);
                               });
                             });
}

void Assistent::zertifikatEingelegt(const std::string& pfad) {
  anhaengen(abdruckFeld_, einrichtung::zertifikatEingelegtFeld(pfad, RN));
  if (!o_.DienstStarten) {
    zeigeFertig(false);
    return;
  }
  QMessageBox frage(QMessageBox::Question, q(W::DienstStartenTitel), q(W::DienstStartenFrage),
                    QMessageBox::Yes | QMessageBox::No, this);
  if (frage.exec() != QMessageBox::Yes) {
    zeigeFertig(false);
    return;
  }
  dienstStarten();
}

void Assistent::dienstStarten() {
  for (QWidget* w : std::initializer_list<QWidget*>{knopfAntrag5_, knopfZertifikat_, knopfSpaeter_})
    w->setEnabled(false);
  zertStatus_->setText(q(W::DienstWirdGestartet));
  auto starten = o_.DienstStarten;
  arbeiter_->Starten<Status>([starten](const basis::Kontext&) { return starten(); },
                             [this](Status s) {
                               schuetzen([&] {
                                 zertStatus_->clear();
                                 for (QWidget* w : std::initializer_list<QWidget*>{knopfAntrag5_, knopfZertifikat_,
                                                                                   knopfSpaeter_})
                                   w->setEnabled(true);
                                 if (!s) {
                                   melde(q(W::DienstStartetNicht), q(s.error().Text()));
                                   zeigeFertig(false);
                                   return;
                                 }
                                 zeigeFertig(true);
                               });
                             });
}

void Assistent::zeigeFertig(bool laeuft) {
  const bool dienstDa = !o_.KeinDienst || o_.KeinDienst().empty();
  setzen(fertigText_, einrichtung::fertigTextBauen(laeuft, dienstDa, RN));
  zeige(7);
}

// --- boxes, panic, closing ---

void Assistent::melde(const QString& titel, const QString& text) {
  QMessageBox box(QMessageBox::Warning, titel, text, QMessageBox::Ok, this);
  box.exec();
}

void Assistent::panik(const std::string& wert) {
  fehler_ = Error(einrichtung::panikFehler(wert));
  QMessageBox box(QMessageBox::Critical, q(W::PanikTitel), q(einrichtung::panikText(wert)),
                  QMessageBox::Ok, this);
  box.exec();
  // A run that threw has ended; one still at work stops after its step before the window closes.
  laufAktiv_ = laufAktiv_ && arbeiter_->Laeuft();
  if (laufAnhalten_) (*laufAnhalten_)();
  anhaltenGewuenscht_ = laufAktiv_;
  if (laufAktiv_) {
    QPointer<Assistent> selbst(this);
    arbeiter_->NachEnde([selbst] {
      if (selbst) selbst->close();
    });
    return;
  }
  close();
}

void Assistent::closeEvent(QCloseEvent* e) {
  if (laufAktiv_) {
    e->ignore();
    if (anhaltenGewuenscht_) return;
    QMessageBox frage(QMessageBox::Question, q(W::AnhaltenTitel), q(W::AnhaltenFrage),
                      QMessageBox::Yes | QMessageBox::No, this);
    frage.setObjectName("frageAnhalten");
    const bool ja = frage.exec() == QMessageBox::Yes;
    if (!ja) return;
    if (!laufAktiv_) {  // the run ended while the question was open
      close();
      return;
    }
    anhaltenGewuenscht_ = true;
    if (laufAnhalten_) (*laufAnhalten_)();
    balkenText_->setText(q(W::HaeltNachSchrittAn));
    QPointer<Assistent> selbst(this);
    arbeiter_->NachEnde([selbst] {
      if (selbst) selbst->close();
    });
    return;
  }
  if (Beschaeftigt()) {
    // A database action or the network check: cancelled; the window closes once it ended.
    e->ignore();
    if (schliessenWartet_) return;
    schliessenWartet_ = true;
    zustand_->Abbrechen();
    arbeiter_->Abbrechen();
    netz_->Abbrechen();
    QPointer<Assistent> selbst(this);
    auto danach = [selbst] {
      if (selbst && !selbst->Beschaeftigt()) selbst->close();
    };
    connect(zustand_, &ZustandSeite::beschaeftigtGeaendert, this, [selbst](bool laeuft) {
      if (selbst && !laeuft && !selbst->Beschaeftigt()) selbst->close();
    });
    arbeiter_->NachEnde(danach);
    netz_->NachEnde(danach);
    return;
  }
  e->accept();
  emit geschlossen();
}

// --- entry ---

Status Zeigen(const einrichtung::Optionen& o, const basis::Kontext& ktx) {
  std::unique_ptr<QApplication> app;
  if (QApplication::instance() == nullptr) {
    const auto& p = plattform::System();
    if (p.Umgebung("QT_QPA_PLATFORM").empty() && p.Umgebung("DISPLAY").empty() &&
        p.Umgebung("WAYLAND_DISPLAY").empty())
      return Error(einrichtung::ohneOberflaecheText());
    static int argc = 1;
    static char name[] = "vtro-connector";
    static char* argv[] = {name, nullptr};
    // Qt ends the process when no platform plugin starts: that becomes our InitApp error.
    qInstallMessageHandler(fatalBeimStart);
    app = std::make_unique<QApplication>(argc, argv);
    qInstallMessageHandler(nullptr);
  }
  std::optional<Error> fehler;
  {
    Assistent fenster(o);
    QPointer<Assistent> ziel(&fenster);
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
    schleife.exec();
    reg.aufheben();
    fehler = fenster.Fehler();
  }
  if (fehler) return *fehler;
  return basis::Ok();
}

}  // namespace vtro::fenster
