/*
 * Keeps the record of which setup steps are done, and for which server and database, as a small
 * JSON file beside the configuration file. MarkeLaden reads the bytes up to a size limit and
 * decodes them into a fresh mark; a missing file gives an empty mark, other failures an error that
 * says how to recover. Vermerken adds a step in memory and then writes the whole mark through
 * Schreiben, which encodes it first and touches the disk afterwards. Encoder and decoder use the
 * same key names and must change together. Nothing here locks the file, so a cycle of load, change
 * and write needs a single writer.
 */
#include "einrichtung/marke.h"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "basis/text.h"
#include "dateirechte/dateirechte.h"
#include "logging/logging.h"
#include "plattform/datei.h"
#include "plattform/zeit.h"

namespace vtro::einrichtung {

using basis::Error;
using basis::Ergebnis;
using basis::Ok;
using basis::Status;
using timeutil::Zeitpunkt;

namespace {

// A mark is a few hundred bytes; anything far larger is not a mark and is not read into memory.
constexpr std::size_t MaxGroesse = 1 << 20;

// 719162 days of 86400 seconds before 1970. NullZeitpunkt and zeitText both use it as "no time
// set" and must agree on it.
constexpr int64_t NullSekunden = -62135596800;  // 0001-01-01T00:00:00Z

// Finds the system error inside an error, if it carries one, and compares its number. Errors of
// another kind give false.
bool systemfehler(const Error& e, int nummer) {
  const auto* f = e.Als<plattform::Systemfehler>();
  return f != nullptr && f->nummer == nummer;
}

// Puts a text before the message of the cause and keeps the cause itself in the chain. The message
// is copied first, because the cause is moved away afterwards.
Error mitUrsache(std::string text, Error ursache) {
  text += ursache.Text();
  return Error::Kette(std::move(text), std::move(ursache));
}

// "geaendert" in the machine's local offset at that instant; the zero instant stays in UTC.
Ergebnis<std::string> zeitText(const Zeitpunkt& t) {
  const int64_t jahr = timeutil::DecodeWanduhr(timeutil::EncodeWanduhr(timeutil::InUTC(t))).jahr;
  // The format has four digits for the year, so anything outside 1 to 9999 is refused instead of
  // written in a form that cannot be read back.
  if (jahr < 1 || jahr > 9999)
    return Error(fmt::format("Zeitpunkt im Jahr {} ist nicht als RFC 3339 schreibbar", jahr));
  Zeitpunkt lokal = timeutil::InUTC(t);
  if (t.sekunden != NullSekunden || t.nanos != 0) {
    // Only the notation changes, not the instant. The offset must be less than a day and in whole
    // minutes, as the format has no seconds there: 7200 becomes +02:00, while 3208 leaves a
    // remainder of 28 and the time stays in UTC.
    const long versatz = plattform::LokaleZeit(t.sekunden).versatz;
    // A system that cannot convert the instant reports nonsense; UTC is always right.
    if (versatz > -24 * 3600 && versatz < 24 * 3600 && versatz % 60 == 0) lokal.offset = static_cast<int32_t>(versatz);
  }
  return timeutil::RFC3339Nano(lokal);
}

Status textPruefen(std::string_view feld, std::string_view wert) {
  // Written as it stands or not at all: a replaced byte would change the recorded target.
  if (!basis::GueltigesUtf8(wert)) return Error(fmt::format("\"{}\" ist kein gültiges UTF-8", feld));
  return Ok();
}

// Writes one member of the object. jsonWert goes in unchanged and must already be valid JSON; the
// key is encoded here. JSON allows no comma after the last member, hence letzte.
void zeile(std::string& aus, std::string_view schluessel, std::string_view jsonWert, bool letzte) {
  aus += "  ";
  logging::JsonText(aus, schluessel);
  aus += ": ";
  aus += jsonWert;
  if (!letzte) aus += ',';
  aus += '\n';
}

std::string jsonText(std::string_view s) {
  std::string aus;
  logging::JsonText(aus, s);
  return aus;
}

// The decoder's part: a fresh mark from the file's bytes, or why they are no mark.
Ergebnis<Marke> dekodieren(std::string_view bytes) {
  // Caught before parsing so that an empty file gets a message of its own.
  if (bytes.empty()) return Error("die Datei ist leer");
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::parse_error& e) {
    // The parser counts the end of the input as one more byte, so a position beyond the size means
    // the text broke off: for a lone { it reports 2 with a size of 1.
    if (e.byte > bytes.size()) return Error("kein gültiges JSON (vorzeitiges Ende)");
    return Error(fmt::format("kein gültiges JSON (Byte {})", e.byte));
  }
  // A list or a bare number is valid JSON too, but has no keys to look up.
  if (!j.is_object()) return Error("kein JSON-Objekt");

