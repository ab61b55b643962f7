// The self-update: checks, stop, replacement, start, start proof and rollback.
#include "wartung/aktualisierung.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <ostream>

#include "basis/text.h"
#include "dateirechte/dateirechte.h"
#include "plattform/datei.h"
#include "plattform/plattform.h"
#include "plattform/prozess.h"

namespace vtro::wartung {

using basis::Error;
using basis::Ergebnis;
using basis::Ok;
using basis::Status;

namespace {

constexpr std::string_view kKeineInstallation = "(keine Installation gefunden)";

// Trenner() is searched as a set of characters, so whichever separator comes last ends the folder
// part; a path without one is returned whole.
std::string dateiName(const std::string& pfad) {
  const auto i = pfad.find_last_of(plattform::Trenner());
  return i == std::string::npos ? pfad : pfad.substr(i + 1);
}

std::string verbinde(const std::string& a, std::string_view b) {
  return a + plattform::Trenner().front() + std::string(b);
}

// The SHA-256 of a file in lower-case hex; the file opened without following a link.
Ergebnis<std::string> dateiSumme(const std::string& pfad) {
  auto d = plattform::Oeffnen(pfad, plattform::Lesen | plattform::NieVerweis | plattform::NichtBlockierend);
  if (!d) return d.error();
  auto info = d->Abfragen();
  if (!info) return info.error();
  // The type is queried on the opened handle, not on the path, so the check and the content read
  // below concern the same file.
  if (info->art != plattform::Art::Datei) return Error("keine gewöhnliche Datei");
  auto inhalt = d->Rest();
  if (!inhalt) return inhalt.error();
  unsigned char s[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(inhalt->data(), inhalt->size(), s, &n, EVP_sha256(), nullptr);
  std::string hex;
  // Two digits per byte keep leading zeros: 0x0a becomes "0a", and the 32 bytes of SHA-256 give 64
  // characters.
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", s[i]);
  return hex;
}

// Compares device and node, which also recognises one file under two different paths. If either
// query fails the answer is false, so a target that does not exist yet never counts as the same
// file.
bool selbeDatei(const std::string& a, const std::string& b) {
  auto x = plattform::Abfragen(a, true);
  auto y = plattform::Abfragen(b, true);
  return x && y && x->geraet == y->geraet && x->knoten == y->knoten;
}

// What the rollback needs to know of the run.
struct Lauf {
  const Aktualisierungswelt& w;
  std::ostream& aus;
  std::string ziel;             // the program path
  std::string alteFassung;      // as read before the replacement
  std::string sicherung;        // this run's backup; empty when none was made
  // Set only after a successful stop by this run; it decides whether the service is started at the
  // end and whether a rollback touches it at all.
  bool dienstAngehalten = false;
};

// Restores the backup and returns an error in every case. The bare cause means the rollback was
// not completed or not proven; only the wrapped text "fehlgeschlagen und zurückgerollt" says that
// the previous file is back and, if this run had stopped the service, that its start was proven.
Status zurueckrollen(Lauf& l, const Error& ursache) {
  auto& aus = l.aus;
  aus << "\n  Rückrollen auf die vorige Fassung …\n";
  // On Linux the service keeps running the new program after its file is swapped: it is
  // stopped first, but only when this run is the one that stopped it before.
  if (l.dienstAngehalten) {
    // The state is asked again because the failure may have come before the restart, for instance
    // when the placed file reports a wrong version; then the service is still stopped. An
    // unreadable state leads to a stop attempt as well.
    auto z = l.w.zustand();
    if (!z || *z != "angehalten") {
      if (Status s = l.w.anhalten(); !s) {
        aus << "    Der Dienst lässt sich nicht anhalten: " << s.error().Text() << "\n";
        return ursache;
      }
    }
  }
  if (l.sicherung.empty()) {
    aus << "    Keine Sicherung gefunden — von Hand eingreifen.\n";
    return ursache;
  }
  // One rename: the program path holds the new or the old program at every moment.
  if (Status s = l.w.zurueckbenennen(l.sicherung, l.ziel); !s) {
    aus << "    Die Sicherung lässt sich nicht zurückbenennen: " << s.error().Text() << "\n";
    return ursache;
  }
  aus << "    Zurückgerollt auf " << dateiName(l.sicherung) << "\n";
  auto fertig = [&] { return Error::Kette("Aktualisierung fehlgeschlagen und zurückgerollt: " + ursache.Text(), ursache); };
  // A service this run did not stop is left as it is, so restoring the file completes the
  // rollback.
  if (!l.dienstAngehalten) return fertig();

  // Taken before the start, so that the new start line is not older than this moment while lines
  // from earlier runs are.
  const auto ab = std::chrono::system_clock::now();
  if (Status s = l.w.starten(); !s) {
    aus << "    Der Dienst startet auch mit der alten Fassung nicht: " << s.error().Text() << "\n";
    return ursache;
  }
  // Without a known version there is no start line to wait for, so success cannot be claimed even
  // though the start call went through.
  if (l.alteFassung == kKeineInstallation) {
    aus << "    Die vorige Fassung ist unbekannt; ihr Start lässt sich nicht nachweisen.\n";
    return ursache;
  }
  if (Status s = l.w.startBeweisen(l.alteFassung, ab); !s) {
    aus << "    Der Dienst startet auch mit der alten Fassung nicht: " << s.error().Text() << "\n";
    return ursache;
  }
  aus << "    Der Dienst läuft wieder mit der vorigen Fassung.\n";
  // The backup was renamed onto the program path and no longer exists under its old name, so there
  // is nothing to spare.
  l.w.aufraeumen("");
  return fertig();
}

// The steps from the stop on; `l` carries what the rollback needs.
Status ersetzenUndStarten(Lauf& l, bool ohneDienst) {
  const Aktualisierungswelt& w = l.w;
  auto& aus = l.aus;
  if (!ohneDienst) {
    auto z = w.zustand();
    if (!z) return z.error();
    // Any other state leaves dienstAngehalten false, and the service is then not started at the
    // end either: a service found stopped stays stopped.
    if (*z == "läuft") {
      aus << "\n  Dienst wird angehalten … " << std::flush;
      const auto t0 = w.uhr();
      if (Status s = w.anhalten(); !s) {
        aus << "\n";
        return s;
      }
      const double sek = std::chrono::duration<double>(w.uhr() - t0).count();
      aus << fmt::format("nach {:.1f} s\n", sek);
      l.dienstAngehalten = true;
    } else {
      aus << fmt::format("\n  Dienst: {} — kein Anhalten nötig\n", *z);
    }
  }

  // A failure here returns without a rollback, since no backup name has been handed over yet. A
  // service stopped above remains stopped, which is why the message gives the start command.
  auto ab = w.ablegen();
  if (!ab) {
    aus << "\n  Die Datei konnte nicht ersetzt werden. Der Dienst zeigt noch\n"
        << "  auf die alte Fassung und lässt sich starten:\n"
        << "      vtro-connector dienst starten\n";
    return ab.error();
  }
  // Must be stored before the first check that can fail below, because zurueckrollen takes the
  // backup from here.
  l.sicherung = ab->Sicherung;
  if (ab->Kopiert) {
    aus << "  Datei ersetzt.\n";
    // The placed file must be this very version: a copy that does not run is undone at once.
    auto f = w.fassung(l.ziel);
    if (!f) return zurueckrollen(l, Error::Kette("die abgelegte Datei meldet keine Fassung: " + f.error().Text(), f.error()));
    // Compared while the service is still down, so a wrong file is undone before it is ever
    // started as the service.
    if (*f != w.eigeneFassung)
      return zurueckrollen(l, Error(fmt::format("die abgelegte Datei meldet die Fassung {} statt {}", basis::Quote(*f),
                                                basis::Quote(w.eigeneFassung))));
  }

  if (ohneDienst || !l.dienstAngehalten) {
    aus << "\nFertig. Der Dienst wurde nicht gestartet.\n";
    w.aufraeumen(dateiName(l.sicherung));
    return Ok();
  }

  // System time rather than w.uhr(), whose steady clock only measures durations: startBeweisen
  // takes a wall-clock moment and must not accept a start line from before this start.
  const auto ab0 = std::chrono::system_clock::now();
  aus << "  Dienst wird gestartet … " << std::flush;
  if (Status s = w.starten(); !s) {
    aus << "fehlgeschlagen.\n";
    return zurueckrollen(l, s.error());
  }
  aus << "gestartet.\n";
  aus << "  Warte auf die Startzeile im Protokoll … " << std::flush;
  // A successful start call is not enough; only the start line of the new version completes the
  // update, and its absence triggers the rollback.
  if (Status s = w.startBeweisen(w.eigeneFassung, ab0); !s) {
    aus << "nicht gefunden.\n\n   " << s.error().Text() << "\n";
    return zurueckrollen(l, s.error());
  }
  aus << "da.\n\n" << fmt::format("Fertig. {} läuft mit {}.\n", plattform::DienstName, w.eigeneFassung);
  // Cleaning up waits until the start is proven, because until then the rollback may need this
  // run's backup.
  w.aufraeumen(dateiName(l.sicherung));
  return Ok();
}

}  // namespace

Ergebnis<std::string> programmFragen(const std::string& programm, const std::vector<std::string>& args) {
  std::string aufruf = dateiName(programm);
  for (const auto& a : args) aufruf += " " + a;
  plattform::ProgrammAufruf pa;
  pa.programm = programm;
  pa.args = args;
  pa.zeitlimit = std::chrono::seconds(10);
  pa.obergrenze = 64 * 1024;
  auto lauf = plattform::ProgrammLaufen(pa);
  if (!lauf) return Error::Kette(fmt::format("{}: {}", aufruf, lauf.error().Text()), lauf.error());
  // Tested before the exit status, so a program stopped at the time limit is reported as such and
  // not by a status.
  if (lauf->abgelaufen) return Error(fmt::format("{}: keine Antwort binnen 10s — abgebrochen", aufruf));
  if (lauf->status != 0) return Error(fmt::format("{}: Exit-Status {}", aufruf, lauf->status));
  return lauf->aus;
}

Ergebnis<std::string> fassungLesen(const std::string& programm) {
  auto aus = programmFragen(programm, {"version"});
  if (!aus) return aus.error();
  // Trimming first skips leading blank lines; the second trim cleans the line cut out: "\n 1.2.3
  // \nmore" gives "1.2.3".
  std::string_view t = basis::TrimSpace(*aus);
  t = basis::TrimSpace(t.substr(0, t.find('\n')));
  // The text is printed and compared: only a short line of visible ASCII counts as a version.
  bool sauber = !t.empty() && t.size() <= 200;
  for (char c : t)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) sauber = false;
  if (!sauber) return Error(fmt::format("{} version: keine lesbare Fassungsangabe", dateiName(programm)));
  return std::string(t);
}

// Fixed width makes plain text comparison follow numeric order: "3.10.2-rc1" becomes
// "000000003.000000010.000000002", which sorts after "000000003.000000009.000000000" for 3.9.0.
// With the suffixes dropped, 3.10.2-rc1 and 3.10.2 are equal, so neither is older.
std::string kernFassung(std::string_view fassung) {
  fassung = fassung.substr(0, fassung.find('+'));
  fassung = fassung.substr(0, fassung.find('-'));
  std::string aus;
  std::size_t i = 0;
  while (true) {
    const std::size_t e = fassung.find('.', i);
    std::string_view teil = fassung.substr(i, e == std::string_view::npos ? std::string_view::npos : e - i);
    teil = teil.substr(0, 9);
    if (!aus.empty() || i > 0) aus += '.';
    aus += std::string(9 - teil.size(), '0');
    aus += teil;
    if (e == std::string_view::npos) break;
    i = e + 1;
  }
  return aus;
}

bool istAelter(std::string_view neu, std::string_view installiert) {
  // The parenthesis test matches kKeineInstallation, so a first installation is not refused as a
  // downgrade.
  if (installiert.empty() || installiert.front() == '(') return false;
  return kernFassung(neu) < kernFassung(installiert);
}

Status Aktualisieren(const Aktualisierungswahl& wahl, std::ostream& aus, const Aktualisierungswelt& w) {
  // The checks run from here down to the comparison of versions, and each refusal returns before
  // the service or the program file has been touched.
  if (w.programmVerzeichnis.empty()) return Error("Selbstaktualisierung gibt es nur unter Windows");
  const std::string ziel = verbinde(w.programmVerzeichnis, plattform::ProgrammDatei);
  auto eigen = w.eigenerPfad();
  if (!eigen) return Error::Kette("eigenen Pfad nicht ermittelbar: " + eigen.error().Text(), eigen.error());
  // The path comparison works even if a file cannot be queried; the identity comparison catches
  // the same file reached by another path.
  if (dateirechte::GleicherPfad(*eigen, ziel) || selbeDatei(*eigen, ziel))
    return Error(fmt::format("dies IST die installierte Datei ({}).\n"
                             "    Zum Aktualisieren die neue .exe aus ihrem Ordner starten, nicht diese hier.",
                             ziel));
  // A backup started from the program folder would be pruned or renamed under its own feet.
  if (dateirechte::GleicherPfad(dateirechte::OrdnerVon(*eigen), w.programmVerzeichnis) ||
      selbeDatei(dateirechte::OrdnerVon(*eigen), w.programmVerzeichnis))
    return Error(fmt::format("dies ist eine Datei im Programmordner ({}).\n"
                             "    Zum Aktualisieren die neue Fassung aus ihrem eigenen Ordner starten.",
                             *eigen));

  aus << "Aktualisierung\n";
  aus << "  neu:        " << " " << *eigen << " — " << w.eigeneFassung << "\n";

  // Starts with the placeholder, which stays if the target cannot be read or reports no version;
  // the rollback then knows that it cannot prove the old start.
  Lauf l{w, aus, ziel, std::string(kKeineInstallation), "", false};
  if (auto summe = dateiSumme(ziel)) {
    // The checksum is printed before the location check, since reading the file does not run it.
    aus << fmt::format("  installiert: {} — SHA-256 {}\n", ziel, *summe);
    // Only a program nobody else could have swapped is run (it would run with our rights).
    if (Status s = w.ortPruefen(w.programmVerzeichnis); !s) return s;
    if (auto f = w.fassung(ziel)) l.alteFassung = *f;
  }
  aus << "  bisher:     " << " " << l.alteFassung << "\n";

  if (!wahl.auchAelter && istAelter(w.eigeneFassung, l.alteFassung))
    return Error(fmt::format("die neue Fassung {} ist älter als die installierte {}.\n"
                             "    Wenn das Absicht ist: --auch-aelter",
                             basis::Quote(w.eigeneFassung), basis::Quote(l.alteFassung)));
  // Full texts are compared, not their kernFassung: builds that differ only after a "+" are not
  // the same version, and the update goes ahead.
  if (l.alteFassung == w.eigeneFassung) {
    aus << "\nDieselbe Fassung ist bereits installiert — nichts zu tun.\n";
    return Ok();
  }

  // From here on the service and the program file change: an interrupt waits for the end.
  auto loesen = w.aufschieben();
  Status ergebnis = ersetzenUndStarten(l, wahl.ohneDienst);
  // loesen() ends the holding back and tells whether a request arrived meanwhile; this only adds a
  // message, while the result stays that of the update.
  if (loesen()) aus << "\nEin Abbruchwunsch kam während der Aktualisierung; er wurde bis zu ihrem Ende zurückgehalten.\n";
  return ergebnis;
}

}  // namespace vtro::wartung
