#include "einrichtung/vorhaben.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <vector>

#include "basis/text.h"
#include "config/config.h"
#include "einrichtung/netz.h"

namespace vtro::einrichtung {

using basis::Error;
using basis::Ok;
using basis::Status;

namespace {

bool ziffer(char c) { return c >= '0' && c <= '9'; }
bool hexZiffer(char c) { return ziffer(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool buchstabe(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::vector<std::string_view> teile(std::string_view s, char trenner) {
  std::vector<std::string_view> t;
  for (;;) {
    const auto pos = s.find(trenner);
    t.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return t;
    s.remove_prefix(pos + 1);
  }
}

bool ipv4(std::string_view s) {
  const auto t = teile(s, '.');
  if (t.size() != 4) return false;
  for (auto teil : t) {
    if (teil.empty() || teil.size() > 3) return false;
    int wert = 0;
    for (char c : teil) {
      if (!ziffer(c)) return false;
      wert = wert * 10 + (c - '0');
    }
    if (wert > 255) return false;
  }
  return true;
}

// An IPv6 address in text form (RFC 4291 section 2.2), without brackets and without zone.
bool ipv6(std::string_view s) {
  if (s.find(':') == std::string_view::npos) return false;
  int gruppen = 0;
  const auto doppelt = s.find("::");
  if (doppelt != std::string_view::npos && s.find("::", doppelt + 1) != std::string_view::npos) return false;
  auto zaehlen = [&](std::string_view abschnitt, bool letzter) {
    if (abschnitt.empty()) return true;
    const auto t = teile(abschnitt, ':');
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (letzter && i + 1 == t.size() && t[i].find('.') != std::string_view::npos) {
        if (!ipv4(t[i])) return false;
        gruppen += 2;
        continue;
      }
      if (t[i].empty() || t[i].size() > 4) return false;
      for (char c : t[i])
        if (!hexZiffer(c)) return false;
      ++gruppen;
    }
    return true;
  };
  if (doppelt == std::string_view::npos) return zaehlen(s, true) && gruppen == 8;
  return zaehlen(s.substr(0, doppelt), false) && zaehlen(s.substr(doppelt + 2), true) && gruppen <= 7;
}

// A host name of letters, digits, hyphens and underscores in dot-separated labels.
bool rechnername(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return false;
  bool nurZiffern = true;
  for (auto label : teile(s, '.')) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!buchstabe(c) && !ziffer(c) && c != '-' && c != '_') return false;
      if (!ziffer(c)) nurZiffern = false;
    }
  }
  // Digits and dots alone are an IPv4 address or nothing.
  return !nurZiffern;
}

std::string_view ohneKlammern(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Percent-encodes everything but the unreserved characters of RFC 3986, which is valid both in
// user information and in a path segment.
std::string prozent(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string aus;
  for (unsigned char c : s) {
    if (buchstabe(static_cast<char>(c)) || ziffer(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' ||
        c == '~') {
      aus += static_cast<char>(c);
    } else {
      aus += '%';
      aus += kHex[c >> 4];
      aus += kHex[c & 0x0f];
    }
  }
  return aus;
}

bool leer(std::string_view s) { return basis::TrimSpace(s).empty(); }

}  // namespace

Status hostPruefen(std::string_view host) {
  const std::string_view h = basis::TrimSpace(host);
  const std::string_view innen = ohneKlammern(h);
  if (innen.size() != h.size()) {
    if (ipv6(innen)) return Ok();
  } else if (ipv4(h) || ipv6(h) || rechnername(h)) {
    return Ok();
  }
  return Error(fmt::format("Server {} ist weder ein Rechnername noch eine IP-Adresse", basis::Quote(host)));
}

Status portPruefen(std::string_view port) {
  const std::string_view p = basis::TrimSpace(port);
  if (p.size() > 5 || !basis::PortZahl(p))
    return Error(fmt::format("Port {} ist keine Zahl von 1 bis 65535", basis::Quote(port)));
  return Ok();
}

basis::Ergebnis<std::string> dsnBauen(std::string_view benutzer, std::string_view kennwort, std::string_view host,
                                      std::string_view port, std::string_view datenbank) {
  if (Status s = hostPruefen(host); !s) return s.error();
  if (Status s = portPruefen(port); !s) return s.error();
  const std::string_view h = ohneKlammern(basis::TrimSpace(host));
  const bool v6 = h.find(':') != std::string_view::npos;
  std::string dsn = "postgres://" + prozent(benutzer);
  if (!kennwort.empty()) dsn += ":" + prozent(kennwort);
  dsn += "@";
  dsn += v6 ? fmt::format("[{}]", h) : std::string(h);
  dsn += ":";
  dsn += basis::TrimSpace(port);
  dsn += "/" + prozent(datenbank);
  return dsn;
}

Status Vorhaben::Vollstaendig() const {
  std::vector<std::string_view> fehlt;
  const std::pair<const std::string*, std::string_view> felder[] = {
      {&Host, "Server"},
      {&Port, "Port"},
      {&AdminBenutzer, "Administrator-Benutzer"},
      {&Datenbank, "Datenbank"},
      {&AppRolle, "Rolle des Veltranos"},
      {&CloudURL, "Cloud-Adresse"},
      {&KonfigPfad, "Pfad der Konfigurationsdatei"},
  };
  for (const auto& [feld, name] : felder)
    if (leer(*feld)) fehlt.push_back(name);
  if (Eigenfirma.Key == 0) fehlt.push_back("Eigenfirma");
  if (fehlt.empty()) return Ok();
  return Error::Kette(fmt::format("{}: es fehlen {}", ErrUnvollstaendig.text, fmt::join(fehlt, ", ")),
                      ErrUnvollstaendig);
}

Status Vorhaben::Zulaessig() const {
  if (basis::TrimSpace(AppRolle) == "vtro_connector")
    return Error(
        "vtro_connector ist die Rolle des Connectors selbst und kann nicht die Rolle des Veltranos sein — bitte die "
        "Rolle wählen, mit der sich das Veltrano anmeldet");
  if (Status s = hostPruefen(Host); !s) return s;
  if (Status s = portPruefen(Port); !s) return s;

  // The address goes into the configuration file unchanged (without trailing slashes), where
  // the service reads it back; refuse here what the file or the service would refuse later.
  std::string_view url = CloudURL;
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f)
      return Error(fmt::format("Cloud-Adresse {} enthält Leer- oder Steuerzeichen", basis::Quote(CloudURL)));
  if (auto ziel = adresseZerlegen(url); !ziel)
    return Error::Kette(fmt::format("Cloud-Adresse {} nicht lesbar: {}", basis::Quote(CloudURL), ziel.error().Text()),
                        ziel.error());
  if (!url.starts_with("https://")) {
    auto quelle = config::QuelleAus(KonfigPfad);
    if (!quelle.quelle.Wahr("VTRO_DEV_MODE").wahr)
      return Error(fmt::format("VTRO_CLOUD_URL={} ist kein https — Plain-HTTP nur mit VTRO_DEV_MODE=1",
                               basis::Quote(std::string(url))));
  }
  return Ok();
}

basis::Ergebnis<std::string> Vorhaben::AdminDSN() const {
  return dsnBauen(AdminBenutzer, AdminKennwort, Host, Port, Datenbank);
}

basis::Ergebnis<std::string> Vorhaben::VerwaltungsDSN() const {
  return dsnBauen(AdminBenutzer, AdminKennwort, Host, Port, "postgres");
}

basis::Ergebnis<std::string> Vorhaben::ConnectorDSN(std::string_view kennwort) const {
  return dsnBauen("vtro_connector", kennwort, Host, Port, Datenbank);
}

}  // namespace vtro::einrichtung