  Marke m;
  // A key that is missing or null leaves the field empty.
  auto text = [&](const char* schluessel, std::string& ziel) -> Status {
    auto it = j.find(schluessel);
    if (it == j.end() || it->is_null()) return Ok();
    if (!it->is_string()) return Error(fmt::format("\"{}\" ist kein Text", schluessel));
    ziel = it->get<std::string>();
    return Ok();
  };
  // Pairs each key with the member it fills, so all text fields follow the same rule. The first
  // value of a wrong type ends the decoding.
  for (auto [schluessel, ziel] : {std::pair{"fassung", &m.Fassung}, std::pair{"host", &m.Host},
                                  std::pair{"port", &m.Port}, std::pair{"datenbank", &m.Datenbank},
                                  std::pair{"pruefwert_abdruck", &m.PruefwertAbdruck}})
    if (Status s = text(schluessel, *ziel); !s) return s.error();

  std::string geaendert;
  if (Status s = text("geaendert", geaendert); !s) return s.error();
  // Without a time the mark keeps the value it was created with.
  if (!geaendert.empty()) {
    auto t = timeutil::ParseInstant(geaendert);
    if (!t) return mitUrsache("\"geaendert\": ", t.error());
    m.Geaendert = *t;
  }

  // A missing or null list leaves Erledigt unset, which is distinct from an empty list; the
  // encoder keeps the two apart as well.
  if (auto it = j.find("erledigt"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Error("\"erledigt\" ist keine Liste");
    // Names are not compared with Schritte: an unknown step is kept and written back later.
    std::vector<Schritt> erledigt;
    for (const auto& e : *it) {
      if (!e.is_string()) return Error("\"erledigt\" enthält einen Eintrag, der kein Text ist");
      auto name = e.get<std::string>();
      // Each step once: a repeated entry keeps its first place.
      if (std::find(erledigt.begin(), erledigt.end(), name) == erledigt.end()) erledigt.push_back(std::move(name));
    }
    m.Erledigt = std::move(erledigt);
  }
  return m;
}

// Like mitUrsache, with a second line telling the user to remove the file and start again. Used
// for failed reads and for content that is no mark.
Error unlesbar(std::string text, Error ursache, const std::string& pfad) {
  text += ursache.Text();
  text += fmt::format("\n    Abhilfe: die Datei {} entfernen und danach `vtro-connector einrichten` erneut starten.",
                      pfad);
  return Error::Kette(std::move(text), std::move(ursache));
}

// Reads until a read returns zero bytes. The size is checked after each block, so at most one
// block of 16384 bytes beyond the limit is held; a file of exactly 1048576 bytes still passes.
Ergebnis<std::string> lesen(const std::string& pfad) {
  auto datei = plattform::Oeffnen(pfad, plattform::Lesen | plattform::NichtBlockierend);
  if (!datei) return datei.error();
  std::string alles;
  char puffer[16384];
  for (;;) {
    auto n = datei->Lesen(puffer, sizeof puffer);
    if (!n) return n.error();
    if (*n == 0) return alles;
    alles.append(puffer, *n);
    if (alles.size() > MaxGroesse) return Error(fmt::format("größer als {} Bytes — das ist keine Marke", MaxGroesse));
  }
}

}  // namespace

Zeitpunkt NullZeitpunkt() { return Zeitpunkt{NullSekunden, 0, 0}; }

// An unset list has no finished step.
bool Marke::Hat(std::string_view schritt) const {
  return Erledigt && std::find(Erledigt->begin(), Erledigt->end(), schritt) != Erledigt->end();
}

// Goes through Schritte, so the result is in running order whatever the order in the file, and
// unknown names in the mark do not show up. A mark holding just schema gives the other seven.
std::vector<Schritt> Marke::Fehlend() const {
  std::vector<Schritt> fehlend;
  for (auto s : Schritte)
    if (!Hat(s)) fehlend.emplace_back(s);
  return fehlend;
}

// Checks every text and the time before building anything, so the result is either a complete
// document or an error.
Ergebnis<std::string> MarkeKodieren(const Marke& m) {
  for (auto [feld, wert] : {std::pair{"fassung", &m.Fassung}, std::pair{"host", &m.Host},
                            std::pair{"port", &m.Port}, std::pair{"datenbank", &m.Datenbank},
                            std::pair{"pruefwert_abdruck", &m.PruefwertAbdruck}})
    if (Status s = textPruefen(feld, *wert); !s) return s.error();
  if (m.Erledigt)
    for (const auto& s : *m.Erledigt)
      if (Status st = textPruefen("erledigt", s); !st) return st.error();
  auto zeit = zeitText(m.Geaendert);
  if (!zeit) return mitUrsache("\"geaendert\": ", zeit.error());

  struct Feld {
    std::string_view schluessel;
    std::string json;
  };
  // The members are collected first, since only then is it known which is the last and gets no
  // comma. The first three are always present.
  std::vector<Feld> felder;
  felder.push_back({"fassung", jsonText(m.Fassung)});
  felder.push_back({"geaendert", jsonText(*zeit)});
  std::string liste;
  // null for unset and [] for empty, so that reading gives back the same state.
  if (!m.Erledigt) {
    liste = "null";
  } else if (m.Erledigt->empty()) {
    liste = "[]";
  } else {
    liste = "[\n";
    for (std::size_t i = 0; i < m.Erledigt->size(); ++i) {
      liste += "    ";
      logging::JsonText(liste, (*m.Erledigt)[i]);
      liste += i + 1 < m.Erledigt->size() ? ",\n" : "\n";
    }
    liste += "  ]";
  }
  felder.push_back({"erledigt", std::move(liste)});
  // Empty target fields are left out; the decoder reads a missing key as empty, so nothing is
  // lost.
  if (!m.Host.empty()) felder.push_back({"host", jsonText(m.Host)});
  if (!m.Port.empty()) felder.push_back({"port", jsonText(m.Port)});
  if (!m.Datenbank.empty()) felder.push_back({"datenbank", jsonText(m.Datenbank)});
  if (!m.PruefwertAbdruck.empty()) felder.push_back({"pruefwert_abdruck", jsonText(m.PruefwertAbdruck)});

  std::string aus = "{\n";
  for (std::size_t i = 0; i < felder.size(); ++i) zeile(aus, felder[i].schluessel, felder[i].json, i + 1 == felder.size());
  aus += "}\n";
  return aus;
}

std::string MarkePfad(const std::string& konfigPfad) {
  std::string ordner = dateirechte::OrdnerVon(konfigPfad);
  const auto trenner = plattform::Trenner();
  // Adds a separator only if the folder does not end in one, as the root / does. The test for
  // empty comes first because back() needs at least one character. With connector.conf in
  // /etc/vtro the result is /etc/vtro/einrichtung.json.
  if (ordner.empty() || trenner.find(ordner.back()) == std::string_view::npos) ordner += trenner.front();
  return ordner + "einrichtung.json";
}

Ergebnis<Marke> MarkeLaden(const std::string& pfad) {
  auto bytes = lesen(pfad);
  if (!bytes) {
    // No file simply means that no step has been done here. Other read errors must not pass for
    // that, or finished steps would run again.
    if (systemfehler(bytes.error(), ENOENT)) return Marke{};
    return unlesbar(fmt::format("{} nicht lesbar: ", pfad), bytes.error(), pfad);
  }
  auto m = dekodieren(*bytes);
  if (!m) return unlesbar(fmt::format("{} ist nicht lesbar (beschädigt?): ", pfad), m.error(), pfad);
  return m;
}

Status Marke::Schreiben(const std::string& pfad) const {
  // Encoding comes first, so a mark that cannot be represented leaves folder and file as they
  // were.
  auto bytes = MarkeKodieren(*this);
  if (!bytes) return mitUrsache("Marke nicht darstellbar: ", bytes.error());

  const std::string ordner = dateirechte::OrdnerVon(pfad);
  // Creates the folder only if it does not exist; an existing one keeps its rights. Other failures
  // of this query are left for the write below to report.
  if (auto da = plattform::Abfragen(ordner, true); !da && systemfehler(da.error(), ENOENT))
    if (Status s = dateirechte::AnlegenUndAbsichern(ordner, 0700); !s)
      return mitUrsache(fmt::format("Verzeichnis für {} nicht anlegbar: ", pfad), s.error());

  if (Status s = dateirechte::GeschuetztSchreiben(pfad, *bytes, {".vtro-marke-", 0600}); !s)
    return dateirechte::SchreibFehlerText(s.error());
  return Ok();
}

// Records a finished step. Naming it again adds no second entry but still renews version and time.
// Memory changes before the write, so after an error the object already holds the step while the
// file may not.
Status Marke::Vermerken(const std::string& pfad, std::string_view fassung, std::string_view schritt) {
  if (!Erledigt) Erledigt.emplace();
  if (!Hat(schritt)) Erledigt->emplace_back(schritt);
  Fassung = fassung;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // Splits nanoseconds since 1970 into seconds and rest: 1500000000 gives 1 and 500000000. The
  // offset stays 0 here; the local one is added when the mark is encoded.
  Geaendert = Zeitpunkt{ns / 1'000'000'000, static_cast<int32_t>(ns % 1'000'000'000), 0};
  return Schreiben(pfad);
}

}  // namespace vtro::einrichtung
