// What counts as a secret and how it is masked: connection strings, free text, and the
// secrets this process has come to know.
#include "geheim/geheim.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "basis/dsn.h"
#include "basis/text.h"

namespace vtro::geheim {
namespace {

// Case and surrounding blanks do not matter here. The kennwortSchluessel check further down leaves
// passfile out: that value is masked as a field but not collected as a literal password.
bool istGeheimerSchluessel(std::string_view key) {
  const std::string k = basis::Klein(basis::TrimSpace(key));
  return k == "password" || k == "passfile" || k == "sslpassword";
}

// Fixed ASCII set on a plain char, so neither the locale nor a negative char value plays a part.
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
    // A word with no "=" behind it is kept as a field of its own. The loop still moves on: after
    // the blanks are skipped, the key can only be empty when the next byte is "=", and that case
    // does not come here.
    if (j >= n || s[j] != '=') {
      felder.push_back(std::move(key));
      continue;
    }
    // Blanks after "=" belong to the separator, so in "password= host=x" the value is "host=x" and
    // the output is "password=***".
    i = j + 1;
    while (i < n && leer(s[i])) ++i;
    const std::size_t va = i;
    if (i < n && s[i] == '\'') {
      ++i;
      while (i < n && s[i] != '\'') i += (s[i] == '\\' && i + 1 < n) ? 2 : 1;
      if (i < n) ++i;  // closing quote
    } else {
      while (i < n && !leer(s[i])) i += (s[i] == '\\' && i + 1 < n) ? 2 : 1;
    }
    i = std::min(i, n);
    std::string feld = key + "=";
    // A value that is not secret is copied from va on, quotes and backslashes included, so
    // "password = 'a b' user='c d'" becomes "password=*** user='c d'".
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

// ASCII only and independent of the locale; bytes from 0x80 on are not letters here and therefore
// get escaped by mussMaskieren.
bool alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Decides whether byte c has to be written as %XX in part m of a URL. maskieren uses it for
// writing, entmaskieren and gueltigMaskiert for checking.
bool mussMaskieren(unsigned char c, Modus m) {
  if (alnum(c)) return false;
  if (m == Modus::Host) {
    // The colon and the brackets must stay plain in a host, because the host is written together
    // with its port and may be an IPv6 address such as [::1]:5432.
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
      // These characters separate parts of a URL, so each part escapes the ones that would end or
      // split it: "?" would start the query after a path, "@" or ":" would cut the user
      // information short, and "&", "=" or "+" would change a query. For the host only "/", "?"
      // and "@" get this far.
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
  // Whatever is left gets escaped, "*" in user information and queries included. That is why
  // urlRedigiert has to turn "%2A%2A%2A" back into "***" at its end.
  return true;
}

int hexwert(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict decoding: one "%" without two hex digits behind it fails the whole text with nullopt,
// which urlRedigiert answers by giving up the URL and abfrageLesen by dropping the pair.
std::optional<std::string> entmaskieren(std::string_view s, Modus m) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int a = hexwert(s[i + 1]), b = hexwert(s[i + 2]);
      if (a < 0 || b < 0) return std::nullopt;
      // A first digit below 8 means an ASCII byte, and in a host the only such escape accepted is
      // %25. So "%41" is refused while "%C3" decodes.
      if (m == Modus::Host && a < 8 && s.substr(i, 3) != "%25") return std::nullopt;
      out += static_cast<char>(a * 16 + b);
      i += 2;
    } else if (c == '+' && m == Modus::Abfrage) {
      out += ' ';
    } else {
      // A raw ASCII character that would need an escape, such as a blank, makes the host invalid;
      // raw bytes from 0x80 on pass and are escaped when the host is written.
      if (m == Modus::Host && static_cast<unsigned char>(c) < 0x80 && mussMaskieren(c, m)) return std::nullopt;
      out += c;
    }
  }
  return out;
}

std::string maskieren(std::string_view s, Modus m) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: with a signed char a byte from 0x80 on would give a negative index
  // into hex. As an example "*" is 0x2A, so its digits are 2 and A.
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
  for (unsigned char c : roh) {
    // The listed characters pass in whichever part they stand. "%" is among them because
    // geschrieben has already checked the escapes through entmaskieren.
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

// Keeps the spelling of a part that is already properly escaped, and otherwise decodes it and
// escapes it anew: "/a%20b" stays as it is, "/a b" becomes "/a%20b". urlRedigiert calls this only
// for parts that decode.
std::string geschrieben(std::string_view roh, Modus m) {
  auto dekodiert = entmaskieren(roh, m);
  if (dekodiert && gueltigMaskiert(roh, m)) return std::string(roh);
  return maskieren(dekodiert.value_or(std::string(roh)), m);
}

// "@" is allowed because urlRedigiert splits at the last "@" and earlier ones are part of the user
// information. A raw "/" or blank is not, and makes the URL unparsable.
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

// Expects the text from the colon on. Nothing at all and a bare ":" both pass, ":5432" passes,
// ":54x" does not.
bool gueltigerPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  return std::all_of(p.begin() + 1, p.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Returns the decoded host with its port still attached. Only the text behind the last colon is
// checked as a port, so a host list such as "a:1,b:2" gets through, its comma being a permitted
// host character.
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

// Both fields are held decoded, so a name written as "p%61ssword" still compares equal to
// "password".
struct Paar {
  std::string name, wert;
};

// Parses a query; pairs that do not decode are dropped, as the standard query parser does.
std::vector<Paar> abfrageLesen(std::string_view q) {
  std::vector<Paar> out;
  while (!q.empty()) {
    std::string_view teil = q.substr(0, q.find('&'));
    // The extra one skips the "&"; the minimum covers the last pair, which has none behind it.
    q.remove_prefix(std::min(q.size(), teil.size() + 1));
    if (teil.empty() || teil.find(';') != std::string_view::npos) continue;
    const auto eq = teil.find('=');
    // Without "=" the whole piece is the name and the value is empty, and abfrageSchreiben then
    // writes it back as "name=".
    auto k = entmaskieren(teil.substr(0, eq), Modus::Abfrage);
    auto v = entmaskieren(eq == std::string_view::npos ? std::string_view() : teil.substr(eq + 1), Modus::Abfrage);
    if (!k || !v) continue;
    out.push_back({std::move(*k), std::move(*v)});
  }
  return out;
}

std::string abfrageSchreiben(std::vector<Paar> paare) {
  // The sort is stable so that several values under one name keep their order.
  std::stable_sort(paare.begin(), paare.end(), [](const Paar& a, const Paar& b) { return a.name < b.name; });
  std::string out;
  for (const auto& p : paare) {
    if (!out.empty()) out += '&';
    out += maskieren(p.name, Modus::Abfrage) + "=" + maskieren(p.wert, Modus::Abfrage);
  }
  return out;
}

// Takes the URL apart from the outside in: fragment, scheme, query, then user information, host
// and path. The result is built up from the checked parts. nullopt means that some part did not
// parse, and DSNRedigiert then shows nothing of the text.
std::optional<std::string> urlRedigiert(std::string_view roh) {
  for (unsigned char c : roh)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  std::string_view fragment;
  bool hatFragment = false;
  // The fragment has to go before the query is looked for, since a "?" behind the "#" belongs to
  // the fragment.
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
      // Splitting at the last "@" keeps a password with a raw "@" whole: "u:p@q@h" gives the user
      // information "u:p@q" and the host "h". Splitting at the first would put "q@h" into the host
      // part.
      if (const auto at = autoritaet.rfind('@'); at != std::string_view::npos) {
        const std::string_view info = autoritaet.substr(0, at);
        hostteil = autoritaet.substr(at + 1);
        if (!gueltigerBenutzerteil(info)) return std::nullopt;
        const auto colon = info.find(':');
        auto name = entmaskieren(info.substr(0, colon), Modus::Benutzer);
        if (!name) return std::nullopt;
        benutzer = maskieren(*name, Modus::Benutzer);
        // A colon is enough for "***", so an empty password looks the same as a set one; a user
        // name without a colon gets no password part.
        if (colon != std::string_view::npos) {
          // The decoded password is thrown away; only whether it decodes counts, because a broken
          // escape makes the whole URL invalid.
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
      auto treffer = std::find_if(paare.begin(), paare.end(), [&](const Paar& p) { return p.name == geheim; });
      if (treffer == paare.end()) continue;
      treffer->wert = "***";
      // The first pair of the name carries the mask and later ones are removed, so
      // "password=a&password=b" comes out as a single "password=***".
      paare.erase(std::remove_if(treffer + 1, paare.end(), [&](const Paar& p) { return p.name == geheim; }),
                  paare.end());
    }
    const std::string neu = abfrageSchreiben(std::move(paare));
    // If the query had text but no pair survived abfrageLesen, the "?" is dropped as well; a bare
    // "?" in the input is kept.
    if (!neu.empty() || abfrage.empty()) ergebnis += "?" + neu;
  }
  if (hatFragment) ergebnis += "#" + geschrieben(fragment, Modus::Fragment);

  // "***" may have been escaped on the way; show it plainly.
  std::string out;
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

std::string DSNRedigiert(std::string_view dsn) {
  const std::string_view t = basis::TrimSpace(dsn);
  if (t.empty()) return "";
  if (dsn.find("://") == std::string_view::npos) return kvRedigiert(dsn);
  return urlRedigiert(dsn).value_or("***");
}

std::string WertRedigiert(std::string_view name, std::string_view wert) {
  if (wert.empty()) return "";
  // This has to come first: the name contains none of the stems below, so the connection string
  // would otherwise be returned unchanged.
  if (name == "VTRO_DB_DSN") return DSNRedigiert(wert);
  const std::string g = basis::Gross(name);
  // The name is upper-cased before the search. The stem PASSWOR covers both PASSWORD and PASSWORT.
  for (const char* s : {"PASSWOR", "KENNWORT", "SECRET", "TOKEN", "KEY"})
    if (g.find(s) != std::string::npos) return "***";
  return std::string(wert);
}

std::string ZeileRedigiert(std::string_view text) {
  std::string s(text);
  // One pass per scheme, the second working on the output of the first. Neither prefix occurs
  // inside the other, so no URL is handled twice.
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
      // The search starts at the "p" of the prefix, which is no end character, so e lies behind a
      // and the loop always advances.
      auto e = s.find_first_of("\t\n\r \"'),}", a);
      if (e == std::string::npos) e = s.size();
      out += DSNRedigiert(std::string_view(s).substr(a, e - a));
      pos = e;
    }
    s = std::move(out);
  }
  return s;
}


// ---- passwords of a connection string, in every spelling -------------------------------------

namespace {

// %XX decoded where it is well-formed; other bytes unchanged.
std::string nachsichtigEntmaskiert(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unlike entmaskieren this never fails: in "50%" or "%zz" the percent sign is simply kept.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int a = hexwert(s[i + 1]), b = hexwert(s[i + 2]);
      if (a >= 0 && b >= 0) {
        out += static_cast<char>(a * 16 + b);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Adds s unless it is empty or already there. Keeping empty strings out is essential, because
// ersetzt would never finish with an empty search word.
void merke(std::vector<std::string>& v, std::string s) {
  if (s.empty() || std::find(v.begin(), v.end(), s) != v.end()) return;
  v.push_back(std::move(s));
}

bool kennwortSchluessel(std::string_view key) {
  const std::string k = basis::Klein(key);
  return k == "password" || k == "sslpassword";
}

// URL form: the part after the first ":" of the user information, and every password
// parameter of the query.
void ausUrl(const basis::DsnUrl& url, std::vector<std::string>& v) {
  if (url.hatBenutzerinfo) {
    const std::string_view info = url.benutzerinfo;
    // The first colon ends the user name, so further colons belong to the password.
    if (const auto colon = info.find(':'); colon != std::string_view::npos) {
      const std::string_view roh = info.substr(colon + 1);
      // Both forms are noted, since a message may quote the URL as written or the password after
      // decoding.
      merke(v, std::string(roh));
      merke(v, nachsichtigEntmaskiert(roh));
    }
  }
  if (url.hatAbfrage) {
    std::string_view abfrage = url.abfrage;
    while (!abfrage.empty()) {
      const std::string_view teil = abfrage.substr(0, abfrage.find('&'));
      abfrage.remove_prefix(std::min(abfrage.size(), teil.size() + 1));
      const auto eq = teil.find('=');
      if (eq == std::string_view::npos) continue;
      if (!kennwortSchluessel(nachsichtigEntmaskiert(teil.substr(0, eq)))) continue;
      const std::string_view roh = teil.substr(eq + 1);
      merke(v, std::string(roh));
      merke(v, nachsichtigEntmaskiert(roh));
      // Form decoding reads "+" as a blank before the escapes are decoded.
      std::string plus(roh);
      std::replace(plus.begin(), plus.end(), '+', ' ');
      // For "a+b%2Bc" the three spellings are "a+b%2Bc", "a+b+c" and "a b+c"; merke drops those
      // that coincide.
      merke(v, nachsichtigEntmaskiert(plus));
    }
  }
}

// key=value form, read leniently the way the PostgreSQL client reads it: blanks around "=",
// single quotes with backslash escapes; an unterminated quote runs to the end of the text.
void ausSchluesselWert(std::string_view s, std::vector<std::string>& v) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    while (i < n && leer(s[i])) ++i;
    const std::size_t ka = i;
    while (i < n && !leer(s[i]) && s[i] != '=') ++i;
    const std::string_view key = s.substr(ka, i - ka);
    std::size_t j = i;
    while (j < n && leer(s[j])) ++j;
    if (j >= n || s[j] != '=') {
      if (i == ka) ++i;
      continue;
    }
    i = j + 1;
    while (i < n && leer(s[i])) ++i;
    const std::size_t va = i;
    // Holds the value as the client would see it, without the outer quotes and with each backslash
    // removed in favour of the character behind it.
    std::string gelesen;
    if (i < n && s[i] == '\'') {
      ++i;
      while (i < n && s[i] != '\'') {
        if (s[i] == '\\' && i + 1 < n) ++i;
        gelesen += s[i++];
      }
      if (i < n) ++i;
    } else {
      while (i < n && !leer(s[i])) {
        if (s[i] == '\\' && i + 1 < n) ++i;
        gelesen += s[i++];
      }
    }
    if (kennwortSchluessel(key)) {
      const std::string_view roh = s.substr(va, i - va);
      // Up to three spellings are noted. The value 'it\'s' yields the text with its quotes, it\'s
      // without them, and it's as read.
      merke(v, std::string(roh));
      if (roh.size() >= 2 && roh.front() == '\'') merke(v, std::string(roh.substr(1, roh.size() - 2)));
      merke(v, gelesen);
    }
  }
}

bool namenszeichen(char c) { return alnum(static_cast<unsigned char>(c)) || c == '_'; }

// True when a key starts at k, or "ssl" right before k starts one.
bool wortanfang(std::string_view s, std::size_t k) {
  if (k == 0 || !namenszeichen(s[k - 1])) return true;
  // "sslpassword" counts at the start of the text or behind a character that cannot be part of a
  // name; in "xsslpassword" the "x" rules it out.
  return k >= 3 && basis::Klein(s.substr(k - 3, 3)) == "ssl" && (k == 3 || !namenszeichen(s[k - 4]));
}

// Every "password=VALUE" (also sslpassword, blanks around "=", a quoted value) in free text
// gets "***" as its value: a key=value connection string quoted in a message, a log line or
// a configuration line.
std::string kvFreitext(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    // Finds the next "password" in any case from i on, or npos when none is left.
    const std::size_t treffer = [&] {
      for (std::size_t k = i; k + 8 <= s.size(); ++k)
        if (basis::Klein(s.substr(k, 8)) == "password" && wortanfang(s, k)) return k;
      return std::string_view::npos;
    }();
    if (treffer == std::string_view::npos) break;
    std::size_t j = treffer + 8;
    while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
    if (j >= s.size() || s[j] != '=') {
      // The word is only mentioned, not assigned, so it is copied as it stands and the search goes
      // on behind it.
      out.append(s.substr(i, treffer + 8 - i));
      i = treffer + 8;
      continue;
    }
    ++j;
    while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
    // Copies everything up to the value, including the original spelling of the key and the blanks
    // around "=", so that only the value changes.
    out.append(s.substr(i, j - i));
    std::size_t e = j;
    if (e < s.size() && s[e] == '\'') {
      ++e;
      while (e < s.size() && s[e] != '\'') e += (s[e] == '\\' && e + 1 < s.size()) ? 2 : 1;
      // Steps over the closing quote; when the quote is never closed, the mask covers the rest of
      // the text.
      e = std::min(e + 1, s.size());
    } else {
      while (e < s.size() && !leer(s[e]) && s[e] != '"' && s[e] != '&') e += (s[e] == '\\' && e + 1 < s.size()) ? 2 : 1;
      e = std::min(e, s.size());
    }
    out += "***";
    i = e;
  }
  out.append(s.substr(std::min(i, s.size())));
  return out;
}

// Characters of base64 text, the body of a PEM key.
bool base64Zeichen(char c) { return alnum(static_cast<unsigned char>(c)) || c == '+' || c == '/'; }

std::string base64(std::string_view s) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Three bytes form 24 bits, which are written as four characters of 6 bits each: "Man" becomes
  // "TWFu".
  for (; i + 2 < s.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8) |
                       static_cast<unsigned char>(s[i + 2]);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += abc[v & 63];
  }
  // One byte left over gives two characters and "==", two give three characters and "=": "M"
  // becomes "TQ==", "Ma" becomes "TWE=".
  if (i < s.size()) {
    unsigned v = static_cast<unsigned char>(s[i]) << 16;
    if (i + 1 < s.size()) v |= static_cast<unsigned char>(s[i + 1]) << 8;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += i + 1 < s.size() ? abc[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Escapes everything but letters, digits and "-_.~". The flag picks the case of the hex digits,
// because the later search is literal and "%2F" would not find "%2f".
std::string prozentMaskiert(std::string_view s, bool klein) {
  const char* hex = klein ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (alnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Needs a non-empty wort, which merke guarantees for the registered words. The search resumes
// behind each match, so an inserted "***" is not searched again.
std::string ersetzt(std::string s, std::string_view wort) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const auto a = s.find(wort, pos);
    if (a == std::string::npos) {
      out.append(s, pos, std::string::npos);
      return out;
    }
    out.append(s, pos, a - pos);
    out += "***";
    pos = a + wort.size();
  }
}

// What the process knows to be secret. Replaced as a whole, never edited in place, so that a
// reader holds a consistent copy without holding the lock.
struct Bestand {
  std::vector<std::string> woerter;     // literal secrets in every spelling, longest first
  std::vector<std::string> schluessel;  // base64 lines of a private key
};

// Guards the pointer only. A Bestand that has been published is const and can be read without the
// lock.
std::mutex bestandMu;
// Hold bestandMu while using the returned reference. The pointer is created on first use and is
// never null, so it may be dereferenced directly.
std::shared_ptr<const Bestand>& bestandZeiger() {
  static std::shared_ptr<const Bestand> b = std::make_shared<Bestand>();
  return b;
}

// The returned copy shares ownership, so a reader keeps its state alive even if aendern swaps in a
// new one meanwhile.
std::shared_ptr<const Bestand> bestand() {
  std::lock_guard lock(bestandMu);
  return bestandZeiger();
}

// Copies the current state, changes the copy and publishes it; if f throws, the old state stays. f
// runs with the lock held and must not call bestand, aendern or Merken, since the mutex is not
// recursive.
void aendern(const std::function<void(Bestand&)>& f) {
  std::lock_guard lock(bestandMu);
  auto neu = std::make_shared<Bestand>(*bestandZeiger());
  f(*neu);
  // Longest first matters when one secret begins another: with "abcd" replaced before "abcdefgh",
  // the text "abcdefgh" would come out as "***efgh".
  std::stable_sort(neu->woerter.begin(), neu->woerter.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  bestandZeiger() = std::move(neu);
}

// Matches in both directions: the run may be a fragment of a key line, or may contain a whole
// line, as when the key was printed without its line breaks.
bool zumSchluessel(const Bestand& b, std::string_view lauf) {
  if (lauf.size() < kMindestlaengeSchluessel) return false;
  for (const auto& z : b.schluessel)
    if (z.find(lauf) != std::string::npos || lauf.find(z) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::string ZitateRedigiert(std::string_view meldung, const std::set<std::string, std::less<>>& erlaubt) {
  std::string aus;
  std::size_t i = 0;
  while (i < meldung.size()) {
    const char c = meldung[i];
    if (c != '"') {
      aus += c;
      ++i;
      continue;
    }
    const std::size_t ende = meldung.find('"', i + 1);
    // With no closing quote there is no telling where the quoted piece ends, so the rest of the
    // message is dropped.
    if (ende == std::string_view::npos) {
      aus += "\"***";
      break;
    }
    const std::string_view stueck = meldung.substr(i + 1, ende - i - 1);
    aus += '"';
    aus += erlaubt.contains(stueck) ? stueck : std::string_view("***");
    aus += '"';
    i = ende + 1;
  }
  while (!aus.empty() && (aus.back() == '\n' || aus.back() == ' ')) aus.pop_back();
  return aus;
}

std::vector<std::string> DSNKennwoerter(std::string_view dsn) {
  std::vector<std::string> v;
  const std::string_view text = basis::TrimSpace(dsn);
  if (text.empty()) return v;
  // Text that does not read as a URL is taken as key=value instead, so even a malformed string is
  // searched for passwords.
  if (const auto url = basis::DsnUrlLesen(text))
    ausUrl(*url, v);
  else
    ausSchluesselWert(text, v);
  return v;
}

// For "p w/d" the list is the text itself, "p%20w%2Fd", "p%20w%2fd", "p+w%2Fd", "cCB3L2Q=" and
// "cCB3L2Q".
std::vector<std::string> Schreibweisen(std::string_view geheimnis) {
  std::vector<std::string> v;
  if (geheimnis.size() < kMindestlaenge) return v;
  merke(v, std::string(geheimnis));
  merke(v, prozentMaskiert(geheimnis, false));
  merke(v, prozentMaskiert(geheimnis, true));
  std::string form = prozentMaskiert(geheimnis, false);
  // Each "%20" found here stands for a blank, because a percent sign in the secret itself has
  // already become "%25".
  for (std::size_t k = 0; (k = form.find("%20", k)) != std::string::npos;) form.replace(k, 3, "+");
  merke(v, form);
  std::string b = base64(geheimnis);
  merke(v, b);
  while (!b.empty() && b.back() == '=') b.pop_back();
  merke(v, b);
  return v;
}

void Merken(std::string_view geheimnis) {
  // The spellings are worked out before the lock is taken; an empty list means that the secret was
  // too short, and nothing is registered.
  auto neu = Schreibweisen(geheimnis);
  if (neu.empty()) return;
  aendern([&](Bestand& b) {
    for (auto& w : neu) merke(b.woerter, std::move(w));
  });
}

void DSNMerken(std::string_view dsn) {
  // Each spelling found in the string is registered as a secret of its own and so gets its own
  // percent-encoded and base64 forms.
  for (const auto& k : DSNKennwoerter(dsn)) Merken(k);
}

void SchluesselMerken(std::string_view pem) {
  std::vector<std::string> zeilen;
  std::size_t i = 0;
  while (i < pem.size()) {
    std::size_t e = pem.find('\n', i);
    if (e == std::string_view::npos) e = pem.size();
    std::string_view z = basis::TrimSpace(pem.substr(i, e - i));
    while (!z.empty() && z.back() == '=') z.remove_suffix(1);
    // Leaves the body lines and drops the BEGIN and END markers. Padding was removed above because
    // "=" is not a base64Zeichen, so the runs cut out in Redigiert never contain it.
    if (z.size() >= kMindestlaengeSchluessel && z.find("-----") == std::string_view::npos &&
        std::all_of(z.begin(), z.end(), base64Zeichen))
      zeilen.emplace_back(z);
    i = e + 1;
  }
  if (zeilen.empty()) return;
  aendern([&](Bestand& b) {
    for (auto& z : zeilen) merke(b.schluessel, std::move(z));
  });
}

void AllesVergessen() {
  std::lock_guard lock(bestandMu);
  // Installs an empty state instead of a null pointer, because bestand and aendern rely on there
  // being one.
  bestandZeiger() = std::make_shared<Bestand>();
}

std::string Redigiert(std::string_view text) {
  // Known secrets first, whole: the form-based masking below ends a value at a quote or "&",
  // and would leave the rest of a password that contains one.
  const auto b = bestand();
  std::string s(text);
  for (const auto& w : b->woerter)
    if (s.find(w) != std::string::npos) s = ersetzt(std::move(s), w);
  // URLs come first, while they are still whole; kvFreitext then handles the fields outside them
  // and leaves an existing "password=***" as it is.
  s = kvFreitext(ZeileRedigiert(s));
  if (b->schluessel.empty()) return s;
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (!base64Zeichen(s[i])) {
      out += s[i++];
      continue;
    }
    std::size_t e = i;
    while (e < s.size() && base64Zeichen(s[e])) ++e;
    const std::string_view lauf = std::string_view(s).substr(i, e - i);
    // The run is compared at its full length. Masks set earlier are not touched, since "*" is no
    // base64 character and ends a run.
    out += zumSchluessel(*b, lauf) ? std::string_view("***") : lauf;
    i = e;
  }
  return out;
}

// Sends on text still held without a line end, so ziel has to outlive this buffer. A failure
// cannot be reported from here and is ignored.
RedigierPuffer::~RedigierPuffer() { (void)sync(); }

bool RedigierPuffer::weitergeben(std::size_t bis) {
  if (bis == 0) return true;
  const std::string r = Redigiert(std::string_view(offen_).substr(0, bis));
  // The text leaves the buffer before the write is tried, so a failed write is reported but not
  // repeated.
  offen_.erase(0, bis);
  return ziel_->sputn(r.data(), static_cast<std::streamsize>(r.size())) == static_cast<std::streamsize>(r.size());
}

RedigierPuffer::int_type RedigierPuffer::overflow(int_type c) {
  // End of file as the argument carries no character and only asks for a flush. No put area is
  // ever set up, so single characters written to the stream arrive here one by one.
  if (traits_type::eq_int_type(c, traits_type::eof())) return sync() == 0 ? traits_type::not_eof(c) : traits_type::eof();
  const char z = traits_type::to_char_type(c);
  return xsputn(&z, 1) == 1 ? c : traits_type::eof();
}

std::streamsize RedigierPuffer::xsputn(const char* s, std::streamsize n) {
  constexpr std::size_t kHoechstens = 64 * 1024;
  offen_.append(s, static_cast<std::size_t>(n));
  // Everything up to the last line end goes out in one piece and the rest waits. A field written
  // as "pass" and then "word=x" with a line end is therefore whole when Redigiert sees it.
  const auto lf = offen_.rfind('\n');
  bool ok = true;
  if (lf != std::string::npos)
    ok = weitergeben(lf + 1);
  else if (offen_.size() > kHoechstens)
    ok = weitergeben(offen_.size());
  // All or nothing: 0 reports a failed write even though the text has already been taken over.
  return ok ? n : 0;
}

int RedigierPuffer::sync() {
  const bool ok = weitergeben(offen_.size());
  // The target is flushed only if the held text went out completely; either failure gives -1.
  return ok && ziel_->pubsync() == 0 ? 0 : -1;
}

}  // namespace vtro::geheim
