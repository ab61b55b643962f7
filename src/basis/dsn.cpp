/*
 * Splits a URL-form connection string in two steps: first into user info, host part and query,
 * then the host part into host and port. The first result holds views into the caller's text,
 * which must outlive it; the second owns its strings.
 */
#include "basis/dsn.h"

namespace vtro::basis {

std::optional<DsnUrl> DsnUrlLesen(std::string_view dsn) {
  const auto schema = dsn.find("://");
  if (schema == std::string_view::npos) return std::nullopt;
  DsnUrl u;
  const std::string_view rest = dsn.substr(schema + 3);
  const std::string_view autoritaet = rest.substr(0, rest.find_first_of("/?#"));
  u.hostteil = autoritaet;
  // The last "@" separates, so an unescaped "@" in a password stays in the user info: "u:p@w@db"
  // gives "u:p@w" and "db".
  if (const auto at = autoritaet.rfind('@'); at != std::string_view::npos) {
    u.benutzerinfo = autoritaet.substr(0, at);
    u.hatBenutzerinfo = true;
    u.hostteil = autoritaet.substr(at + 1);
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.abfrage = rest.substr(q + 1);
    u.abfrage = u.abfrage.substr(0, u.abfrage.find('#'));
    u.hatAbfrage = true;
  }
  return u;
}

std::optional<HostUndPort> HostUndPortLesen(std::string_view hostteil) {
  HostUndPort hp;
  if (hostteil.starts_with('[')) {
    const auto zu = hostteil.find(']');
    if (zu == std::string_view::npos) return std::nullopt;
    // In "[::1]:5433" the "]" is at index 4, so three characters from index 1 give "::1".
    hp.host = std::string(hostteil.substr(1, zu - 1));
    const std::string_view danach = hostteil.substr(zu + 1);
    if (!danach.empty()) {
      if (!danach.starts_with(':')) return std::nullopt;
      hp.port = std::string(danach.substr(1));
    }
    return hp;
  }
  const auto dp = hostteil.rfind(':');
  hp.host = std::string(hostteil.substr(0, dp));
  if (dp != std::string_view::npos) hp.port = std::string(hostteil.substr(dp + 1));
  return hp;
}

}  // namespace vtro::basis
