#include "fenster/zustand.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

#include "basis/text.h"
#include "einrichtung/reparatur.h"
#include "einrichtung/texte.h"
#include "geheim/geheim.h"

namespace vtro::fenster {

namespace {

namespace W = einrichtung::wort;

// A fixed word of the setup as Qt text.
QString w(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Every text the page shows passes the redaction.
QString q(const std::string& s) { return QString::fromStdString(geheim::Redigiert(s)); }

std::string getrimmt(const QLineEdit* feld) { return feld->text().trimmed().toStdString(); }

// Takes the password out of its field: the copies made on the way are overwritten, the field
// is emptied. Qt may keep freed copies of its own; those are beyond reach.
std::string kennwortEntnehmen(QLineEdit* feld) {
  QString text = feld->text();
  QByteArray utf8 = text.toUtf8();
  std::string kennwort(utf8.constData(), static_cast<std::size_t>(utf8.size()));
  utf8.fill('\0');
  text.fill(QChar(u'\0'));
  feld->clear();
  geheim::Merken(kennwort);
  return kennwort;
}

QLineEdit* eingabe(QWidget* eltern, const char* name, const QString& anfang) {
  auto* feld = new QLineEdit(anfang, eltern);
  feld->setObjectName(QLatin1String(name));
  return feld;
}

}  // namespace

ZustandSeite::ZustandSeite(const einrichtung::Lage& lage, Arbeiter& arbeiter, std::string keinDienst,
                           QWidget* parent)
    : QWidget(parent), lage_(lage), keinDienst_(std::move(keinDienst)), arbeiter_(arbeiter) {
  auto* spalte = new QVBoxLayout(this);

  zustandText_ = new QPlainTextEdit(this);
  zustandText_->setObjectName(QStringLiteral("zustandText"));
  zustandText_->setReadOnly(true);
  zustandText_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  zustandText_->setLineWrapMode(QPlainTextEdit::NoWrap);
  spalte->addWidget(zustandText_, 1);

  spalte->addWidget(new QLabel(w(W::ReparaturHinweis), this));

  // The database's server and port from the mark: the repair is meant for the database this
  // installation serves, not for one of the same name elsewhere.
  const auto [host, port] = einrichtung::reparaturServer(lage_.Marke);
  rHost_ = eingabe(this, "rHost", q(host));
  rPort_ = eingabe(this, "rPort", q(port));
  rBenutzer_ = eingabe(this, "rBenutzer", w(W::VorgabeBenutzer));
  rKennwort_ = eingabe(this, "rKennwort", QString());
  rKennwort_->setEchoMode(QLineEdit::Password);
  auto* raster = new QGridLayout();
  raster->addWidget(new QLabel(w(W::FeldServer), this), 0, 0);
  raster->addWidget(rHost_, 0, 1);
  raster->addWidget(new QLabel(w(W::FeldPort), this), 0, 2);
  raster->addWidget(rPort_, 0, 3);
  raster->addWidget(new QLabel(w(W::FeldBenutzerKurz), this), 1, 0);
  raster->addWidget(rBenutzer_, 1, 1);
  raster->addWidget(new QLabel(w(W::FeldKennwort), this), 1, 2);
  raster->addWidget(rKennwort_, 1, 3);
  spalte->addLayout(raster);

  laeuftZeile_ = new QLabel(this);
  laeuftZeile_->setObjectName(QStringLiteral("laeuftZeile"));
  laeuftZeile_->hide();
  spalte->addWidget(laeuftZeile_);

  auto* knoepfe = new QHBoxLayout();
  knopfReparieren_ = new QPushButton(w(W::KnopfReparieren), this);
  knopfReparieren_->setObjectName(QStringLiteral("knopfReparieren"));
  knopfSchliessen_ = new QPushButton(w(W::Schliessen), this);
  knopfSchliessen_->setObjectName(QStringLiteral("knopfSchliessen"));
  knoepfe->addWidget(knopfReparieren_);
  knoepfe->addStretch(1);
  knoepfe->addWidget(knopfSchliessen_);
  spalte->addLayout(knoepfe);

  connect(knopfReparieren_, &QPushButton::clicked, this, &ZustandSeite::haertungReparieren);
  connect(knopfSchliessen_, &QPushButton::clicked, this, &ZustandSeite::schliessenGewuenscht);
}

ZustandSeite::~ZustandSeite() = default;

void ZustandSeite::zeigeZustand() { zeigeText(einrichtung::zustandTextBauen(lage_.Marke, keinDienst_, "\r\n")); }

bool ZustandSeite::Beschaeftigt() const { return beschaeftigt_; }

void ZustandSeite::Abbrechen() {
  // Only the page's own action: the worker is shared with the rest of the window.
  if (beschaeftigt_) arbeiter_.Abbrechen();
}

void ZustandSeite::zeigeText(const std::string& text) {
  // The text keeps its \r\n; the field shows each as one line break.
  QString t = q(text);
  t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  zustandText_->setPlainText(t);
}

void ZustandSeite::setzeBeschaeftigt(bool laeuft) {
  beschaeftigt_ = laeuft;
  for (QWidget* w : std::initializer_list<QWidget*>{rHost_, rPort_, rBenutzer_, rKennwort_, knopfReparieren_,
                                                    knopfSchliessen_})
    w->setEnabled(!laeuft);
  laeuftZeile_->setVisible(laeuft);
  laeuftZeile_->setText(laeuft ? w(W::ReparaturLaeuft) : QString());
  emit beschaeftigtGeaendert(laeuft);
}

void ZustandSeite::haertungReparieren() {
  if (beschaeftigt_) return;
  knopfReparieren_->setEnabled(false);
  if (lage_.Marke.Datenbank.empty()) {
    QMessageBox box(QMessageBox::Warning, w(W::DatenbankUnbekannt), QLatin1String(""), QMessageBox::Ok, this);
    box.setText(w(W::DatenbankUnbekanntText));
    // Wide enough for the text's own line breaks.
    box.setStyleSheet(QStringLiteral("QLabel#qt_msgbox_label { min-width: 30em; }"));
    box.exec();
    knopfReparieren_->setEnabled(true);
    return;
  }

  // The order holds the password; it is overwritten when the order is dropped, whichever
  // thread drops it last.
  auto auftrag = std::shared_ptr<einrichtung::Reparaturauftrag>(
      new einrichtung::Reparaturauftrag{getrimmt(rHost_), getrimmt(rPort_), getrimmt(rBenutzer_),
                                        kennwortEntnehmen(rKennwort_), lage_.Marke.Datenbank},
      [](einrichtung::Reparaturauftrag* a) {
        basis::Wischen(a->Kennwort);
        delete a;
      });

  setzeBeschaeftigt(true);
  QPointer<ZustandSeite> seite(this);
  const bool gestartet = arbeiter_.Starten<einrichtung::Reparaturausgang>(
      [auftrag](const basis::Kontext& ktx) {
        auto aus = einrichtung::HaertungReparieren(ktx, *auftrag);
        basis::Wischen(auftrag->Kennwort);
        return aus;
      },
      [seite](einrichtung::Reparaturausgang aus) {
        if (seite) seite->zeigeText(aus.Text);
      },
      frist_);
  if (!gestartet) {
    // Another action of the window holds the worker; nothing was sent anywhere.
    setzeBeschaeftigt(false);
    return;
  }
  // On every way out — result, cancellation, an exception in the worker — the page is usable
  // again once the worker has ended.
  arbeiter_.NachEnde([seite] {
    if (seite) seite->setzeBeschaeftigt(false);
  });
}

}  // namespace vtro::fenster
