/*
 * Turns a failed cloud call into a record that callers can branch on. An error answer goes through
 * the JSON reader, where a known `code` decides the kind ahead of the HTTP status, and a reported
 * day counts only if the calendar check accepts it. The finished record then renders itself as
 * text and wraps itself, with its cause, into an error value. A handshake refusal has no HTTP
 * answer to read, so it is recognised from the transport text alone.
 */
#include "cloudclient/fehler.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "basis/text.h"

namespace vtro::cloudclient {

std::string Fehler::Text() const {
  std::string t = "Cloud-Aufruf fehlgeschlagen";
  if (Status != 0) {
    t += fmt::format(" (HTTP {}", Status);
    if (!Code.empty()) t += ", " + Code;
    t += ")";
  }
  if (!Nachricht.empty()) t += ": " + Nachricht;
  if (Ursache) t += ": " + Ursache->Text();
  return t;
}

basis::Error Fehler::AlsError() const {
  if (!Ursache) return basis::Error::Mit(*this, Text());
  return basis::Error::Mit(*this, Text(), *Ursache);
}

bool IstTag(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  // Has to run before `zahl`, which subtracts '0' from each character without checking it.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return false;
  auto zahl = [&](size_t von, size_t n) {
    int v = 0;
    for (size_t i = von; i < von + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  const int jahr = zahl(0, 4), monat = zahl(5, 2), tag = zahl(8, 2);
  if (monat < 1 || monat > 12 || tag < 1) return false;
  static constexpr int tage[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2000 is a leap year, 1900 is not, so "1900-02-29" is refused.
  const bool schalt = (jahr % 4 == 0 && jahr % 100 != 0) || jahr % 400 == 0;
  const int max = monat == 2 && schalt ? 29 : tage[monat - 1];
  return tag <= max;
}

Fehler DeuteFehlerantwort(int status, std::string_view body, std::int64_t bytes) {
  Fehler f;
  f.Status = status;
  f.Bytes = bytes;
  // Without exceptions, malformed input gives a discarded value that is no object; an HTML error
  // page thus skips the block and ends up in `Nachricht` below.
  const auto j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_object()) {
    auto text = [&](const char* key) -> std::string {
      auto it = j.find(key);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    f.Code = text("code");
    f.Nachricht = text("message");
    const std::string schnitt = text("zusammengefasst_bis");
    if (IstTag(schnitt)) f.Schnitt = schnitt;
  }

  // The code wins over the status: a 409 with "schnitt_abweichend" and the day "2024-02-30" leaves
  // `Schnitt` empty and becomes ArtSonstig, not ArtVersion.
  if (f.Code == "schnitt_abweichend") {
    f.Art = f.Schnitt.empty() ? ArtSonstig : ArtSchnittAbweichend;
  } else if (f.Code == "schnitt_unplausibel") {
    f.Art = ArtSchnittUnplausibel;
  } else {
    switch (status) {
      case 400:
      case 422: f.Art = ArtUngueltig; break;
      case 401: f.Art = ArtZertifikat; break;
      case 409: f.Art = ArtVersion; break;
      case 413: f.Art = ArtZuGross; break;
      default: f.Art = ArtSonstig; break;
    }
  }
  if (f.Nachricht.empty()) f.Nachricht = std::string(basis::TrimSpace(body));
  return f;
}

bool ZertifikatAbgewiesenImHandshake(std::string_view transportFehler) {
  // OpenSSL's reason texts for a received alert: "<version> alert <description>".
  static constexpr std::string_view kBeschreibungen[] = {
      "alert bad certificate",     "alert unsupported certificate", "alert certificate revoked",
      "alert certificate expired", "alert certificate unknown",     "alert unknown ca",
      "alert certificate required", "alert access denied"};
  // A substring search, because the text before "alert" varies with the protocol version.
  for (std::string_view b : kBeschreibungen)
    if (transportFehler.find(b) != std::string_view::npos) return true;
  return false;
}

}  // namespace vtro::cloudclient
