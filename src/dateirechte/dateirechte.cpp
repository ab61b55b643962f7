// The parts of the access rule that are the same on every system: texts and path helpers.
#include "dateirechte/dateirechte.h"

#include <algorithm>

#include <cerrno>
#include <fmt/format.h>

#include "plattform/woerter.h"

namespace vtro::dateirechte {

using basis::Error;

std::string ErrFremderEigentuemer::Text() const {
  return fmt::format(
      "{} gehört {}.\n"
      "    Dieser Pfad gehört zum Connector, der als {} läuft. Wem er\n"
      "    gehört, der kann seine Rechte jederzeit zurücknehmen — und damit das\n"
      "    Programm austauschen, das mit höchsten Rechten ausgeführt wird.\n"
      "    Bitte den Pfad entfernen oder seinen Eigentümer auf\n"
      "    {} setzen, dann erneut ausführen.",
      Pfad, Eigentuemer, plattform::Woerter().Konto, plattform::Woerter().Verwalter);
}

Error FremdBeschreibbarFehler(const std::string& pfad, std::string_view wer) {
  return Error::KetteMit(
      ErrFremdBeschreibbar,
      fmt::format("{} ist für {} beschreibbar.\n"
                  "    Wer in diesem Ordner Einträge anlegen oder umbenennen darf, kann das\n"
                  "    Programm austauschen, das mit höchsten Rechten ausgeführt wird.\n"
                  "    Bitte die Schreibrechte auf {} beschränken,\n"
                  "    dann erneut ausführen.",
                  pfad, wer, plattform::Woerter().Schreiber),
      SystemFehler(EACCES));
}

Error VerweisFehler(const std::string& pfad) {
  return Error::KetteMit(ErrVerweis,
                         fmt::format("{} ist ein symbolischer Link — der Connector folgt keinem Link; "
                                     "erwartet ist die Datei oder das Verzeichnis selbst",
                                     pfad),
                         SystemFehler(ELOOP));
}

std::string OrdnerVon(const std::string& pfad) {
  const auto pos = pfad.find_last_of(plattform::Trenner());
  if (pos == std::string::npos) return ".";
  std::string ordner = pfad.substr(0, pos);
  while (!ordner.empty() && plattform::Trenner().find(ordner.back()) != std::string_view::npos) ordner.pop_back();
  return ordner.empty() ? std::string(1, pfad[pos]) : ordner;
}

void TempResteEntfernen(const std::string& ordner, std::string_view praefix, std::string_view endung) {
  auto eintraege = plattform::OrdnerLesen(ordner);
  if (!eintraege) return;
  for (const auto& e : *eintraege) {
    if (e.art != plattform::Art::Datei && e.art != plattform::Art::Verweis) continue;
    const std::string_view n = e.name;
    if (n.size() != praefix.size() + 6 + endung.size() || !n.starts_with(praefix) || !n.ends_with(endung)) continue;
    const std::string_view zufall = n.substr(praefix.size(), 6);
    if (!std::all_of(zufall.begin(), zufall.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        }))
      continue;
    (void)plattform::Loeschen(ordner + "/" + e.name);
  }
}

}  // namespace vtro::dateirechte
