// Fuzz target: the checks of the command loop. The input is one command as the poll answer
// carries it ({"command_id":…,"type":…,"payload":{…}}); it is converted with ZuStagingZeile /
// ZuHinweisZeile and processed with Verarbeite against a recording db::Speicher.
//
// Properties beyond "no crash, no undefined behaviour":
//   - Verarbeite acknowledges every command with its own id and one of the three outcomes;
//     "failed" carries a reason and inserts nothing; "processed" inserts exactly the row the
//     conversion built; the acknowledgement can always be written as JSON;
//   - every row handed to the database holds only texts PostgreSQL can store: valid UTF-8
//     without NUL, ids and indexed texts of at most 255 characters.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "basis/kontext.h"
#include "basis/text.h"
#include "befund.h"
#include "commands/commands.h"
#include "db/staging.h"
#include "model/model.h"
#include "timeutil/timeutil.h"

using namespace vtro;
using fuzz::Befund;
using fuzz::Pruefe;

namespace {

// Records what would be inserted; the answer alternates so both outcomes are reached.
class Aufzeichner : public db::Speicher {
 public:
  std::optional<db::StagingZeile> bestaetigung;
  std::optional<db::HinweisZeile> hinweis;
  int einfuegungen = 0;
  db::InsertErgebnis antwort = db::InsertEingefuegt;

  basis::Ergebnis<db::InsertErgebnis> InsertBestaetigung(const basis::Kontext&, const db::StagingZeile& z) override {
    ++einfuegungen;
    bestaetigung = z;
    return antwort;
  }
  basis::Ergebnis<db::InsertErgebnis> InsertHinweis(const basis::Kontext&, const db::HinweisZeile& h) override {
    ++einfuegungen;
    hinweis = h;
    return antwort;
  }
};

void speicherbar(std::string_view feld, std::string_view s) {
  Pruefe(basis::GueltigesUtf8(s), std::string(feld) + " ist kein UTF-8");
  Pruefe(s.find('\0') == std::string_view::npos, std::string(feld) + " enthält NUL");
}

void kennung(std::string_view feld, std::string_view s) {
  speicherbar(feld, s);
  Pruefe(basis::Zeichenzahl(s) <= commands::kKennungMaxZeichen, std::string(feld) + " ist zu lang für den Index");
}

void pruefeZeile(const db::StagingZeile& z) {
  kennung("command_id", z.CommandID);
  Pruefe(!z.CommandID.empty(), "Bestätigung ohne command_id");
  kennung("cloud_confirmation_id", z.CloudConfirmationID);
  kennung("periode", z.Periode);
  speicherbar("snapshot_id", z.SnapshotID);
  speicherbar("stichtag", z.Stichtag);
  speicherbar("decision", z.Decision);
  speicherbar("kommentar", z.Kommentar);
  speicherbar("bestaetigt_von", z.BestaetigtVon);
  if (z.UebertragBis) speicherbar("uebertrag_bis", *z.UebertragBis);
  Pruefe(z.TPKey >= 1 && z.LtKey >= 1 && z.BewegungKey >= 0, "Bestätigung mit ungültigem Schlüssel");
  Pruefe(z.SaldoRichtung == 1 || z.SaldoRichtung == -1, "Bestätigung mit ungültiger saldo_richtung");
  Pruefe(z.BestaetigtUmZeit.has_value(), "Bestätigung ohne bestaetigt_um");
}

void pruefeZeile(const db::HinweisZeile& h) {
  kennung("command_id", h.CommandID);
  Pruefe(!h.CommandID.empty(), "Hinweis ohne command_id");
  kennung("cloud_hinweis_id", h.CloudHinweisID);
  Pruefe(!h.CloudHinweisID.empty(), "Hinweis ohne cloud_hinweis_id");
  kennung("art", h.Art);
  for (auto [feld, wert] : {std::pair{"snapshot_id", &h.SnapshotID}, {"periode", &h.Periode},
                            {"stichtag", &h.Stichtag}, {"betrifft_email", &h.BetrifftEmail},
                            {"text", &h.Text}, {"detail", &h.Detail}})
    speicherbar(feld, *wert);
  Pruefe(h.TPKey >= 1 && h.LtKey >= 0, "Hinweis mit ungültigem Schlüssel");
  Pruefe(h.ErkanntUmZeit.has_value(), "Hinweis ohne erkannt_um");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t n) {
  static const timeutil::Zone ort = [] {
    auto z = timeutil::Zeitzone();
    if (!z) Befund("Zeitzone nicht ladbar: " + z.error().Text());
    return *z;
  }();
  static const timeutil::Zeitpunkt jetzt = *timeutil::ParseInstant("2026-07-03T07:20:00.75Z");

  const std::string_view text(reinterpret_cast<const char*>(daten), n);
  auto k = model::AusJson<model::Command>(text);
  if (!k) return 0;

  auto zeile = commands::ZuStagingZeile(*k, ort);
  auto hinweis = commands::ZuHinweisZeile(*k, ort);
  if (zeile) pruefeZeile(*zeile);
  if (hinweis) pruefeZeile(*hinweis);
  Pruefe(!(zeile && hinweis), "ein Kommando ist beides: Bestätigung und Hinweis");

  Aufzeichner speicher;
  speicher.antwort = (n % 2 == 0) ? db::InsertEingefuegt : db::InsertDublette;
  const basis::Kontext ktx = basis::Kontext::Hintergrund();
  auto ack = commands::Verarbeite(ktx, speicher, ort, jetzt, *k);
  if (!ack) Befund("Verarbeite meldet einen vorübergehenden Fehler ohne Datenbank: " + ack.error().Text());
  Pruefe(ack->CommandID == k->CommandID, "Quittung mit fremder command_id");
  Pruefe(!ack->VerarbeitetUm.empty(), "Quittung ohne verarbeitet_um");
  auto json = model::ZuJson(*ack);
  if (!json) Befund("Quittung nicht als JSON schreibbar: " + json.error().Text());

  if (ack->Status == commands::kFailed) {
    Pruefe(!ack->Fehler.empty(), "failed ohne Grund");
    Pruefe(speicher.einfuegungen == 0, "failed, aber eine Zeile eingefügt");
  } else {
    const bool erwartet = speicher.antwort == db::InsertEingefuegt;
    Pruefe(ack->Status == (erwartet ? commands::kProcessed : commands::kDuplicate), "unbekannter Status " + ack->Status);
    Pruefe(ack->Fehler.empty(), "Erfolg mit Grund");
    Pruefe(speicher.einfuegungen == 1, "Erfolg ohne genau eine Einfügung");
    Pruefe(zeile.has_value() != hinweis.has_value(), "Erfolg, obwohl die Umwandlung scheitert");
    if (speicher.bestaetigung) {
      Pruefe(zeile.has_value(), "eingefügte Bestätigung ohne gültige Umwandlung");
      Pruefe(speicher.bestaetigung->CommandID == zeile->CommandID &&
                 speicher.bestaetigung->CloudConfirmationID == zeile->CloudConfirmationID,
             "eingefügte Bestätigung weicht von der Umwandlung ab");
    }
    if (speicher.hinweis) {
      Pruefe(hinweis.has_value(), "eingefügter Hinweis ohne gültige Umwandlung");
      Pruefe(speicher.hinweis->CloudHinweisID == hinweis->CloudHinweisID, "eingefügter Hinweis weicht ab");
    }
  }
  return 0;
}
