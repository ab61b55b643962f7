#include "logging/logging.h"

#include "basis/json.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fmt/format.h>
#include <limits>
#include <vector>

#include "basis/text.h"
#include "dateirechte/dateirechte.h"
#include "geheim/geheim.h"
#include "plattform/datei.h"
#include "plattform/zeit.h"

namespace vtro::logging {

using basis::Error;
using basis::Ergebnis;
using basis::Ok;
using basis::Status;

namespace {

constexpr std::int64_t MiB = 1048576;

plattform::Ortszeit lokal(std::time_t s) { return plattform::LokaleZeit(static_cast<std::int64_t>(s)); }

// Whole seconds (rounded down) and the nanoseconds within that second.
std::pair<std::time_t, long> zerlegen(Zeitpunkt t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t s = ns / 1000000000;
  std::int64_t rest = ns % 1000000000;
  if (rest < 0) {
    rest += 1000000000;
    --s;
  }
  return {static_cast<std::time_t>(s), static_cast<long>(rest)};
}

// The local calendar day, YYYY-MM-DD.
std::string tagVon(Zeitpunkt t) {
  const auto tm = lokal(zerlegen(t).first);
  return fmt::format("{:04}-{:02}-{:02}", tm.jahr, tm.monat, tm.tag);
}

std::string_view stufenWort(Stufe s) {
  switch (s) {
    case Stufe::Debug:
      return "DEBUG";
    case Stufe::Info:
      return "INFO";
    case Stufe::Warn:
      return "WARN";
    case Stufe::Error:
      return "ERROR";
  }
  return "INFO";
}

}  // namespace

Stufe parseLevel(std::string_view wort) {
  const std::string w = basis::Klein(basis::TrimSpace(wort));
  if (w == "debug") return Stufe::Debug;
  if (w == "warn" || w == "warning") return Stufe::Warn;
  if (w == "error") return Stufe::Error;
  return Stufe::Info;
}

bool SchreibtInfo(std::string_view wort) { return parseLevel(wort) <= Stufe::Info; }

std::string ZeitText(Zeitpunkt t) {
  const auto [s, ns] = zerlegen(t);
  const auto tm = lokal(s);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.jahr, tm.monat, tm.tag, tm.stunde,
                                tm.minute, tm.sekunde);
  if (ns != 0) {
    std::string frac = fmt::format("{:09}", ns);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  const long versatz = tm.versatz;
  if (versatz == 0) {
    out += 'Z';
  } else {
    const long betrag = versatz < 0 ? -versatz : versatz;
    out += fmt::format("{}{:02}:{:02}", versatz < 0 ? '-' : '+', betrag / 3600, betrag / 60 % 60);
  }
  return out;
}

void JsonText(std::string& aus, std::string_view s) { basis::JsonTextAnhaengen(aus, s, false); }

// Every text of a record passes the redaction here, so that no caller can forget it.
Attr::Attr(std::string_view schluessel, std::string_view text) : schluessel_(schluessel) {
  JsonText(json_, geheim::Redigiert(text));
}

Attr::Attr(std::string_view schluessel, Zeitpunkt t) : schluessel_(schluessel) { JsonText(json_, ZeitText(t)); }

Attr::Attr(std::string_view schluessel, double zahl) : schluessel_(schluessel) {
  if (!std::isfinite(zahl)) {
    // JSON has no form for these; the text keeps the information readable.
    JsonText(json_, std::isnan(zahl) ? "NaN" : (zahl > 0 ? "+Inf" : "-Inf"));
    return;
  }
  char puffer[64];
  const double betrag = std::fabs(zahl);
  const bool wissenschaftlich = betrag != 0 && (betrag < 1e-6 || betrag >= 1e21);
  auto [ende, ec] = std::to_chars(puffer, puffer + sizeof puffer, zahl,
                                  wissenschaftlich ? std::chars_format::scientific : std::chars_format::fixed);
  std::string t(puffer, ec == std::errc() ? ende : puffer);
  // Exponents without leading zeros: 1e-07 → 1e-7.
  if (const auto e = t.find('e'); e != std::string::npos && e + 2 < t.size() && t[e + 2] == '0')
    t.erase(e + 2, 1);
  json_ = t;
}

// ---- outputs ----

namespace {

class StderrAusgabe final : public Ausgabe {
 public:
  Status Write(std::string_view satz) override {
    if (Status s = plattform::StderrSchreiben(satz); !s)
      return Error::Umhuellen("Standardfehlerausgabe nicht beschreibbar: ", s.error());
    return Ok();
  }
};

class NichtsSchliessen final : public Schliesser {
 public:
  Status Close() override { return Ok(); }
};

}  // namespace

std::shared_ptr<Ausgabe> Stderr() {
  static const std::shared_ptr<Ausgabe> s = std::make_shared<StderrAusgabe>();
  return s;
}

Status Tee::Write(std::string_view satz) {
  if (Status s = erste_->Write(satz); !s) return s;
  return zweite_->Write(satz);
}

// ---- logger ----

struct Logger::Handler {
  Handler(std::shared_ptr<Ausgabe> a, Stufe m, Uhr u) : ausgabe(std::move(a)), mindestens(m), uhr(std::move(u)) {}
  std::mutex mu;
  std::shared_ptr<Ausgabe> ausgabe;
  Stufe mindestens;
  Uhr uhr;
};

Logger::Logger(std::shared_ptr<Ausgabe> ausgabe, Stufe mindestens, Uhr uhr)
    : h_(std::make_shared<Handler>(std::move(ausgabe), mindestens, std::move(uhr))) {}

bool Logger::Aktiv(Stufe stufe) const { return h_ != nullptr && stufe >= h_->mindestens; }

void Logger::Log(Stufe stufe, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Aktiv(stufe)) return;
  std::string satz;
  satz.reserve(96 + msg.size());
  satz += "{\"time\":";
  JsonText(satz, ZeitText(h_->uhr()));
  satz += ",\"level\":\"";
  satz += stufenWort(stufe);
  satz += "\",\"msg\":";
  JsonText(satz, geheim::Redigiert(msg));
  for (const Attr& a : attrs) {
    satz += ',';
    JsonText(satz, a.Schluessel());
    satz += ':';
    satz += a.Json();
  }
  satz += "}\n";
  std::lock_guard lock(h_->mu);
  // Logging never stops the program: a refused record is dropped.
  (void)h_->ausgabe->Write(satz);
}

