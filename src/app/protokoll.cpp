#include "app/protokoll.h"

#include <nlohmann/json.hpp>

#include "app/meldungen.h"

namespace vtro::app {

namespace {

// The members the reader looks at; nullopt when the line is not a readable log line.
struct Gelesen {
  timeutil::Zeitpunkt zeit;
  std::string msg;
  std::string fehler;
  std::optional<bool> abgewiesen;
};

std::optional<Gelesen> lies(std::string_view zeile) {
  const auto j = nlohmann::json::parse(zeile, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  Gelesen g;
  const auto zeit = j.find("time");
  if (zeit == j.end() || !zeit->is_string()) return std::nullopt;
  auto t = timeutil::ParseInstant(zeit->get_ref<const std::string&>());
  if (!t) return std::nullopt;
  g.zeit = *t;
  // null reads as absent; any other type makes the line unreadable.
  auto text = [&](std::string_view schluessel, std::string& ziel) {
    const auto it = j.find(schluessel);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    ziel = it->get<std::string>();
    return true;
  };
  if (!text("msg", g.msg) || !text(meldung::SchluesselFehler, g.fehler)) return std::nullopt;
  if (const auto it = j.find(meldung::SchluesselAbgewiesen); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    g.abgewiesen = it->get<bool>();
  }
  return g;
}

}  // namespace

void ProtokollLeser::Zeile(std::string_view zeile) {
  auto g = lies(zeile);
  if (!g) return;
  const std::string_view m = g->msg;
  auto setze = [&](Protokollstand stand, std::string fehlertext) {
    befund_.Stand = stand;
    befund_.Zeit = g->zeit;
    befund_.Fehlertext = std::move(fehlertext);
  };
  if (m == meldung::UploadZugestellt || m == meldung::KommandoAbrufGelungen ||
      m == meldung::BestaetigungenVerarbeitet || m == meldung::VerbindungWiederHergestellt) {
    setze(Protokollstand::Anerkannt, "");
  } else if (m == meldung::KommandoAbrufGescheitert) {
    // Lines of older versions carry no marker; their error text still names the 401.
    const bool abgewiesen =
        g->abgewiesen ? *g->abgewiesen : g->fehler.find("HTTP 401") != std::string::npos;
    // A refusal stands until a fetch succeeds or the service restarts: a cloud that refuses the
    // certificate in the handshake often lets the next attempt fail on the closed connection
    // instead, which says nothing new about the certificate.
    if (!abgewiesen && befund_.Stand == Protokollstand::Abgewiesen) return;
    setze(abgewiesen ? Protokollstand::Abgewiesen : Protokollstand::Gescheitert, std::move(g->fehler));
  } else if (m == meldung::ZertifikatZurueckgewiesen) {
    setze(Protokollstand::Abgewiesen, std::move(g->fehler));
  } else if (m == meldung::KommandoSchleifeGestartet) {
    befund_ = Protokollbefund{};
    befund_.Start = g->zeit;
  }
}

}  // namespace vtro::app
