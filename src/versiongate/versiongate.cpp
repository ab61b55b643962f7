/*
 * Decides whether uploads may run by reducing version texts, the owner key and the hardening
 * result to one Torbefund. Pruefe settles the hardening first, then hands both versions to
 * PruefeVersionen and looks at the owner key last, so the first failing rule supplies code and
 * reason. Application versions go through zerlege and istAelterAls, where unreadable text is an
 * error that PruefeVersionen and the two Erfuellt functions turn into a refusal.
 */
#include "versiongate/versiongate.h"

#include <fmt/format.h>

#include <charconv>

#include "basis/text.h"

namespace vtro::versiongate {

namespace {

constexpr std::string_view kHaertungVerloren =
    "Rechte-Härtung ist nicht wirksam: Ein SELECT auf die Kern-Tabelle benutzer war erfolgreich, obwohl er "
    "scheitern muss — der Event-Trigger fehlt oder hat sie nicht gehalten. Upload pausiert, bis sie wieder "
    "greift: die Installationsdatei starten und „Härtung prüfen und erneuern“ wählen.";
constexpr std::string_view kVersionFehlt = "system.version der Kunden-DB ist leer — Datenbank nicht initialisiert?";
constexpr std::string_view kOwnerFehlt =
    "vtro_ext.config['owner_tp_key'] ist nicht gesetzt. Die Eigenfirma muss beim Onboarding eingetragen "
    "werden — ohne sie ist die Saldo-Perspektive undefiniert.";

// The trailing false for VersionGewechselt is provisional: Pruefe overwrites it.
Torbefund zu(std::string code, std::string grund) { return Torbefund{false, std::move(code), std::move(grund), false}; }

// An incomparable version yields false here too, so this is not the plain negation of
// istAelterAls: "kaputt" is neither older nor accepted.
bool nichtAelterAls(std::string_view version, std::string_view grenze) {
  auto aelter = istAelterAls(version, grenze);
  return aelter.has_value() && !*aelter;
}

}  // namespace

basis::Ergebnis<std::vector<std::int64_t>> zerlege(std::string_view version) {
  const std::string_view text = basis::TrimSpace(version);
  if (text.empty()) return basis::Error("leere Version");
  std::vector<std::int64_t> teile;
  std::size_t anfang = 0;
  while (true) {
    const std::size_t punkt = text.find('.', anfang);
    const std::string_view teil = text.substr(anfang, punkt == std::string_view::npos ? text.npos : punkt - anfang);
    std::string_view ziffern = teil;
    bool negativ = false;
    if (!ziffern.empty() && (ziffern.front() == '+' || ziffern.front() == '-')) {
      negativ = ziffern.front() == '-';
      ziffern.remove_prefix(1);
    }
    std::int64_t wert = 0;
    const auto [ende, ec] = std::from_chars(ziffern.data(), ziffern.data() + ziffern.size(), wert);
    // from_chars takes a leading minus but no plus, so one sign is removed by hand above; the
    // front() test then rejects a second minus, as in "--1". The end pointer catches trailing
    // characters ("1e2" stops at the e), and ec catches values beyond 64 bits.
    if (ziffern.empty() || ec != std::errc() || ende != ziffern.data() + ziffern.size() || ziffern.front() == '-')
      return basis::Error(fmt::format("Segment {} ist keine Zahl", basis::Quote(teil)));
    teile.push_back(negativ ? -wert : wert);
    // Leaving only after the last segment was parsed makes a trailing dot an error: "3.3.6." still
    // yields an empty fourth segment.
    if (punkt == std::string_view::npos) break;
    anfang = punkt + 1;
  }
  return teile;
}

basis::Ergebnis<bool> istAelterAls(std::string_view a, std::string_view b) {
  auto x = zerlege(a);
  if (!x) return x.error();
  auto y = zerlege(b);
  if (!y) return y.error();
  const std::size_t n = std::max(x->size(), y->size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t p = i < x->size() ? (*x)[i] : 0;
    const std::int64_t q = i < y->size() ? (*y)[i] : 0;
    if (p != q) return p < q;
  }
  return false;
}

Torbefund PruefeVersionen(std::string_view dbVersion, std::string_view schemaVersion) {
  // Tested before the comparison, which would also fail on empty text but report it as
  // db_version_zu_alt.
  if (basis::TrimSpace(dbVersion).empty()) return zu("db_version_fehlt", std::string(kVersionFehlt));
  auto aelter = istAelterAls(dbVersion, kMindestversion);
  if (!aelter)
    return zu("db_version_zu_alt", fmt::format("db_version {} ist nicht vergleichbar: {}.", basis::Quote(dbVersion),
                                               aelter.error().Text()));
  if (*aelter)
    return zu("db_version_zu_alt",
              fmt::format("Veltrano-DB-Version {} ist aelter als die unterstuetzte Mindestversion {}. Die "
                          "Saldo-Logik ist fuer aeltere Versionen nicht verifiziert.",
                          dbVersion, kMindestversion));
  if (schemaVersion != kSchemaVersion)
    return zu("ext_schema_unbekannt",
              fmt::format("vtro_ext-Schemaversion {} passt nicht zu diesem Connector (erwartet {}). Verträge und "
                          "Binary muessen zusammen ausgerollt werden.",
                          basis::Quote(schemaVersion), basis::Quote(kSchemaVersion)));
  return Torbefund{true, "ok", "", false};
}

Torbefund Pruefe(std::string_view dbVersion, std::string_view schemaVersion, std::int64_t ownerTPKey,
                 bool haertungHaelt, std::string_view letzteVersion) {
  const bool gewechselt = !letzteVersion.empty() && letzteVersion != dbVersion;
  Torbefund b;
  if (!haertungHaelt) {
    b = zu("haertung_verloren", std::string(kHaertungVerloren));
  } else {
    b = PruefeVersionen(dbVersion, schemaVersion);
    // Only an otherwise open gate is closed for the owner key, so a version problem keeps its own
    // code.
    if (b.Offen && ownerTPKey <= 0) b = zu("owner_tp_key_fehlt", std::string(kOwnerFehlt));
  }
  // Set last because both branches replace the whole finding; a change is thus reported for closed
  // gates too.
  b.VersionGewechselt = gewechselt;
  return b;
}

bool ErfuelltMindestversion(std::string_view dbVersion) { return nichtAelterAls(dbVersion, kMindestversion); }
bool ErfuelltEinrichtungsversion(std::string_view dbVersion) { return nichtAelterAls(dbVersion, kEinrichtungsversion); }

}  // namespace vtro::versiongate
