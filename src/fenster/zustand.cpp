#include "fenster/zustand.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace vtro::fenster {

ZustandSeite::ZustandSeite(const einrichtung::Lage& lage, Arbeiter& arbeiter, QWidget* parent)
    : QWidget(parent), lage_(lage), arbeiter_(arbeiter) {
  auto* spalte = new QVBoxLayout(this);
  zustandText_ = new QPlainTextEdit(this);
  zustandText_->setReadOnly(true);
  spalte->addWidget(zustandText_);
  knopfSchliessen_ = new QPushButton(QStringLiteral("Schliessen"), this);
  spalte->addWidget(knopfSchliessen_);
  connect(knopfSchliessen_, &QPushButton::clicked, this, &ZustandSeite::schliessenGewuenscht);
}

ZustandSeite::~ZustandSeite() = default;

void ZustandSeite::zeigeZustand() {}

bool ZustandSeite::Beschaeftigt() const { return beschaeftigt_; }

void ZustandSeite::Abbrechen() {}

void ZustandSeite::haertungReparieren() {}

void ZustandSeite::setzeBeschaeftigt(bool laeuft) {
  beschaeftigt_ = laeuft;
  emit beschaeftigtGeaendert(laeuft);
}

}  // namespace vtro::fenster