// ---- rotating file ----

namespace {

struct Namensteile {
  std::string ordner;  // "" or the folder with a trailing separator
  std::string basis;   // file name
  std::string stamm;   // file name without extension
  std::string endung;  // from the last "." of the file name, or ""
};

Namensteile zerlegeName(const std::string& pfad) {
  Namensteile t;
  const auto schnitt = pfad.find_last_of(plattform::Trenner());
  t.ordner = schnitt == std::string::npos ? "" : pfad.substr(0, schnitt + 1);
  t.basis = schnitt == std::string::npos ? pfad : pfad.substr(schnitt + 1);
  const auto punkt = t.basis.rfind('.');
  t.stamm = punkt == std::string::npos ? t.basis : t.basis.substr(0, punkt);
  t.endung = punkt == std::string::npos ? "" : t.basis.substr(punkt);
  return t;
}

std::string rotierterName(const Namensteile& t, Zeitpunkt jetzt, int zusatz) {
  const auto tm = lokal(zerlegen(jetzt).first);
  std::string name = fmt::format("{}{}-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}", t.ordner, t.stamm, tm.jahr, tm.monat,
                                 tm.tag, tm.stunde, tm.minute, tm.sekunde);
  if (zusatz > 0) name += fmt::format("_{}", zusatz);
  return name + t.endung;
}

Error mitUrsache(std::string text, Error ursache) {
  text += ursache.Text();
  return Error::Kette(std::move(text), std::move(ursache));
}

}  // namespace

