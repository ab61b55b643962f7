/*
 * Builds the installation's state page from Qt widgets and implements the Felder interface through
 * which the flow in ablauf_ reads and changes them. A click on the repair button goes to the flow,
 * which acts on the page through the overrides; all of them except Melden find their widget
 * through element(). Text handed in by the flow passes through q() before it is shown, and input
 * travels back as UTF-8 through Eingabe. The constructor has a fixed order: widgets first, then
 * the flow, then its start.
 */
#include "fenster/zustand.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "einrichtung/texte.h"
#include "geheim/geheim.h"

namespace vtro::fenster {

namespace {

namespace W = einrichtung::wort;
using E = einrichtung::Element;

// A fixed word of the setup as Qt text.
QString w(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Every text the page shows passes the redaction.
QString q(std::string_view s) { return QString::fromStdString(geheim::Redigiert(std::string(s))); }

// The password out of its field, the copies made on the way overwritten. Qt may keep freed
// copies of its own; those are beyond reach.
std::string kennwortLesen(const QLineEdit* feld) {
  QString text = feld->text();
  QByteArray utf8 = text.toUtf8();
  // The length is that of the UTF-8 bytes, not of the characters: "ä" is one QChar but two bytes
  // here.
  std::string kennwort(utf8.constData(), static_cast<std::size_t>(utf8.size()));
  utf8.fill('\0');
  text.fill(QChar(u'\0'));
  return kennwort;
}

QLineEdit* eingabe(QWidget* eltern, const char* name) {
  auto* feld = new QLineEdit(eltern);
  feld->setObjectName(QLatin1String(name));
  return feld;
}

}  // namespace

ZustandSeite::ZustandSeite(const einrichtung::Lage& lage, Arbeiter& arbeiter, std::string keinDienst,
                           QWidget* parent)
    : QWidget(parent) {
  auto* spalte = new QVBoxLayout(this);

  zustandText_ = new QPlainTextEdit(this);
  zustandText_->setObjectName(QStringLiteral("zustandText"));
  zustandText_->setReadOnly(true);
  zustandText_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Lines break only where the text itself breaks; longer ones scroll sideways.
  zustandText_->setLineWrapMode(QPlainTextEdit::NoWrap);
  spalte->addWidget(zustandText_, 1);

  spalte->addWidget(new QLabel(w(W::ReparaturHinweis), this));

  rHost_ = eingabe(this, "rHost");
  rPort_ = eingabe(this, "rPort");
  rBenutzer_ = eingabe(this, "rBenutzer");
  rKennwort_ = eingabe(this, "rKennwort");
  // Only the display is masked; text() still returns what was typed, which is what kennwortLesen
  // relies on.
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

  // The field's text keeps its \r\n; QPlainTextEdit shows each as one line break.
  ablauf_ = std::make_unique<einrichtung::Zustandsablauf>(lage, arbeiter, std::move(keinDienst),
                                                          static_cast<einrichtung::Felder&>(*this), "\r\n",
                                                          [this](bool laeuft) { emit beschaeftigtGeaendert(laeuft); });
  // The flow reaches the page through element(), which hands out the widget members, so they have
  // to be set before it starts. The handlers here dereference ablauf_ unchecked for the same
  // reason: it exists from this point on.
  ablauf_->Beginnen();
  connect(knopfReparieren_, &QPushButton::clicked, this, [this] { ablauf_->Reparieren(); });
  connect(knopfSchliessen_, &QPushButton::clicked, this, &ZustandSeite::schliessenGewuenscht);
}

// ablauf_ goes with the members, before the QWidget base deletes the child widgets, so the widget
// pointers are still valid while the flow is torn down.
ZustandSeite::~ZustandSeite() = default;

void ZustandSeite::zeigeZustand() { ablauf_->ZustandZeigen(); }
bool ZustandSeite::Beschaeftigt() const { return ablauf_->Beschaeftigt(); }
void ZustandSeite::Abbrechen() { ablauf_->Abbrechen(); }

// An element without a case yields nullptr, and the callers rely on that: the setters then do
// nothing and Eingabe returns an empty string. A widget the flow is to control needs its case
// here.
QWidget* ZustandSeite::element(E e) const {
  switch (e) {
    case E::ZustandText: return zustandText_;
    case E::ReparaturHost: return rHost_;
    case E::ReparaturPort: return rPort_;
    case E::ReparaturBenutzer: return rBenutzer_;
    case E::ReparaturKennwort: return rKennwort_;
    case E::Reparieren: return knopfReparieren_;
    case E::ZustandSchliessen: return knopfSchliessen_;
    case E::ReparaturLaeuft: return laeuftZeile_;
    default: return nullptr;  // the wizard's other pages (assistent.h)
  }
}

void ZustandSeite::TextSetzen(E e, std::string_view text) {
  QWidget* wi = element(e);
  // qobject_cast gives nullptr for a null pointer as well as for another widget type, so an
  // unknown element or a button falls through all branches unchanged.
  if (auto* t = qobject_cast<QPlainTextEdit*>(wi)) {
    QString s = q(text);
    // Redaction has already run on the text with its original breaks; "a\r\n\r\nb" then becomes
    // "a\n\nb", keeping the blank line.
    s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    t->setPlainText(s);
  } else if (auto* l = qobject_cast<QLabel*>(wi)) {
    l->setText(q(text));
  } else if (auto* f = qobject_cast<QLineEdit*>(wi)) {
    // Eingabe later reads back what stands in the field, so that is the redacted form.
    f->setText(q(text));
  }
}

void ZustandSeite::Freigeben(E e, bool frei) {
  if (QWidget* wi = element(e)) wi->setEnabled(frei);
}

void ZustandSeite::Sichtbar(E e, bool sichtbar) {
  if (QWidget* wi = element(e)) wi->setVisible(sichtbar);
}

std::string ZustandSeite::Eingabe(E e) {
  auto* f = qobject_cast<QLineEdit*>(element(e));
  // The caller cannot tell this case from an empty field.
  if (f == nullptr) return {};
  if (f == rKennwort_) return kennwortLesen(f);
  return f->text().toStdString();
}

void ZustandSeite::Melden(einrichtung::Box art, std::string_view titel, std::string_view text) {
  const QMessageBox::Icon symbol = art == einrichtung::Box::Kritisch      ? QMessageBox::Critical
                                   : art == einrichtung::Box::Information ? QMessageBox::Information
                                                                          : QMessageBox::Warning;
  QMessageBox box(symbol, q(titel), QLatin1String(""), QMessageBox::Ok, this);
  box.setText(q(text));
  // Wide enough for the text's own line breaks.
  box.setStyleSheet(QStringLiteral("QLabel#qt_msgbox_label { min-width: 30em; }"));
  // exec() returns only when the box is closed, but runs its own event loop meanwhile, so timers
  // and queued events are still handled before Melden returns to the flow.
  box.exec();
}

}  // namespace vtro::fenster
