/*
 * Turns what the setup reads from the database into findings with a title, a weight, a text and a
 * remedy. DatenbankPruefen does the reading and passes each result, or its error, to the matching
 * builder, which itself touches no database and can be tested alone. The version comes first and
 * acts as a gate: partners and login roles are read only when it fits.
 */
#include "einrichtung/pruefung.h"

#include <fmt/format.h>

#include <string>

#include "versiongate/versiongate.h"

namespace vtro::einrichtung {

namespace {

const std::string kDiagnose = "Bitte den Diagnosebericht an uns schicken.";

}  // namespace

std::pair<Befund, bool> FassungBefund(std::string_view fassung, const std::optional<basis::Error>& fehler) {
  // The error is looked at first, since DatenbankPruefen passes an empty version along with it,
  // which would otherwise be reported as too old. The differing title tells the two cases apart.
  if (fehler) {
    return {Befund{"Veltrano-Datenbank", GewichtFehler, fehler->Text(),
                   "Im Veltrano „Datenbank → neue Datenbank erstellen\" ausführen — die Anwendung legt Tabellen "
                   "und Schema selbst an. Danach hierher zurückkehren."},
            false};
  }
  if (!versiongate::ErfuelltEinrichtungsversion(fassung)) {
    return {Befund{"Veltrano-Fassung", GewichtFehler,
                   fmt::format("{} — gebraucht wird mindestens {}", fassung, versiongate::kEinrichtungsversion),
                   "Zuerst Veltrano 3.3.7 installieren, wie in der Kundenanleitung unter ‚Umstieg auf Veltrano "
                   "3.3.7‘ beschrieben. Auf einem Rechner das Veltrano mit dieser Datenbank verbinden und die "
                   "Frage nach der Aktualisierung mit ‚Ja‘ beantworten. Ist die Benutzersteuerung aktiv, wird "
                   "dafür das Administrator-Kennwort des Veltranos gebraucht. Danach die übrigen Rechner. Ab "
                   "3.3.7 ist der Import fest eingebaut. Danach hierher zurückkehren."},
            false};
  }
  return {Befund{"Veltrano-Fassung", GewichtOK, std::string(fassung), ""}, true};
}

Befund TauschpartnerBefund(std::size_t anzahl, const std::optional<basis::Error>& fehler) {
  // The count means nothing here: DatenbankPruefen passes 0 together with an error, and that must
  // not read as "none recorded".
  if (fehler) return {"Tauschpartner", GewichtFehler, "nicht lesbar: " + fehler->Text(), kDiagnose};
  if (anzahl == 0)
    return {"Tauschpartner", GewichtFehler, "in dieser Datenbank ist noch kein Tauschpartner erfasst",
            "Im Veltrano mindestens einen Tauschpartner anlegen und festlegen, welcher davon Ihr eigenes "
            "Unternehmen ist. Ohne ihn lässt sich nicht bestimmen, aus wessen Sicht die Salden gelten."};
  return {"Tauschpartner", GewichtOK, fmt::format("{} erfasst", anzahl), ""};
}

Befund LoginRollenBefund(std::size_t anzahl, const std::optional<basis::Error>& fehler) {
  if (fehler)
    return {"Login-Rollen", GewichtFehler, "nicht lesbar: " + fehler->Text(),
            "Der angegebene Zugang ist vermutlich kein Superuser. Bitte den PostgreSQL-Administrator verwenden "
            "(meist `postgres`)."};
  return {"Login-Rollen", GewichtOK, fmt::format("{} lesbar", anzahl), ""};
}

Befunde DatenbankPruefen(const basis::Kontext& ktx, db::Einrichter& e) {
  auto fassung = e.AppFassung(ktx);
  auto [befund, passt] = fassung ? FassungBefund(*fassung, std::nullopt) : FassungBefund("", fassung.error());
  Befunde aus{befund};
  if (!passt) return aus;

  auto partner = e.Tauschpartner(ktx);
  // A failed partner read does not end the checks, so one run can report trouble with both the
  // partners and the login roles.
  aus.push_back(partner ? TauschpartnerBefund(partner->size(), std::nullopt) : TauschpartnerBefund(0, partner.error()));
  auto rollen = e.LoginRollen(ktx);
  aus.push_back(rollen ? LoginRollenBefund(rollen->size(), std::nullopt) : LoginRollenBefund(0, rollen.error()));
  return aus;
}

}  // namespace vtro::einrichtung