Ergebnis<std::shared_ptr<Rotierer>> Rotierer::Oeffnen(std::string pfad, std::int64_t maxBytes, int behalten,
                                                      Uhr jetzt) {
  std::shared_ptr<Rotierer> r(new Rotierer());
  r->pfad = std::move(pfad);
  r->maxBytes = maxBytes;
  r->behalten = behalten;
  r->jetzt = std::move(jetzt);
  std::lock_guard lock(r->mu);
  if (Status s = r->oeffnenOhneSperre(r->jetzt()); !s) return s.error();
  return r;
}

Rotierer::~Rotierer() = default;

Status Rotierer::oeffnenOhneSperre(Zeitpunkt zeit) {
  if (Status s = dateirechte::AnlegenUndAbsichern(dateirechte::OrdnerVon(pfad), 0700); !s)
    return mitUrsache("Protokollverzeichnis: ", s.error());

  auto nichtOeffenbar = [&](Error ursache) {
    return mitUrsache(fmt::format("Protokolldatei {} nicht öffenbar: ", pfad), std::move(ursache));
  };
  // NieVerweis: a link in place of the log would make us append to some other file.
  // NichtBlockierend: a FIFO in its place must not block the logger.
  constexpr unsigned art = plattform::Schreiben | plattform::Anhaengen | plattform::NieVerweis |
                           plattform::NichtBlockierend;
  bool neu = true;
  auto fd = plattform::Oeffnen(pfad, art | plattform::Anlegen | plattform::Exklusiv);
  auto nummer = [](const Error& e) {
    const auto* f = e.Als<plattform::Systemfehler>();
    return f != nullptr ? f->nummer : 0;
  };
  if (!fd && nummer(fd.error()) == EEXIST) {
    neu = false;
    fd = plattform::Oeffnen(pfad, art);
  }
  if (!fd) {
    if (nummer(fd.error()) == ELOOP) return nichtOeffenbar(dateirechte::VerweisFehler(pfad));
    return nichtOeffenbar(fd.error());
  }
  auto st = fd->Abfragen();
  if (!st) return mitUrsache(fmt::format("Protokolldatei {} nicht lesbar: ", pfad), st.error());
  if (st->art != plattform::Art::Datei)
    return nichtOeffenbar(Error(fmt::format("{} ist keine gewöhnliche Datei", pfad)));
  if (neu) {
    if (Status s = dateirechte::Absichern(pfad, 0600); !s) return mitUrsache("Rechte auf der Protokolldatei: ", s.error());
  }
  datei = std::move(*fd);
  groesse = static_cast<std::int64_t>(st->groesse);
  tag = tagVon(zeit);
  return Ok();
}

Status Rotierer::Write(std::string_view satz) {
  std::lock_guard lock(mu);
  if (geschlossen) return Error(ErrGeschlossen);
  const Zeitpunkt zeit = jetzt();
  if (!datei.Offen()) {
    if (Status s = oeffnenOhneSperre(zeit); !s) return s;
  }
  const auto laenge = static_cast<std::int64_t>(satz.size());
  // An empty file is never rotated for size: a record larger than the limit would otherwise
  // produce empty rotated files and push real ones out of retention.
  if ((groesse > 0 && groesse + laenge > maxBytes) || tagVon(zeit) != tag) {
    if (Status s = waelzen(zeit); !s) return s;
  }
  if (Status s = datei.Schreiben(satz); !s)
    return mitUrsache(fmt::format("Protokolldatei {} nicht beschreibbar: ", pfad), s.error());
  groesse += laenge;
  return Ok();
}

