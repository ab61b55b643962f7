/*
 * Checks how long the client certificate is still valid and rates how far the local clock is off
 * the cloud's, logging what needs attention. It has no thread of its own: callers drive both
 * checks, and each check replaces or updates a finding that the getters return as a copy. One
 * mutex guards the findings and the times that limit repetition, while reading the file and
 * logging happen outside it.
 */
#include "app/waechter.h"

#include <fmt/format.h>

#include "plattform/datei.h"
#include "plattform/woerter.h"
#include "zertifikat/zertifikat.h"

namespace vtro::app {

using logging::Attr;
using std::chrono::system_clock;

namespace {

constexpr std::string_view kZertHinweis =
    "ein neues Zertifikat beantragen: `vtro-connector csr` ausführen, die Anfrage dem Betreiber geben und das "
    "ausgestellte Zertifikat mit `vtro-connector zertifikat-einlegen` ablegen";
const std::string kUhrHinweis = fmt::format(
    "die Zeitsynchronisation dieses Rechners prüfen ({}); mit falscher Uhr werden Zeitstempel und "
    "Zertifikatsprüfungen unzuverlässig",
    plattform::Woerter().Zeitdienst);
// A certificate file is small; anything beyond this is not one.
constexpr std::size_t kZertHoechstens = 1 << 20;

// Gives nothing if the file cannot be opened or read or is too large. The size is checked after
// each block, so a huge file costs at most the limit plus one buffer of 8192 bytes.
std::optional<std::string> leseKlein(const std::string& pfad) {
  auto d = plattform::Oeffnen(pfad, plattform::Lesen | plattform::NichtBlockierend);
  if (!d) return std::nullopt;
  std::string inhalt;
  char buf[8192];
  for (;;) {
    auto n = d->Lesen(buf, sizeof buf);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    inhalt.append(buf, *n);
    if (inhalt.size() > kZertHoechstens) return std::nullopt;
  }
  return inhalt;
}

}  // namespace

std::string UtcText(system_clock::time_point t) {
  // Rounds down instead of towards zero, so that times before 1970 also split into a valid day and
  // time of day.
  const auto s = std::chrono::floor<std::chrono::seconds>(t);
  const auto tag = std::chrono::floor<std::chrono::days>(s);
  const std::chrono::year_month_day ymd{tag};
  const std::chrono::hh_mm_ss hms{s - tag};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

Waechter::Waechter(logging::Logger log, std::shared_ptr<Uhr> uhr, std::string certPfad)
    : log_(std::move(log)), uhr_(std::move(uhr)), certPfad_(std::move(certPfad)) {}

void Waechter::ZertifikatTaeglich() {
  if (certPfad_.empty()) return;
  const auto jetzt = uhr_->Jetzt();
  {
    std::lock_guard lk(mu_);
    // A last check that lies in the future means the clock was set back; the check then runs again
    // instead of waiting for the clock to catch up.
    if (zertGeprueftUm_ && jetzt - *zertGeprueftUm_ < std::chrono::hours(24) && jetzt >= *zertGeprueftUm_) return;
    // Noted before the check and under the same lock, so two callers at once do not both run it. A
    // file that could not be read is also tried again only after a day.
    zertGeprueftUm_ = jetzt;
  }
  zertifikatPruefen(jetzt);
}

void Waechter::zertifikatPruefen(system_clock::time_point jetzt) {
  ZertifikatBefund b;
  b.geprueft = true;
  // An unreadable file is reported by the cloud client's own errors; here it only makes the
  // end of validity unknown.
  if (auto text = leseKlein(certPfad_)) {
    if (auto k = zertifikat::ErstesZertifikat(*text)) b.gueltigBis = k->GueltigBis;
  }
  if (b.gueltigBis) {
    const auto rest = *b.gueltigBis - jetzt;
    b.tageUebrig = std::chrono::duration_cast<std::chrono::days>(rest).count();
    // Rated by seconds, because the days are cut towards zero: a certificate that expired 12 hours
    // ago has 0 days left, just like one with 12 hours to go.
    const ZertStufe stufe = ZertBewerten(std::chrono::duration_cast<std::chrono::seconds>(rest));
    b.kritisch = stufe == ZertStufe::Fehler || stufe == ZertStufe::Abgelaufen;
    auto melde = [&](logging::Stufe ebene, std::string_view msg) {
      log_.Log(ebene, msg,
               {Attr("gueltig_bis", UtcText(*b.gueltigBis)), Attr("tage_uebrig", b.tageUebrig),
                Attr("datei", certPfad_), Attr("hinweis", kZertHinweis)});
    };
    if (stufe == ZertStufe::Abgelaufen) {
      melde(logging::Stufe::Error, "Client-Zertifikat ist abgelaufen");
    } else if (stufe == ZertStufe::Fehler) {
      melde(logging::Stufe::Error, "Client-Zertifikat läuft in wenigen Tagen ab");
    } else if (stufe == ZertStufe::Warnung) {
      melde(logging::Stufe::Warn, "Client-Zertifikat läuft bald ab");
    }
  }
  std::lock_guard lk(mu_);
  // Stored even if no end of validity was found; geprueft is then true and gueltigBis empty.
  zert_ = b;
}

void Waechter::UhrVergleich(std::chrono::seconds abweichung) {
  const auto jetzt = uhr_->Jetzt();
  const auto betrag = abweichung < std::chrono::seconds(0) ? -abweichung : abweichung;
  bool warnen = false, fehler = false;
  {
    std::lock_guard lk(mu_);
    uhr_befund_.abweichungS = abweichung.count();
    uhr_befund_.gemessenUm = jetzt;
    uhr_befund_.kritisch = betrag > kUhrFehler;
    // Lets a message through at most once an hour, or at once if the clock was set back. It
    // changes the stored time, so it must run under mu_. Errors and warnings have separate times,
    // so a recent warning does not hold back an error.
    auto faellig = [&](std::optional<system_clock::time_point>& zuletzt) {
      if (zuletzt && jetzt >= *zuletzt && jetzt - *zuletzt < std::chrono::hours(1)) return false;
      zuletzt = jetzt;
      return true;
    };
    // An offset of exactly kUhrFehler is not yet an error. The size decides, not the direction,
    // while the log keeps the sign.
    if (betrag > kUhrFehler) {
      fehler = faellig(uhrFehlerUm_);
    } else if (betrag > kUhrWarnung) {
      warnen = faellig(uhrWarnUm_);
    }
  }
  const auto s = static_cast<std::int64_t>(abweichung.count());
  if (fehler)
    log_.Error("Systemuhr weicht stark von der Uhr der Cloud ab", {Attr("abweichung_s", s), Attr("hinweis", kUhrHinweis)});
  if (warnen)
    log_.Warn("Systemuhr weicht von der Uhr der Cloud ab", {Attr("abweichung_s", s), Attr("hinweis", kUhrHinweis)});
}

ZertifikatBefund Waechter::Zertifikat() const {
  std::lock_guard lk(mu_);
  return zert_;
}

UhrBefund Waechter::Uhrzeit() const {
  std::lock_guard lk(mu_);
  return uhr_befund_;
}

}  // namespace vtro::app
