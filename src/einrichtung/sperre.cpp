/*
 * Decides whether this machine may set up the connector, from whether the role vtro_connector
 * already has a password and whether this machine's mark accounts for it. SperreBewerten holds the
 * rule and its wording. SperrePruefen feeds it from the mark file and returns a finding, while
 * sperreDurchsetzen gets the mark's answer from its caller and turns a refusal into an error chain
 * that Angehalten recognises. Ownership is shown by the recorded password step for the same target
 * or, failing that, by a stored verifier whose hash equals the mark's; that second query runs only
 * when a password exists.
 */
#include "einrichtung/sperre.h"

#include <fmt/format.h>

#include "basis/text.h"
#include "canonical/canonical.h"
#include "deployment/betreiber.h"

namespace vtro::einrichtung {

namespace {

constexpr std::string_view kTitel = "Connector für diese Datenbank";
constexpr std::string_view kRolle = "vtro_connector";

}  // namespace

std::string hostNorm(std::string_view host) {
  std::string h = basis::Klein(basis::TrimSpace(host));
  if (h.empty() || h == "::1" || h == "[::1]" || h == "127.0.0.1" || h == "localhost") return "localhost";
  return h;
}

// The port is compared as text, not as a number: "05432" and "5432" count as different.
std::string portNorm(std::string_view port) {
  std::string_view p = basis::TrimSpace(port);
  return p.empty() ? "5432" : std::string(p);
}

// A mark with empty host and port and database "veltrano" matches a plan for "LOCALHOST", "5432",
// "veltrano", but not one for "Veltrano", because the database name is not normalised.
bool gleichesZiel(std::string_view markeHost, std::string_view markePort, std::string_view markeDatenbank,
                  std::string_view planHost, std::string_view planPort, std::string_view planDatenbank) {
  return hostNorm(markeHost) == hostNorm(planHost) && portNorm(markePort) == portNorm(planPort) &&
         markeDatenbank == planDatenbank;
}

bool eigenerKennwortVermerk(std::string_view planHost, std::string_view planPort, std::string_view planDatenbank,
                            const Marke& marke) {
  return marke.Hat(SchrittKennwort) &&
         gleichesZiel(marke.Host, marke.Port, marke.Datenbank, planHost, planPort, planDatenbank);
}

// eigenerPruefwert compares this result as a string, so a fingerprint kept in the mark matches
// only if it was written in the same form.
std::string PruefwertAbdruck(std::string_view pruefwert) { return canonical::Sha256Hex(pruefwert); }

// Unlike eigenerKennwortVermerk this does not ask whether the password step is recorded, which is
// what covers a run stopped just before recording it. An empty result makes eigenerPruefwert
// answer "no".
std::string eigenerPruefwertAbdruck(std::string_view planHost, std::string_view planPort,
                                    std::string_view planDatenbank, const Marke& marke) {
  if (!gleichesZiel(marke.Host, marke.Port, marke.Datenbank, planHost, planPort, planDatenbank)) return "";
  return marke.PruefwertAbdruck;
}

namespace {

// Whether the stored password of the connector is the one whose verifier fingerprint the mark
// holds. Read errors count as "no": the lock then refuses as before.
bool eigenerPruefwert(const basis::Kontext& ktx, db::Einrichter& e, std::string_view abdruck) {
  // Without a fingerprint there is nothing to compare, so the query is spared.
  if (abdruck.empty()) return false;
  auto gespeichert = e.GespeicherterPruefwert(ktx, kRolle);
  return gespeichert && !gespeichert->empty() && PruefwertAbdruck(*gespeichert) == abdruck;
}

}  // namespace

std::pair<Befund, bool> SperreBewerten(bool hatKennwort, const std::optional<basis::Error>& fehler, bool eigeneMarke) {
  // The error must be judged first: callers pass hatKennwort as a mere false when the state is
  // unknown, and the next check would read that as "none set up yet" and free the way.
  if (fehler)
    return {Befund{std::string(kTitel), GewichtFehler, fehler->Text(),
                   "Mit dem PostgreSQL-Administrator anmelden (meist `postgres`). Nur er darf nachsehen, ob schon "
                   "ein Connector eingerichtet ist."},
            false};
  if (!hatKennwort) return {Befund{std::string(kTitel), GewichtOK, "noch keiner eingerichtet", ""}, true};
  if (eigeneMarke)
    return {Befund{std::string(kTitel), GewichtOK, "auf diesem Rechner eingerichtet — wird fortgesetzt", ""}, true};
  return {Befund{std::string(kTitel), GewichtFehler,
                 "schon eingerichtet, und zwar nicht auf diesem Rechner. Eine zweite Einrichtung würde den "
                 "vorhandenen Connector aussperren.",
                 fmt::format("Auf einem Arbeitsplatz genügt Veltrano 3.3.7, der Connector wird dort nicht gebraucht. "
                             "Soll der Connector wirklich auf diesen Rechner umziehen, oder wurde sein Ordner von Hand "
                             "gelöscht: auf dem Rechner, auf dem er eingerichtet war (das kann auch dieser sein), "
                             "Deinstallieren.cmd im entpackten Ordner des aktuellen Connector-Downloads starten und "
                             "dabei die Datenbank freigeben. Danach hier neu einrichten. Für das neue Zertifikat, oder "
                             "wenn jener Rechner nicht mehr nutzbar ist, bitte bei uns melden, {}.",
                             deployment::SupportEmail())},
          false};
}

Befund SperrePruefen(const basis::Kontext& ktx, db::Einrichter& e, const Vorhaben& plan) {
  // A mark that cannot be loaded leaves ownership undecidable, so this ends with a finding before
  // the database is asked.
  auto marke = MarkeLaden(MarkePfad(plan.KonfigPfad));
  if (!marke)
    return Befund{std::string(kTitel), GewichtFehler, marke.error().Text(), "Bitte den Diagnosebericht an uns schicken."};
  auto hat = e.HatKennwort(ktx, kRolle);
  // The recorded step is checked first because it needs no query. The verifier is fetched only if
  // that fails and the state was read and shows a password; the order also keeps `hat` from being
  // dereferenced on an error.
  const bool eigen = eigenerKennwortVermerk(plan.Host, plan.Port, plan.Datenbank, *marke) ||
                     (hat && *hat &&
                      eigenerPruefwert(ktx, e, eigenerPruefwertAbdruck(plan.Host, plan.Port, plan.Datenbank, *marke)));
  return hat ? SperreBewerten(*hat, std::nullopt, eigen).first : SperreBewerten(false, hat.error(), eigen).first;
}

basis::Status sperreDurchsetzen(const basis::Kontext& ktx, db::Einrichter& e, bool eigeneMarke,
                                std::string_view eigenerAbdruck) {
  auto hat = e.HatKennwort(ktx, kRolle);
  // The fingerprint can only raise eigeneMarke from false to true; a "yes" from the caller is kept
  // without a query.
  if (hat && *hat && !eigeneMarke) eigeneMarke = eigenerPruefwert(ktx, e, eigenerAbdruck);
  if (!hat) {
    const Befund befund = SperreBewerten(false, hat.error(), eigeneMarke).first;
    // The finding supplies just the remedy here. Chaining the read error itself lets Angehalten
    // find ErrKennwortStandUnklar in it.
    return basis::Error::Kette(fmt::format("{}\n\n{}", hat.error().Text(), befund.Abhilfe), hat.error());
  }
  auto [befund, frei] = SperreBewerten(*hat, std::nullopt, eigeneMarke);
  if (frei) return basis::Ok();
  // The sentinel is chained as well as quoted, because Angehalten goes by the chain and not by the
  // wording.
  return basis::Error::Kette(
      fmt::format("{} — {}\n\n{}", ErrSchonEingerichtet.text, befund.Text, befund.Abhilfe), ErrSchonEingerichtet);
}

bool Angehalten(const basis::Error& fehler) {
  return fehler.Ist(ErrSchonEingerichtet) || fehler.Ist(db::ErrKennwortStandUnklar);
}

}  // namespace vtro::einrichtung
