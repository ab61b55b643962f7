// Redaction of secrets in connection strings and free text.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "basis/text.h"
#include "config/config.h"

namespace vtro::config {
namespace {

// The same three names are listed again in urlRedigiert for query parameters; a further secret
// name has to be added in both places.
bool istGeheimerSchluessel(std::string_view key) {
  const std::string k = basis::Klein(basis::TrimSpace(key));
  return k == "password" || k == "passfile" || k == "sslpassword";
}

bool leer(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// key=value form, read the way the PostgreSQL client reads it: blanks may surround "=",
// a value may be single-quoted with backslash escapes. Every field is written back as
// key=value with single blanks between fields; secret values become "***". A plain split at
// blanks would show the rest of a quoted password or a password written as "password = x".
std::string kvRedigiert(std::string_view s) {
  std::vector<std::string> felder;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    while (i < n && leer(s[i])) ++i;
    if (i >= n) break;
    const std::size_t ka = i;
    while (i < n && !leer(s[i]) && s[i] != '=') ++i;
    std::string key(s.substr(ka, i - ka));
    std::size_t j = i;
    while (j < n && leer(s[j])) ++j;
    // A word with no "=" after it is kept as a field of its own. i still stands at the end of the
    // word, so the next round goes on from there.
    if (j >= n || s[j] != '=') {
      felder.push_back(std::move(key));
      continue;
    }
    i = j + 1;
    while (i < n && leer(s[i])) ++i;
    const std::size_t va = i;
    // A backslash skips the character after it, so an escaped quote does not end the value. For
    // "password = 'a\' b' user=x" the value runs to the last quote and the result is "password=***
    // user=x". An unclosed quote takes the rest of the text as the value.
    if (i < n && s[i] == '\'') {
      ++i;
      while (i < n && s[i] != '\'') i += (s[i] == '\\' && i + 1 < n) ? 2 : 1;
      if (i < n) ++i;  // closing quote
    } else {
      while (i < n && !leer(s[i])) i += (s[i] == '\\' && i + 1 < n) ? 2 : 1;
    }
    i = std::min(i, n);
    std::string feld = key + "=";
    feld += istGeheimerSchluessel(key) ? std::string("***") : std::string(s.substr(va, i - va));
    felder.push_back(std::move(feld));
  }
  std::string out;
  for (const auto& f : felder) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

// ---- URL form, with the parsing and escaping rules of the standard URL grammar ----

enum class Modus { Pfad, Host, Benutzer, Abfrage, Fragment };

bool alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Decides whether a byte must be written as %XX in the given part of the URL. The same table
// serves reading, where entmaskieren refuses a raw ASCII character in the host that would need
// escaping. Bytes from 0x80 up are escaped in each part.
bool mussMaskieren(unsigned char c, Modus m) {
  if (alnum(c)) return false;
  if (m == Modus::Host) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default: break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      // These characters separate parts of a URL, so the answer depends on where they stand. A
      // decoded user name "a:b" is written as "a%3Ab", otherwise its colon would start a password.
      // In a query all of them are escaped, so that "&" or "=" inside a value cannot form a new
      // pair.
      switch (m) {
        case Modus::Pfad: return c == '?';
        case Modus::Benutzer: return c == '@' || c == '/' || c == '?' || c == ':';
        case Modus::Abfrage: return true;
        case Modus::Fragment: return false;
        case Modus::Host: return true;
      }
      break;
    default: break;
  }
  if (m == Modus::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

int hexwert(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns nothing when a "%" is not followed by two hex digits, and callers then give up on the
// URL or drop the query pair. "+" becomes a blank only in a query.
std::optional<std::string> entmaskieren(std::string_view s, Modus m) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int a = hexwert(s[i + 1]), b = hexwert(s[i + 2]);
      if (a < 0 || b < 0) return std::nullopt;
      // In a host, escapes are accepted only for bytes from 0x80 up and for "%25". "%C3%BC"
      // decodes, while "%41" is refused because its first digit is below 8.
      if (m == Modus::Host && a < 8 && s.substr(i, 3) != "%25") return std::nullopt;
      out += static_cast<char>(a * 16 + b);
      i += 2;
    } else if (c == '+' && m == Modus::Abfrage) {
      out += ' ';
    } else {
      if (m == Modus::Host && static_cast<unsigned char>(c) < 0x80 && mussMaskieren(c, m)) return std::nullopt;
      out += c;
    }
  }
  return out;
}

// The digits must stay upper case: the last loop of urlRedigiert looks for "%2A%2A%2A" exactly in
// this spelling.
std::string maskieren(std::string_view s, Modus m) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c == ' ' && m == Modus::Abfrage) {
      out += '+';
    } else if (mussMaskieren(c, m)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// True if `roh` is already a valid escaped form (it may then be written back unchanged).
bool gueltigMaskiert(std::string_view roh, Modus m) {
  // "%" passes without a look at its digits, because geschrieben asks only after the text has
  // decoded successfully.
  for (unsigned char c : roh) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (mussMaskieren(c, m)) return false;
    }
  }
  return true;
}

