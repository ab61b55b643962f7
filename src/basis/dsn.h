// The parts of a connection string in URL form ("postgres://user:pw@host:port/db?a=b"), read
// leniently: nothing is decoded or checked, so that strings the client library would refuse
// can still be shown, redacted or compared. The client library itself reads the string that
// is used for a connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vtro::basis {

struct DsnUrl {
  std::string_view benutzerinfo;  // before the last "@" of the authority ("user:pw")
  bool hatBenutzerinfo = false;
  std::string_view hostteil;      // the authority after that "@" ("host:port", "[::1]:5433")
  std::string_view abfrage;       // after the first "?" up to a "#"
  bool hatAbfrage = false;
};

// Nothing when the string has no "://" (the key=value form). The authority runs up to the
// first "/", "?" or "#" after the "://".
std::optional<DsnUrl> DsnUrlLesen(std::string_view dsn);

struct HostUndPort {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;  // as written, possibly empty
};
// Host and port of an authority's host part ("db:5432", "[::1]:5433", "db"); nothing for an
// unclosed bracket or anything but ":" after it.
std::optional<HostUndPort> HostUndPortLesen(std::string_view hostteil);

}  // namespace vtro::basis
