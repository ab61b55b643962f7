// `zertifikat-einlegen`: checks and stores the certificate the operator issued.
#include <chrono>
#include <fmt/format.h>
#include <ostream>

#include "basis/flags.h"
#include "basis/text.h"
#include "cmd/befehle.h"
#include "config/config.h"
#include "zertifikat/zertifikat.h"

namespace vtro::cmd {

namespace {
// RFC 3339 in UTC: YYYY-MM-DDTHH:MM:SSZ.
std::string utc(std::chrono::sys_seconds t) {
  // Rounds down to midnight, also for times before 1970, so the remainder below lies between 0 and
  // 24 hours. One second before the epoch gives 1969-12-31 and 23:59:59, where plain truncation
  // would give 1970-01-01 and a negative time.
  const auto tage = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day datum{tage};
  const std::chrono::hh_mm_ss zeit{t - tage};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(datum.year()),
                     static_cast<unsigned>(datum.month()), static_cast<unsigned>(datum.day()), zeit.hours().count(),
                     zeit.minutes().count(), zeit.seconds().count());
}
}  // namespace

// Both flags are required and positional arguments are refused. Nothing reaches a.aus until
// Einlegen has succeeded, so every early return leaves standard output empty.
basis::Status BefehlZertifikatEinlegen(Aufruf& a) {
  std::string cert, ca;
  bool ueberschreiben = false;
  basis::Flags flags("vtro-connector zertifikat-einlegen");
  flags.Text("cert", &cert, "DATEI", "das vom Betreiber ausgestellte Zertifikat");
  flags.Text("ca", &ca, "DATEI", "das CA-Zertifikat des Betreibers");
  flags.Schalter("ueberschreiben", &ueberschreiben, "vorhandenes Zertifikat ersetzen");
  if (auto s = flags.Parse(a.args, a.err); !s) return s;
  if (!flags.Rest().empty()) {
    a.err << flags.Nutzung();
    return basis::Error(fmt::format("unerwartete Angabe {}", basis::Quote(flags.Rest().front())));
  }
  // A flag that was left out keeps its empty string, so a missing flag and an explicitly empty
  // value end in the same error.
  if (cert.empty() || ca.empty())
    return basis::Error("Aufruf: vtro-connector zertifikat-einlegen --cert client.crt --ca ca.crt");

  // The targets cannot be given as flags: each has its own environment variable, with the
  // platform's default path as the alternative.
  const std::string keyPfad =
      umgebungOderStandard("VTRO_KEY_DATEI", [&] { return config::DefaultKeyDatei(a.plattform); });
  const std::string certZiel =
      umgebungOderStandard("VTRO_CERT_DATEI", [&] { return config::DefaultCertDatei(a.plattform); });
  const std::string caZiel =
      umgebungOderStandard("VTRO_CA_DATEI", [&] { return config::DefaultCADatei(a.plattform); });

  // The two source files come first, then the targets in the order key, certificate, CA. All five
  // are plain strings, so the compiler would not notice a swap.
  auto e = zertifikat::Einlegen(cert, ca, keyPfad, certZiel, caZiel, ueberschreiben);
  if (!e) return e.error();

  a.aus << "Zertifikat eingelegt.\n"
        << fmt::format("  Mandant:        {}\n", e->Mandant)
        << fmt::format("  Subject-CN:     {}\n", e->CN)
        << fmt::format("  Fingerabdruck:  {}\n", e->Fingerabdruck)
        << fmt::format("  gültig bis:     {}\n", utc(e->GueltigBis))
        << fmt::format("  Zertifikat:     {}\n", e->CertPfad)
        << fmt::format("  Schlüssel:      {}   ({} — nie kopieren oder sichern)\n", e->KeyPfad, zertifikat::RegelText())
        << fmt::format("  CA-Kette:       {}\n", e->CAPfad) << "\n"
        << "Nächster Schritt:  vtro-connector selftest\n";
  return basis::Ok();
}

}  // namespace vtro::cmd
