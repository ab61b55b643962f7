// The log reader against line sequences as the engine writes them, and against lines it must
// ignore.
#include "app/protokoll.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/meldungen.h"
#include "logging/logging.h"

namespace vtro::app {
namespace {

// Builds a time on one fixed day from a second in the range 0 to 59, padded to two digits: zeit(5)
// gives 2026-03-01T10:00:05+01:00. The offset belongs to it; the table below counts the same form
// without an offset among the unreadable lines.
std::string zeit(int sekunde) { return "2026-03-01T10:00:" + std::string(sekunde < 10 ? "0" : "") + std::to_string(sekunde) + "+01:00"; }

// Runs the expected time through the same parser the reader uses, so a test compares parsed
// seconds and not spellings of a time.
std::int64_t sekunden(int sekunde) {
  return timeutil::ParseInstant(zeit(sekunde)).value().sekunden;
}

// A line in the engine's own format.
std::string zeile(int sekunde, std::string_view msg, std::string_view rest = "") {
  // `msg` is quoted and escaped by JsonText, while `rest` goes in raw before the closing brace. It
  // must therefore be empty or start with a comma and be finished JSON: zeile(7, "m",
  // R"(,"fehler":"x")") ends in "msg":"m","fehler":"x"}.
  std::string z = R"({"time":")" + zeit(sekunde) + R"(","level":"INFO","msg":)";
  logging::JsonText(z, msg);
  return z + std::string(rest) + "}";
}

// Kept as a std::string so that it can be joined with a literal by + in the table.
const std::string gescheitert = std::string(meldung::KommandoAbrufGescheitert);

// Runs each case through a reader of its own and compares the whole finding: state, time, error
// text and last start. The expected times are the seconds given to zeile(), so a case shows which
// of its lines decided, not just the resulting state.
TEST(ProtokollLeser, DieLetzteRelevanteZeileSeitDemStartEntscheidet) {
  struct Fall {
    const char* name;
    std::vector<std::string> zeilen;
    Protokollstand stand;
    int zeit;  // second of the deciding line (-1: none)
    std::string fehler;
    int start;  // second of the last start (-1: none)
  };
  // Carries no marker, so the reader has to find "HTTP 401" in the text. The leading comma lets it
  // follow another member, as in the case where a marker of false overrules the same text.
  const std::string f401 = R"(,"fehler":"Cloud-Aufruf fehlgeschlagen (HTTP 401, zertifikat): unbekannt")";
  // For a refusal at second 5 followed by another failure at second 6, the reader returns before
  // it stores anything, so time and text stay those of second 5. Only a newer refusal, a success
  // or a start replaces them. The unreadable lines come after an acceptance at second 1; one
  // wrongly taken for a refusal would show as a changed state. The line cut to 60 characters ends
  // inside its msg text and is no longer JSON.
  const std::vector<Fall> faelle = {
      {"leer", {}, Protokollstand::Nichts, -1, "", -1},
      {"nur Start", {zeile(1, meldung::KommandoSchleifeGestartet)}, Protokollstand::Nichts, -1, "", 1},
      {"Abruf gelungen",
       {zeile(1, meldung::KommandoSchleifeGestartet), zeile(2, meldung::KommandoAbrufGelungen)},
       Protokollstand::Anerkannt, 2, "", 1},
      {"Upload, Bestätigungen, Verbindung zählen als Anerkennung",
       {zeile(1, meldung::UploadZugestellt), zeile(2, gescheitert, R"(,"zertifikat_abgewiesen":false,"fehler":"x")"),
        zeile(3, meldung::BestaetigungenVerarbeitet)},
       Protokollstand::Anerkannt, 3, "", -1},
      {"wieder hergestellt", {zeile(1, gescheitert, R"(,"fehler":"weg")"), zeile(4, meldung::VerbindungWiederHergestellt)},
       Protokollstand::Anerkannt, 4, "", -1},
      {"401 ohne Kennzeichen: abgewiesen", {zeile(5, gescheitert, f401)}, Protokollstand::Abgewiesen, 5,
       "Cloud-Aufruf fehlgeschlagen (HTTP 401, zertifikat): unbekannt", -1},
      {"401 mit Kennzeichen false: anderer Grund",
       {zeile(5, gescheitert, R"(,"zertifikat_abgewiesen":false)" + f401)}, Protokollstand::Gescheitert, 5,
       "Cloud-Aufruf fehlgeschlagen (HTTP 401, zertifikat): unbekannt", -1},
      {"Kennzeichen true ohne 401",
       {zeile(6, gescheitert, R"(,"zertifikat_abgewiesen":true,"fehler":"TLS")")}, Protokollstand::Abgewiesen, 6,
       "TLS", -1},
      {"Kennzeichen null zählt als fehlend",
       {zeile(6, gescheitert, R"(,"zertifikat_abgewiesen":null,"fehler":"HTTP 401")")}, Protokollstand::Abgewiesen, 6,
       "HTTP 401", -1},
      {"anderer Fehler", {zeile(7, gescheitert, R"(,"fehler":"Zeitlimit")")}, Protokollstand::Gescheitert, 7,
       "Zeitlimit", -1},
      {"Abweisung bleibt über andere Fehler hinweg",
       {zeile(5, gescheitert, R"(,"zertifikat_abgewiesen":true,"fehler":"alert unknown ca")"),
        zeile(6, gescheitert, R"(,"zertifikat_abgewiesen":false,"fehler":"Failed sending data")")},
       Protokollstand::Abgewiesen, 5, "alert unknown ca", -1},
      {"neuere Abweisung ersetzt ältere",
       {zeile(5, gescheitert, R"(,"zertifikat_abgewiesen":true,"fehler":"a")"),
        zeile(6, gescheitert, R"(,"zertifikat_abgewiesen":true,"fehler":"b")")},
       Protokollstand::Abgewiesen, 6, "b", -1},
      {"Erfolg beendet die Abweisung, danach zählt der andere Fehler",
       {zeile(5, gescheitert, f401), zeile(6, meldung::VerbindungWiederHergestellt),
        zeile(7, gescheitert, R"(,"fehler":"weg")")},
       Protokollstand::Gescheitert, 7, "weg", -1},
      {"Upload abgewiesen", {zeile(1, meldung::KommandoAbrufGelungen), zeile(8, meldung::ZertifikatZurueckgewiesen, R"(,"fehler":"HTTP 401")")},
       Protokollstand::Abgewiesen, 8, "HTTP 401", -1},
      {"Neustart vergisst alles davor",
       {zeile(1, gescheitert, f401), zeile(9, meldung::KommandoSchleifeGestartet)}, Protokollstand::Nichts, -1, "", 9},
      {"andere Meldungen ändern nichts",
       {zeile(1, meldung::KommandoAbrufGelungen), zeile(2, "Upload nicht zugestellt — spaeterer Versuch", f401),
        zeile(3, "Kommando-Abruf gelungen ")},
       Protokollstand::Anerkannt, 1, "", -1},
      {"unlesbare Zeilen zählen nicht",
       {zeile(1, meldung::KommandoAbrufGelungen),
        "kein JSON " + gescheitert,
        R"(["time","msg"])",
        R"({"time":"01.03.2026 10:00:02","msg":"Kommando-Abruf gescheitert","fehler":"HTTP 401"})",
        R"({"time":"2026-03-01T10:00:03","msg":"Kommando-Abruf gescheitert","fehler":"HTTP 401"})",
        R"({"msg":"Kommando-Abruf gescheitert","fehler":"HTTP 401"})",
        zeile(4, gescheitert, R"(,"zertifikat_abgewiesen":"ja","fehler":"HTTP 401")"),
        zeile(5, gescheitert, R"(,"zertifikat_abgewiesen":1,"fehler":"HTTP 401")"),
        zeile(6, gescheitert, R"(,"fehler":401)"),
        R"({"time":"2026-03-01T10:00:07+01:00","msg":7})",
        zeile(8, gescheitert, R"(,"fehler":"HTTP 401")").substr(0, 60),
        std::string("{\"time\":\"2026-03-01T10:00:09+01:00\",\"msg\":\"Kommando-Abruf gescheitert\",\"fehler\":\"\xff HTTP 401\"}"),
        ""},
       Protokollstand::Anerkannt, 1, "", -1},
  };
  // The table is walked in one test, so the trace puts the case's name into a failure message.
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    ProtokollLeser leser;
    // The order of the vector is the order of the log, oldest line first; the reader compares no
    // times and relies on that order.
    for (const auto& z : f.zeilen) leser.Zeile(z);
    const auto& b = leser.Befund();
    EXPECT_EQ(b.Stand, f.stand);
    EXPECT_EQ(b.Fehlertext, f.fehler);
    // Without a deciding line the time must still be the default with 0 seconds. That also holds
    // after a restart, which resets the whole finding and then sets only Start.
    EXPECT_EQ(b.Zeit.sekunden, f.zeit >= 0 ? sekunden(f.zeit) : 0);
    // Must be an ASSERT: the next step dereferences Start, which is undefined when it is empty. A
    // failure here ends the whole test, so the cases after it do not run.
    ASSERT_EQ(b.Start.has_value(), f.start >= 0);
    if (f.start >= 0) {
      EXPECT_EQ(b.Start->sekunden, sekunden(f.start));
    }
  }
}

// The engine's own lines, through its logger, are what the reader understands.
TEST(ProtokollLeser, LiestDieZeilenDesEigenenProtokollschreibers) {
  struct Sammler : logging::Ausgabe {
    std::vector<std::string> zeilen;
    basis::Status Write(std::string_view satz) override {
      // The last character is taken to be the line end and dropped, because Zeile expects a line
      // without it. For an empty text size() - 1 wraps to the largest value, and substr still
      // yields an empty line.
      zeilen.emplace_back(satz.substr(0, satz.size() - 1));
      return basis::Ok();
    }
  };
  auto s = std::make_shared<Sammler>();
  logging::Logger log(s, logging::Stufe::Info);
  log.Info(meldung::KommandoSchleifeGestartet, {logging::Attr("wait_s", 25)});
  // The error text holds no "HTTP 401", so only the marker can lead to Abgewiesen. It has to
  // arrive as a JSON boolean; as text it would make the line unreadable. The umlaut and <&> check
  // that what the logger escapes is read back unchanged.
  log.Warn(meldung::KommandoAbrufGescheitert,
           {logging::Attr(meldung::SchluesselAbgewiesen, true), logging::Attr(meldung::SchluesselFehler, "böse <&>")});
  ProtokollLeser leser;
  for (const auto& z : s->zeilen) leser.Zeile(z);
  EXPECT_EQ(leser.Befund().Stand, Protokollstand::Abgewiesen);
  EXPECT_EQ(leser.Befund().Fehlertext, "böse <&>");
  // A refusal after the start leaves Start alone, so both facts are present at the end.
  EXPECT_TRUE(leser.Befund().Start.has_value());
}

}  // namespace
}  // namespace vtro::app
