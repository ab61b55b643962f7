/*
 * Builds the texts for an installation that is already set up and runs the renewal of the database
 * hardening. HaertungReparieren connects as administrator, looks, renews only if a finding is not
 * OK, and then looks again. Each stage sets or extends the one result text, and an early return
 * hands it back as far as the run got. The text builders take the line ending as a parameter,
 * while the repair itself fixes it to CR LF.
 */
#include "einrichtung/reparatur.h"

#include <fmt/format.h>

#include <algorithm>

#include "basis/text.h"
#include "contracts/db/skripte.h"
#include "db/einrichter.h"
#include "einrichtung/haertung.h"
#include "einrichtung/texte.h"
#include "einrichtung/vorhaben.h"

namespace vtro::einrichtung {

namespace {

// "DD.MM.YYYY HH:MM" in the offset the time carries.
std::string zeitText(const timeutil::Zeitpunkt& t) {
  const timeutil::Wanduhr w = timeutil::DecodeWanduhr(timeutil::EncodeWanduhr(t));
  // Zero padding keeps the width fixed, as in 05.03.2024 09:07.
  return fmt::format("{:02}.{:02}.{:04} {:02}:{:02}", w.tag, w.monat, w.jahr, w.stunde, w.minute);
}

}  // namespace

std::string zustandTextBauen(const Marke& m, std::string_view ze) { return zustandTextBauen(m, "", ze); }

std::string zustandTextBauen(const Marke& m, std::string_view keinDienst, std::string_view ze) {
  std::string r = fmt::format("Diese Installation ist eingerichtet und hat ein Zertifikat.{0}{0}", ze);
  if (!keinDienst.empty()) r += fmt::format("!  {}{}{}", keinDienst, ze, ze);
  if (!m.Datenbank.empty()) r += fmt::format("Datenbank      {} auf {}:{}{}", m.Datenbank, m.Host, m.Port, ze);
  // A mark that carries no time gets no line, since a date made from the null time would mislead.
  if (m.Geaendert != NullZeitpunkt())
    r += fmt::format("Eingerichtet   {} (Fassung {}){}", zeitText(m.Geaendert), m.Fassung, ze);
  r += fmt::format("{0}Zum Nachsehen in der PowerShell:{0}    vtro-connector selftest{0}"
                   "    vtro-connector diagnose --aus C:\\bericht.json{0}",
                   ze);
  r += fmt::format(
      "{0}Die Härtung lässt sich unten prüfen. Nötig ist das nur, wenn der{0}Connector meldet, dass die Härtung "
      "nicht mehr greift. Dann hilft der Knopf{0}„Härtung prüfen und erneuern\". Sonst hält ein Event-Trigger in "
      "der{0}Datenbank die Härtung, auch nach einem Update oder dem Rückweg des{0}Veltranos.{0}",
      ze);
  return r;
}

// Blank values fall back to the local default server: "  " and "" give localhost and 5432, while "
// 5433 " gives 5433.
std::pair<std::string, std::string> reparaturServer(const Marke& m) {
  std::string host(basis::TrimSpace(m.Host)), port(basis::TrimSpace(m.Port));
  return {host.empty() ? "localhost" : host, port.empty() ? "5432" : port};
}

// A hint counts too, so a missing guard alone calls for a renewal. An empty list gives false.
bool ReparaturNoetig(const Befunde& vorher) {
  return std::ranges::any_of(vorher, [](const Befund& b) { return b.Gewicht != GewichtOK; });
}

std::string reparaturVorherText(const Befunde& vorher, std::string_view ze) {
  std::string r = fmt::format("Vorher:{}{}", ze, befundeText(vorher, ze));
  if (!ReparaturNoetig(vorher)) r += fmt::format("Es ist nichts zu tun.{}", ze);
  return r;
}

std::string reparaturNachherText(const Befunde& nachher, std::string_view ze) {
  std::string r = fmt::format("{0}Nachher:{0}{1}", ze, befundeText(nachher, ze));
  bool offen = false;
  for (const auto& b : nachher) {
    if (b.Gewicht != GewichtFehler) continue;
    offen = true;
    // Must match the title set by HaertungBefunde letter for letter; otherwise an open core would
    // get the general line below.
    if (b.Titel == "Härtung")
      r += fmt::format("x  Der Kern ist weiterhin offen. Bitte melden Sie sich bei uns.{}", ze);
    else
      r += fmt::format("x  Weiterhin nicht in Ordnung: {} — {}. Bitte melden Sie sich bei uns.{}", b.Titel, b.Text,
                       ze);
  }
  if (!offen) r += fmt::format("+  Die Härtung steht wieder.{}", ze);
  return r;
}

std::string nachschauFehlerText(const basis::Error& f, std::string_view ze) {
  return fmt::format("x  Nachschau nicht möglich:{0}{0}{1}", ze, zeilenenden(f.Text(), ze));
}

// Starts with a line end because it is appended to the "Vorher" text, unlike nachschauFehlerText,
// which stands alone.
std::string erneuernFehlerText(const basis::Error& f, std::string_view ze) {
  return fmt::format("{0}x  Erneuern gescheitert:{0}{1}{0}", ze, zeilenenden(f.Text(), ze));
}

std::string gegenprobeFehlerText(const basis::Error& f, std::string_view ze) {
  return fmt::format("{0}x  Gegenprobe nicht möglich: {1}{0}", ze, zeilenenden(f.Text(), ze));
}

Reparaturausgang HaertungReparieren(const basis::Kontext& ktx, const Reparaturauftrag& a) {
  constexpr std::string_view ze = "\r\n";
  Reparaturausgang aus;
  auto dsn = dsnBauen(a.Benutzer, a.Kennwort, a.Host, a.Port, a.Datenbank);
  if (!dsn) {
    aus.Text = verbindungFehlerText(dsn.error(), ze);
    return aus;
  }
  auto geoeffnet = db::Einrichter::OeffnenAlsAdmin(ktx, *dsn);
  // The connection string holds the password. It is wiped before the result is checked, so success
  // and failure are both covered.
  basis::Wischen(*dsn);
  if (!geoeffnet) {
    aus.Text = verbindungFehlerText(geoeffnet.error(), ze);
    return aus;
  }
  // Stays true through later failures, so the caller can tell a failed connection from trouble
  // after it.
  aus.Verbunden = true;
  std::unique_ptr<db::Einrichter> e = std::move(*geoeffnet);
  // Closes the connection on each return below. The guard is declared after e and so destroyed
  // first, while the object it refers to still lives.
  struct Schliessen {
    db::Einrichter& e;
    ~Schliessen() { e.Close(); }
  } schliessen{*e};

  auto vorher = HaertungNachsehen(ktx, *e);
  if (!vorher) {
    aus.Text = nachschauFehlerText(vorher.error(), ze);
    return aus;
  }
  const Befunde befundeVorher = HaertungBefunde(*vorher);
  aus.Text = reparaturVorherText(befundeVorher, ze);
  if (!ReparaturNoetig(befundeVorher)) return aus;

  // The role "postgres": the renewal grants the application's roles to no login role anew.
  if (basis::Status s = e->HaertungErneuern(ktx, contracts::db::VtroHardeningSql(), "postgres"); !s) {
    aus.Text += erneuernFehlerText(s.error(), ze);
    return aus;
  }
  // Set before the second look, because the renewal has taken place even if that look then fails.
  aus.Erneuert = true;
  auto nachher = HaertungNachsehen(ktx, *e);
  if (!nachher) {
    aus.Text += gegenprobeFehlerText(nachher.error(), ze);
    return aus;
  }
  aus.Text += reparaturNachherText(HaertungBefunde(*nachher), ze);
  return aus;
}

}  // namespace vtro::einrichtung