Status Rotierer::waelzen(Zeitpunkt zeit) {
  (void)datei.Schliessen();
  const Namensteile teile = zerlegeName(pfad);
  // Two rotations within one second get distinct names instead of overwriting each other.
  for (int zusatz = 0;; ++zusatz) {
    const std::string ziel = rotierterName(teile, zeit, zusatz);
    const Status r = plattform::UmbenennenOhneErsetzen(pfad, ziel);
    const auto* f = r ? nullptr : r.error().Als<plattform::Systemfehler>();
    if (r || (f != nullptr && f->nummer == ENOENT)) break;
    if (f != nullptr && f->nummer == EEXIST && zusatz < 1000) continue;
    return mitUrsache("Protokolldatei nicht umbenennbar: ", r.error());
  }
  if (Status s = oeffnenOhneSperre(zeit); !s) return s;
  aufraeumen();
  return Ok();
}

void Rotierer::aufraeumen() {
  const Namensteile teile = zerlegeName(pfad);
  const std::string ordner = teile.ordner.empty() ? "." : teile.ordner;
  auto eintraege = plattform::OrdnerLesen(ordner);
  if (!eintraege) return;
  std::vector<std::string> kandidaten;
  const std::string anfang = teile.stamm + "-";
  for (const auto& e : *eintraege) {
    const std::string& name = e.name;
    if (name == teile.basis || !name.starts_with(anfang) || !name.ends_with(teile.endung)) continue;
    if (e.art == plattform::Art::Ordner) continue;
    kandidaten.push_back(name);
  }
  std::sort(kandidaten.begin(), kandidaten.end());
  for (std::size_t i = 0; i + static_cast<std::size_t>(behalten) < kandidaten.size(); ++i)
    (void)plattform::Loeschen(teile.ordner + kandidaten[i]);
}

Status Rotierer::Close() {
  std::lock_guard lock(mu);
  geschlossen = true;
  if (!datei.Offen()) return Ok();
  if (Status s = datei.Schliessen(); !s)
    return mitUrsache(fmt::format("Protokolldatei {} nicht schliessbar: ", pfad), s.error());
  return Ok();
}

// ---- assembly ----

Logger New(std::string_view levelWort) { return Logger(Stderr(), parseLevel(levelWort)); }

Ergebnis<Protokoll> NeuMit(std::string_view levelWort, const std::string& pfad, std::int64_t mib,
                           std::int64_t dateien, const Umgebung& u) {
  std::shared_ptr<Ausgabe> konsole = u.stderrAusgabe ? u.stderrAusgabe : Stderr();
  if (basis::TrimSpace(pfad).empty())
    return Protokoll{Logger(konsole, parseLevel(levelWort), u.jetzt), std::make_shared<NichtsSchliessen>()};
  const std::int64_t maxBytes = mib <= 0 ? 10 * MiB : (mib > std::numeric_limits<std::int64_t>::max() / MiB
                                                           ? std::numeric_limits<std::int64_t>::max()
                                                           : mib * MiB);
  const int behalten = dateien <= 0 ? 7 : static_cast<int>(std::min<std::int64_t>(dateien, 1 << 20));
  auto r = Rotierer::Oeffnen(pfad, maxBytes, behalten, u.jetzt);
  if (!r) return r.error();
  std::shared_ptr<Ausgabe> aus = *r;
  if (u.konsole) aus = std::make_shared<Tee>(*r, konsole);
  return Protokoll{Logger(aus, parseLevel(levelWort), u.jetzt), *r};
}

Ergebnis<Protokoll> Neu(std::string_view levelWort, const std::string& pfad, std::int64_t mib,
                        std::int64_t dateien) {
  Umgebung u;
  u.konsole = plattform::StderrIstKonsole();
  return NeuMit(levelWort, pfad, mib, dateien, u);
}

// ---- reading ----

Ergebnis<LeseDatei> ZumLesenOeffnen(const std::string& pfad) {
  // A FIFO or device at the path must not hang the reader in the open.
  auto d = plattform::Oeffnen(pfad, plattform::Lesen | plattform::NichtBlockierend);
  if (!d) return mitUrsache(fmt::format("open {}: ", pfad), d.error());
  return std::move(*d);
}

}  // namespace vtro::logging
