/*
 * Builds commands and JSON payloads for tests. Bestaetigung and Hinweis each hand a full list of
 * default members plus the caller's changes to baue, which merges them into one object text;
 * Kommando wraps such a text into a model::Command. Values are raw JSON throughout, so a string
 * value brings its own quotes and nothing is escaped or checked.
 */
#include "commands/testhilfe.h"

#include <vector>

namespace vtro::commands::test {

namespace {

using Glieder = std::vector<std::pair<std::string, std::string>>;

// A changed key keeps its position, a new key goes to the end, and the last change to a key wins:
// {"tp_key", "0"} turns "tp_key":2 into "tp_key":0 in place.
std::string baue(Glieder g, Aenderungen a) {
  for (const auto& [k, v] : a) {
    bool gefunden = false;
    for (auto& [gk, gv] : g)
      if (gk == k) {
        gv = v;
        gefunden = true;
      }
    if (!gefunden) g.emplace_back(k, v);
  }
  std::string out = "{";
  for (const auto& [k, v] : g) {
    if (v.empty()) continue;
    // A size above 1 means a member was already written, so the commas stay right even when the
    // first members are removed.
    if (out.size() > 1) out += ',';
    out += '"' + k + "\":" + v;
  }
  return out + "}";
}

}  // namespace

std::string Bestaetigung(Aenderungen a) {
  return baue({{"cloud_confirmation_id", R"("conf-1")"},
               {"snapshot_id", R"("snap-1")"},
               {"periode", R"("2026-06")"},
               {"stichtag", R"("2026-06-30")"},
               {"tp_key", "2"},
               {"lt_key", "1"},
               {"bewegung_key", "4711"},
               {"decision", R"("confirmed")"},
               {"korrektur_menge", "null"},
               {"kommentar", R"("passt")"},
               {"bestaetigt_von", R"("WEB:R-2")"},
               {"bestaetigt_um", R"("2026-07-03T07:12:40Z")"},
               {"saldo_richtung", "1"},
               {"source_change_counters", R"({"bewegungen":10,"bewegungen_kopf":11})"},
               {"soll",
                R"({"tp1_lt":12,"tp1_lt_multi":1,"tp2_lt":0,"tp2_lt_multi":1,"kopf_key":900,"tp1_key":1,)"
                R"("tp2_key":2,"zeit":1782983560,"saldo":-12})"}},
              a);
}

std::string Hinweis(Aenderungen a) {
  return baue({{"cloud_hinweis_id", R"("ev-1")"},
               {"art", R"("mail_bounce")"},
               {"tp_key", "2"},
               {"lt_key", "0"},
               {"snapshot_id", R"("snap-1")"},
               {"periode", R"("2026-06")"},
               {"stichtag", R"("2026-06-30")"},
               {"betrifft_email", R"("dispo@partner.example")"},
               {"text", R"("Die E-Mail an dispo@partner.example kam nicht an.")"},
               {"detail", R"("550 5.1.1 user unknown")"},
               {"erkannt_um", R"("2026-07-03T07:12:40Z")"}},
              a);
}

model::Command Kommando(std::string id, std::string type, std::string payload) {
  model::Command k;
  k.CommandID = std::move(id);
  k.Type = std::move(type);
  // One second after the default times in the payloads: 09:12:41+02:00 is 07:12:41Z.
  k.ErzeugtUm = "2026-07-03T09:12:41+02:00";
  k.Payload.text = std::move(payload);
  return k;
}

}  // namespace vtro::commands::test
