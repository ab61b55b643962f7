// `dienst`: the operator's direct access to the service control.
#include <fmt/format.h>

#include "basis/text.h"
#include "cmd/befehle.h"
#include "dienstwirt/dienstwirt.h"
#include "einrichtung/ablage.h"
#include "plattform/woerter.h"

namespace vtro::cmd {

using basis::Error;
using basis::Ok;
using basis::Status;

namespace {

// Both error messages of BefehlDienst print this list, but its comparisons do not read it: a new
// action needs its word here and a branch there. dienstbefehl_test.cpp compares the text
// literally.
constexpr std::string_view kAktionen = "einrichten | entfernen | starten | anhalten | zustand";

// Placing comes before registering because Installieren needs the path of the placed program.
// Nothing is printed until the service is registered, so a failure leaves only the returned error.
Status einrichten(Aufruf& a, std::string_view name) {
  // Checked before the program is placed: without the rights nothing is touched.
  if (!dienstwirt::Erhoeht()) return dienstwirt::RechteFehler();
  auto ablage = einrichtung::ProgrammAblegen();
  if (!ablage) return ablage.error();
  if (auto s = dienstwirt::Installieren(name, dienstwirt::Anzeigename, dienstwirt::Beschreibung, ablage->Pfad,
                                        {"run"});
      !s)
    return s;
  // Reached only once the placed program is registered; its outcome does not enter into the
  // command's result.
  einrichtung::KopieAufraeumen(3);

  a.aus << fmt::format("Dienst {} eingerichtet.\n", basis::Quote(name));
  if (ablage->Kopiert) a.aus << "  Kopiert von: " << ablage->Herkunft << "\n";
  a.aus << "  Programm:   " << ablage->Pfad << "\n"
        << "  Startart:   automatisch (verzögert)\n"
        << "  Konto:      " << plattform::Woerter().Konto << "\n"
        << "\n"
        << "Er ist noch NICHT gestartet. Das ist Absicht: Ohne Zertifikat\n"
        << "schriebe er ab der ersten Sekunde Fehlerzeilen, und an Meldungen,\n"
        << "die immer rot sind, gewöhnt man sich.\n"
        << "Nach `zertifikat-einlegen`:  vtro-connector dienst starten\n";
  return Ok();
}

}  // namespace

Status BefehlDienst(Aufruf& a) {
  const std::string_view name = plattform::DienstName;
  // Only the first word counts; further words are ignored.
  if (a.args.empty()) return Error(fmt::format("dienst braucht eine Aktion: {}", kAktionen));
  const std::string& aktion = a.args.front();
  if (aktion == "einrichten") return einrichten(a, name);
  if (aktion == "entfernen") {
    // Unlike einrichten, this and the next two actions make no rights check here: the error for
    // missing rights has to come from dienstwirt.
    if (auto s = dienstwirt::Entfernen(name); !s) return s;
    a.aus << fmt::format("Dienst {} entfernt.\n", basis::Quote(name));
    return Ok();
  }
  if (aktion == "starten") {
    if (auto s = dienstwirt::Starten(name); !s) return s;
    a.aus << fmt::format("Dienst {} gestartet.\n", basis::Quote(name));
    return Ok();
  }
  if (aktion == "anhalten") {
    if (auto s = dienstwirt::Anhalten(name); !s) return s;
    a.aus << fmt::format("Dienst {} angehalten.\n", basis::Quote(name));
    return Ok();
  }
  if (aktion == "zustand") {
    auto z = dienstwirt::Zustand(name);
    if (!z) return z.error();
    // A service that is not set up is an answer, not a failure: `vtro-connector: nicht
    // eingerichtet` ends with status 0, so a script must read the text.
    a.aus << fmt::format("{}: {}\n", name, *z);
    return Ok();
  }
  // Words are compared exactly, so `Starten` ends up here.
  return Error(fmt::format("unbekannte Aktion {} — erlaubt: {}", basis::Quote(aktion), kAktionen));
}

}  // namespace vtro::cmd
