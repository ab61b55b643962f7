// The parts of the access rule that are the same on every system: texts and path helpers.
#include "dateirechte/dateirechte.h"

#include <cerrno>
#include <fmt/format.h>

namespace vtro::dateirechte {

using basis::Error;

std::string ErrFremderEigentuemer::Text() const {
  return fmt::format(
      "{} gehört {}.\n"
      "    Dieser Pfad gehört zum Connector, der als LocalSystem läuft. Wem er\n"
      "    gehört, der kann seine Rechte jederzeit zurücknehmen — und damit das\n"
      "    Programm austauschen, das als SYSTEM ausgeführt wird.\n"
      "    Bitte den Pfad entfernen oder seinen Eigentümer auf die Gruppe\n"
      "    Administratoren setzen, dann erneut ausführen.",
      Pfad, Eigentuemer);
}

Error FremdBeschreibbarFehler(const std::string& pfad, std::string_view wer) {
  return Error::KetteMit(
      ErrFremdBeschreibbar,
      fmt::format("{} ist für {} beschreibbar.\n"
                  "    Wer in diesem Ordner Einträge anlegen oder umbenennen darf, kann das\n"
                  "    Programm austauschen, das mit höchsten Rechten ausgeführt wird.\n"
                  "    Bitte die Schreibrechte auf Eigentümer und Administratoren beschränken,\n"
                  "    dann erneut ausführen.",
                  pfad, wer),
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

}  // namespace vtro::dateirechte