// Keeps the given spelling where it is valid, because re-escaping could change the meaning:
// "/a%2Fb" would come back as "/a/b". Otherwise the decoded text is escaped afresh, so "/a b"
// becomes "/a%20b".
std::string geschrieben(std::string_view roh, Modus m) {
  auto dekodiert = entmaskieren(roh, m);
  if (dekodiert && gueltigMaskiert(roh, m)) return std::string(roh);
  return maskieren(dekodiert.value_or(std::string(roh)), m);
}

// Checks the raw user part before decoding. "@" is allowed because the caller splits at the last
// "@", so earlier ones belong to the user name or password.
bool gueltigerBenutzerteil(std::string_view s) {
  for (unsigned char c : s) {
    if (alnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
      case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Expects the colon to be included. No port at all and a lone ":" are both accepted; the size of
// the number is not checked.
bool gueltigerPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  return std::all_of(p.begin() + 1, p.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks the port, then returns the whole host part decoded, port included. In "[::1]:5432" the
// port is looked for only after the bracket, since the colons inside belong to the address. ":",
// "[" and "]" need no escaping in host mode, so maskieren writes this form back unchanged.
std::optional<std::string> hostPruefen(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const auto e = host.find(']');
    if (e == std::string_view::npos) return std::nullopt;
    if (!gueltigerPort(host.substr(e + 1))) return std::nullopt;
  } else if (const auto i = host.rfind(':'); i != std::string_view::npos) {
    if (!gueltigerPort(host.substr(i))) return std::nullopt;
  }
  return entmaskieren(host, Modus::Host);
}

struct Paar {
  std::string name, wert;
};

// Parses a query; pairs that do not decode are dropped, as the standard query parser does.
std::vector<Paar> abfrageLesen(std::string_view q) {
  std::vector<Paar> out;
  while (!q.empty()) {
    std::string_view teil = q.substr(0, q.find('&'));
    // The extra 1 skips the "&"; the last part has none, so the step is capped at the remaining
    // length.
    q.remove_prefix(std::min(q.size(), teil.size() + 1));
    // A part containing ";" is dropped whole, so none of its text reaches the output.
    if (teil.empty() || teil.find(';') != std::string_view::npos) continue;
    const auto eq = teil.find('=');
    auto k = entmaskieren(teil.substr(0, eq), Modus::Abfrage);
    auto v = entmaskieren(eq == std::string_view::npos ? std::string_view() : teil.substr(eq + 1), Modus::Abfrage);
    if (!k || !v) continue;
    out.push_back({std::move(*k), std::move(*v)});
  }
  return out;
}

std::string abfrageSchreiben(std::vector<Paar> paare) {
  // Sorting by name changes the parameter order in the output, but the stable sort keeps repeated
  // names in sequence: "b=2&a=1&b=1" becomes "a=1&b=2&b=1".
  std::stable_sort(paare.begin(), paare.end(), [](const Paar& a, const Paar& b) { return a.name < b.name; });
  std::string out;
  for (const auto& p : paare) {
    if (!out.empty()) out += '&';
    out += maskieren(p.name, Modus::Abfrage) + "=" + maskieren(p.wert, Modus::Abfrage);
  }
  return out;
}

std::optional<std::string> urlRedigiert(std::string_view roh) {
  for (unsigned char c : roh)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  std::string_view fragment;
  bool hatFragment = false;
  // The fragment has to come off first, so that a "?" or "/" inside it is not taken for the start
  // of a query or path.
  if (auto h = roh.find('#'); h != std::string_view::npos) {
    fragment = roh.substr(h + 1);
    hatFragment = true;
    roh = roh.substr(0, h);
    if (!entmaskieren(fragment, Modus::Fragment)) return std::nullopt;
  }
  // Scheme: a letter, then letters, digits, "+", "-", ".", up to ":".
  std::size_t i = 0;
  for (; i < roh.size(); ++i) {
    const unsigned char c = roh[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if (((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') && i > 0) continue;
    break;
  }
  // Without a scheme the text is no URL we could take apart safely.
  if (i == 0 || i >= roh.size() || roh[i] != ':') return std::nullopt;
  const std::string schema = basis::Klein(roh.substr(0, i));
  std::string_view rest = roh.substr(i + 1);

  bool hatAbfrage = false;
  std::string_view abfrage;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    abfrage = rest.substr(q + 1);
    hatAbfrage = true;
    rest = rest.substr(0, q);
  }
  std::string ergebnis = schema + ":";
  if (!rest.starts_with("/")) {
    ergebnis += std::string(rest);  // opaque form
  } else {
    if (rest.starts_with("//")) {
      rest.remove_prefix(2);
      const auto s = rest.find('/');
      std::string_view autoritaet = rest.substr(0, s);
      rest = s == std::string_view::npos ? std::string_view() : rest.substr(s);
      std::string_view hostteil = autoritaet;
      std::string benutzer;
      // Splitting at the last "@" and then at the first ":" keeps an "@" inside the password:
      // "u:p@ss@h" gives user "u", password "p@ss" and host "h".
      if (const auto at = autoritaet.rfind('@'); at != std::string_view::npos) {
        const std::string_view info = autoritaet.substr(0, at);
        hostteil = autoritaet.substr(at + 1);
        if (!gueltigerBenutzerteil(info)) return std::nullopt;
        const auto colon = info.find(':');
        auto name = entmaskieren(info.substr(0, colon), Modus::Benutzer);
        if (!name) return std::nullopt;
        benutzer = maskieren(*name, Modus::Benutzer);
        if (colon != std::string_view::npos) {
          // The password is decoded only to check it and the result is thrown away; the output
          // gets "***" whatever its length, even for an empty password.
          if (!entmaskieren(info.substr(colon + 1), Modus::Benutzer)) return std::nullopt;
          benutzer += ":" + maskieren("***", Modus::Benutzer);
        }
        benutzer += "@";
      }
      auto host = hostPruefen(hostteil);
      if (!host) return std::nullopt;
      ergebnis += "//" + benutzer + maskieren(*host, Modus::Host);
    }
    if (!entmaskieren(rest, Modus::Pfad)) return std::nullopt;
    ergebnis += geschrieben(rest, Modus::Pfad);
  }
  if (hatAbfrage) {
    auto paare = abfrageLesen(abfrage);
    for (const char* geheim : {"password", "passfile", "sslpassword"}) {
      // The first occurrence is masked and later ones are removed, so "password=a&password=b"
      // leaves a single "password=***".
      auto treffer = std::find_if(paare.begin(), paare.end(), [&](const Paar& p) { return p.name == geheim; });
      if (treffer == paare.end()) continue;
      treffer->wert = "***";
      paare.erase(std::remove_if(treffer + 1, paare.end(), [&](const Paar& p) { return p.name == geheim; }),
                  paare.end());
    }
    const std::string neu = abfrageSchreiben(std::move(paare));
    // A bare "?" at the end is kept, but if every pair of a non-empty query was dropped, the "?"
    // goes as well.
    if (!neu.empty() || abfrage.empty()) ergebnis += "?" + neu;
  }
  if (hatFragment) ergebnis += "#" + geschrieben(fragment, Modus::Fragment);

  // "***" may have been escaped on the way; show it plainly.
  std::string out;
  // User part and query escape "*" as "%2A", which is undone here. The scan covers the whole
  // result, so the same sequence coming from the path is also shown as "***".
  for (std::size_t k = 0; k < ergebnis.size();) {
    if (ergebnis.compare(k, 9, "%2A%2A%2A") == 0) {
      out += "***";
      k += 9;
    } else {
      out += ergebnis[k++];
    }
  }
  return out;
}

}  // namespace

// Blank input yields an empty text, not "***". The trimmed copy serves only that test; the text
// itself is passed on as given, so a URL with a leading blank has no valid scheme and becomes
// "***". The same happens to a key=value text that contains "://" in some value, because "="
// cannot be part of a scheme.
std::string DSNRedigiert(std::string_view dsn) {
  const std::string_view t = basis::TrimSpace(dsn);
  if (t.empty()) return "";
  if (dsn.find("://") == std::string_view::npos) return kvRedigiert(dsn);
  return urlRedigiert(dsn).value_or("***");
}

// An empty value stays empty, so an unset setting can be told from a hidden one. The DSN is tested
// first because it keeps its harmless parts; other names are hidden entirely if they contain one
// of the words.
std::string WertRedigiert(std::string_view name, std::string_view wert) {
  if (wert.empty()) return "";
  if (name == "VTRO_DB_DSN") return DSNRedigiert(wert);
  const std::string g = basis::Gross(name);
  // The words match anywhere in the name, so VTRO_KEY_DATEI is hidden although it holds a path.
  // "PASSWOR" covers both "PASSWORD" and "PASSWORT".
  for (const char* s : {"PASSWOR", "KENNWORT", "SECRET", "TOKEN", "KEY"})
    if (g.find(s) != std::string::npos) return "***";
  return std::string(wert);
}

std::string ZeileRedigiert(std::string_view text) {
  std::string s(text);
  for (const std::string praefix : {"postgres://", "postgresql://"}) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
      const auto a = s.find(praefix, pos);
      if (a == std::string::npos) {
        out.append(s, pos, std::string::npos);
        break;
      }
      out.append(s, pos, a - pos);
      auto e = s.find_first_of("\t\n\r \"'),}", a);
      if (e == std::string::npos) e = s.size();
      out += DSNRedigiert(std::string_view(s).substr(a, e - a));
      pos = e;
    }
    s = std::move(out);
  }
  return s;
}

}  // namespace vtro::config
