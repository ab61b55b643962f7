/*
 * Builds the path of the desktop application's plug-in folder and scans a folder's listing for the
 * old plug-in, so that a folder that does not exist reads as "nothing found" and not as a failure.
 */
#include "einrichtung/plugin.h"

#include <cerrno>
#include <fmt/format.h>

#include "basis/text.h"
#include "plattform/datei.h"

namespace vtro::einrichtung {

std::string PluginVerzeichnis(const plattform::Plattform& p) {
  const std::string pd = p.ProgramData();
  if (pd.empty()) return "";
  const char t = plattform::Trenner().front();
  return pd + t + "Veltrano_v3" + t + "PlugIn";
}

basis::Ergebnis<bool> AltesPluginGefunden(const std::string& ordner) {
  if (ordner.empty()) return false;
  auto eintraege = plattform::OrdnerLesen(ordner);
  if (!eintraege) {
    const auto* f = eintraege.error().Als<plattform::Systemfehler>();
    // Other failures, such as missing access rights, must stay errors, because false would claim
    // that the old plug-in is not there.
    if (f != nullptr && f->nummer == ENOENT) return false;
    return basis::Error::Kette(fmt::format("Plug-in-Verzeichnis {} nicht lesbar: {}", ordner, eintraege.error().Text()),
                               eintraege.error());
  }
  const std::string gesucht = basis::Klein(AltesPlugin);
  for (const auto& e : *eintraege)
    if (e.art == plattform::Art::Datei && basis::Klein(e.name) == gesucht) return true;
  return false;
}

}  // namespace vtro::einrichtung
