#include "config/schreiben.h"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>

#include "basis/text.h"
#include "dateirechte/dateirechte.h"
#include "plattform/datei.h"
#include "plattform/woerter.h"

namespace vtro::config {

using basis::Error;
using basis::Ergebnis;
using basis::Ok;
using basis::Status;

namespace {

// The file's head; the access rule in the running system's words.
std::string kopf() {
  return "# vtro-connector — Konfiguration\n"
         "# Von `vtro-connector einrichten` geschrieben.\n"
         "# Gesetzte Umgebungsvariablen haben Vorrang vor dieser Datei.\n"
         "# Diese Datei enthaelt das Datenbank-Kennwort — sie gehoert\n"
         "# niemandem ausser " +
         std::string(plattform::Woerter().RegelDativ) + ".\n\n";
}

// The reader trims lines and skips lines with control characters or invalid UTF-8; a value
// that would come back different (or, with a line break, inject another setting) is refused.
bool unveraendertLesbar(std::string_view wert) {
  if (!basis::GueltigesUtf8(wert) || basis::TrimSpace(wert).size() != wert.size()) return false;
  return std::none_of(wert.begin(), wert.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t'; });
}

Error mitUrsache(std::string text, Error ursache) {
  text += ursache.Text();
  return Error::Kette(std::move(text), std::move(ursache));
}

}  // namespace

Ergebnis<std::string> Inhalt(const Werte& werte) {
  std::vector<std::string> unbekannt;
  for (const auto& [name, wert] : werte)
    if (!IstName(name)) unbekannt.push_back(name);
  if (!unbekannt.empty()) {
    std::sort(unbekannt.begin(), unbekannt.end());
    return Error(fmt::format("unbekannte Namen sollen nicht geschrieben werden: {}", fmt::join(unbekannt, ", ")));
  }
  std::string inhalt = kopf();
  for (auto name : Namen) {
    auto it = werte.find(name);
    if (it == werte.end() || it->second.empty()) continue;
    if (!unveraendertLesbar(it->second))
      return Error(fmt::format("Wert von {} nicht speicherbar: enthält Zeilenumbruch, Steuerzeichen, ungültiges UTF-8 "
                               "oder Leerraum am Rand",
                               name));
    inhalt += fmt::format("{}={}\n", name, it->second);
  }
  return inhalt;
}

Status Schreiben(const std::string& pfad, const Werte& werte) {
  // Checked first, so that a refused call leaves no trace at all.
  auto inhalt = Inhalt(werte);
  if (!inhalt) return inhalt.error();

  const std::string ordner = dateirechte::OrdnerVon(pfad);
  if (Status s = dateirechte::AnlegenUndAbsichern(ordner, 0700); !s)
    return mitUrsache("Verzeichnis der Konfigurationsdatei: ", s.error());

  if (Status s = dateirechte::GeschuetztSchreiben(pfad, *inhalt, {".vtro-conf-", 0600}); !s)
    return dateirechte::SchreibFehlerText(s.error());
  return Ok();
}

Ergebnis<std::vector<std::string>> Ergaenzen(const std::string& pfad, const Werte& werte) {
  auto gelesen = Laden(pfad);
  if (!gelesen) return gelesen.error();
  Werte zusammen = std::move(gelesen->werte);
  for (const auto& [name, wert] : werte) zusammen.insert_or_assign(name, wert);
  if (Status s = Schreiben(pfad, zusammen); !s) return s.error();
  return std::move(gelesen->notizen);
}

}  // namespace vtro::config
