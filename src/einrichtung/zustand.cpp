#include "einrichtung/zustand.h"

#include <utility>

#include "basis/text.h"
#include "einrichtung/reparatur.h"
#include "einrichtung/texte.h"
#include "geheim/geheim.h"

namespace vtro::einrichtung {

using E = Element;

namespace {

// The repair's text comes with "\r\n"; the view may want another line end.
std::string mitZeilenende(std::string text, std::string_view zeilenende) {
  for (std::size_t p = 0; (p = text.find("\r\n", p)) != std::string::npos; p += zeilenende.size())
    text.replace(p, 2, zeilenende);
  return text;
}

}  // namespace

Zustandsablauf::Zustandsablauf(const Lage& lage, Arbeiter& arbeiter, std::string keinDienst, Felder& sicht,
                               std::string zeilenende, std::function<void(bool)> beschaeftigt)
    : lage_(lage),
      arbeiter_(arbeiter),
      keinDienst_(std::move(keinDienst)),
      sicht_(sicht),
      zl_(std::move(zeilenende)),
      gemeldet_(std::move(beschaeftigt)) {}

Zustandsablauf::~Zustandsablauf() { *lebt_ = false; }

void Zustandsablauf::Beginnen() {
  const auto [host, port] = reparaturServer(lage_.Marke);
  sicht_.TextSetzen(E::ReparaturHost, host);
  sicht_.TextSetzen(E::ReparaturPort, port);
  sicht_.TextSetzen(E::ReparaturBenutzer, wort::VorgabeBenutzer);
  sicht_.Sichtbar(E::ReparaturLaeuft, false);
}

void Zustandsablauf::ZustandZeigen() { sicht_.TextSetzen(E::ZustandText, zustandTextBauen(lage_.Marke, keinDienst_, zl_)); }

void Zustandsablauf::Abbrechen() {
  // Only the page's own action: the worker is shared with the rest of the wizard.
  if (beschaeftigt_) arbeiter_.Abbrechen();
}

void Zustandsablauf::setzeBeschaeftigt(bool laeuft) {
  beschaeftigt_ = laeuft;
  for (E e : {E::ReparaturHost, E::ReparaturPort, E::ReparaturBenutzer, E::ReparaturKennwort, E::Reparieren,
              E::ZustandSchliessen})
    sicht_.Freigeben(e, !laeuft);
  sicht_.Sichtbar(E::ReparaturLaeuft, laeuft);
  sicht_.TextSetzen(E::ReparaturLaeuft, laeuft ? wort::ReparaturLaeuft : "");
  if (gemeldet_) gemeldet_(laeuft);
}

void Zustandsablauf::Reparieren() {
  if (beschaeftigt_) return;
  sicht_.Freigeben(E::Reparieren, false);
  if (lage_.Marke.Datenbank.empty()) {
    sicht_.Melden(Box::Warnung, wort::DatenbankUnbekannt, wort::DatenbankUnbekanntText);
    sicht_.Freigeben(E::Reparieren, true);
    return;
  }

  // The order holds the password; it is overwritten when the order is dropped, whichever
  // thread drops it last. The password leaves its field.
  auto auftrag = std::shared_ptr<Reparaturauftrag>(
      new Reparaturauftrag{std::string(basis::TrimSpace(sicht_.Eingabe(E::ReparaturHost))),
                           std::string(basis::TrimSpace(sicht_.Eingabe(E::ReparaturPort))),
                           std::string(basis::TrimSpace(sicht_.Eingabe(E::ReparaturBenutzer))),
                           sicht_.Eingabe(E::ReparaturKennwort), lage_.Marke.Datenbank},
      [](Reparaturauftrag* a) {
        basis::Wischen(a->Kennwort);
        delete a;
      });
  geheim::Merken(auftrag->Kennwort);
  sicht_.TextSetzen(E::ReparaturKennwort, "");

  setzeBeschaeftigt(true);
  const bool gestartet = arbeiter_.Starten<Reparaturausgang>(
      [auftrag](const basis::Kontext& ktx) {
        auto aus = HaertungReparieren(ktx, *auftrag);
        basis::Wischen(auftrag->Kennwort);
        return aus;
      },
      [this, lebt = lebt_](Reparaturausgang aus) {
        if (*lebt) sicht_.TextSetzen(E::ZustandText, mitZeilenende(aus.Text, zl_));
      },
      frist_);
  if (!gestartet) {
    // Another action of the wizard holds the worker; nothing was sent anywhere.
    setzeBeschaeftigt(false);
    return;
  }
  // On every way out — result, cancellation, an exception in the worker — the page is usable
  // again once the worker has ended.
  arbeiter_.NachEnde([this, lebt = lebt_] {
    if (*lebt) setzeBeschaeftigt(false);
  });
}

}  // namespace vtro::einrichtung
