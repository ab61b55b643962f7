/*
 * Collects the spellings in which a connection string may show its password and replaces them,
 * along with password values in free text, by "***". DSNKennwoerter merges two readings of the
 * same string: the one libpq makes and a lenient one that also copes with text libpq rejects.
 * Schwaerzer stores the result longest first. On a call it redacts URLs, then key=value pairs by
 * their key, and at the end the stored secrets wherever they still stand.
 */
#include "db/kennwort.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstring>

#include "basis/text.h"
#include "config/config.h"

namespace vtro::db {

namespace {

bool leer(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

int hexwert(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoded where it is well-formed; other bytes unchanged.
std::string entmaskiert(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Two characters must follow the "%", so a trailing "%4" is copied as it stands, while
    // "p%40ss" becomes "p@ss".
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

// The readings overlap, so a password without quotes or escapes is offered several times and kept
// once.
void merke(std::vector<std::string>& v, std::string s) {
  if (s.empty() || std::find(v.begin(), v.end(), s) != v.end()) return;
  v.push_back(std::move(s));
}

// URL form: the part after the first ":" of the user information, and every password
// parameter of the query.
void ausUrl(std::string_view dsn, std::vector<std::string>& v) {
  // The caller has checked that "://" occurs; with npos the addition would wrap around and cut at
  // the wrong place.
  const auto schema = dsn.find("://");
  std::string_view rest = dsn.substr(schema + 3);
  const std::string_view autoritaet = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" of the authority ends the user information, so an unescaped "@" stays in the
  // password: "u:a@b@db" gives "a@b".
  if (const auto at = autoritaet.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = autoritaet.substr(0, at);
    if (const auto colon = info.find(':'); colon != std::string_view::npos) {
      const std::string_view roh = info.substr(colon + 1);
      merke(v, std::string(roh));
      merke(v, entmaskiert(roh));
    }
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    std::string_view abfrage = rest.substr(q + 1);
    abfrage = abfrage.substr(0, abfrage.find('#'));
    while (!abfrage.empty()) {
      const std::string_view teil = abfrage.substr(0, abfrage.find('&'));
      // The extra 1 skips the "&"; the last part has none, hence the limit.
      abfrage.remove_prefix(std::min(abfrage.size(), teil.size() + 1));
      const auto eq = teil.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string name = basis::Klein(entmaskiert(teil.substr(0, eq)));
      if (name != "password" && name != "sslpassword") continue;
      const std::string_view roh = teil.substr(eq + 1);
      merke(v, std::string(roh));
      merke(v, entmaskiert(roh));
      // Form decoding reads "+" as a blank before the escapes are decoded.
      std::string plus(roh);
      // Both decodings are kept: "qu%2Bery+x" yields "qu+ery+x" above and "qu+ery x" here.
      std::replace(plus.begin(), plus.end(), '+', ' ');
      merke(v, entmaskiert(plus));
    }
  }
}

// key=value form, read leniently: an unterminated quote runs to the end of the text.
void ausSchluesselWert(std::string_view s, std::vector<std::string>& v) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    while (i < n && leer(s[i])) ++i;
    const std::size_t ka = i;
    while (i < n && !leer(s[i]) && s[i] != '=') ++i;
    const std::string key = basis::Klein(s.substr(ka, i - ka));
    std::size_t j = i;
    while (j < n && leer(s[j])) ++j;
    // A word with no "=" after it is no key. Reading resumes right behind it, so in "foo
    // password=x" the second word still counts as a key.
    if (j >= n || s[j] != '=') {
      if (i == ka) ++i;
      continue;
    }
    i = j + 1;
    while (i < n && leer(s[i])) ++i;
    const std::size_t va = i;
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
    if (key == "password" || key == "sslpassword") {
      std::string_view roh = s.substr(va, i - va);
      merke(v, std::string(roh));
      // The text between the quotes with its escapes still in place: 'a b\'c' is stored quoted, as
      // a b\'c and as a b'c.
      if (roh.size() >= 2 && roh.front() == '\'') merke(v, std::string(roh.substr(1, roh.size() - 2)));
      merke(v, gelesen);
    }
  }
}

bool namenszeichen(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// True when a key starts at k, or "ssl" right before k starts one.
bool wortanfang(std::string_view s, std::size_t k) {
  if (k == 0 || !namenszeichen(s[k - 1])) return true;
  return k >= 3 && basis::Klein(s.substr(k - 3, 3)) == "ssl" && (k == 3 || !namenszeichen(s[k - 4]));
}

// Every "password=VALUE" (also sslpassword, blanks around "=", a quoted value) in free text
// gets "***" as its value: a key=value connection string quoted in a message or a log line.
std::string kvFreitext(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t treffer = [&] {
      for (std::size_t k = i; k + 8 <= s.size(); ++k)
        if (basis::Klein(s.substr(k, 8)) == "password" && wortanfang(s, k)) return k;
      return std::string_view::npos;
    }();
    if (treffer == std::string_view::npos) break;
    std::size_t j = treffer + 8;
    while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
    // Without "=" the word is ordinary text, as in "password authentication failed", and is
    // copied.
    if (j >= s.size() || s[j] != '=') {
      out.append(s.substr(i, treffer + 8 - i));
      i = treffer + 8;
      continue;
    }
    ++j;
    while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
    out.append(s.substr(i, j - i));
    std::size_t e = j;
    if (e < s.size() && s[e] == '\'') {
      // A backslash is skipped together with the character after it, so an escaped quote does not
      // end the value; an unterminated quote hides the rest of the text.
      ++e;
      while (e < s.size() && s[e] != '\'') e += (s[e] == '\\' && e + 1 < s.size()) ? 2 : 1;
      e = std::min(e + 1, s.size());
    } else {
      while (e < s.size() && !leer(s[e]) && s[e] != '"' && s[e] != '&') ++e;
    }
    out += "***";
    i = e;
  }
  out.append(s.substr(std::min(i, s.size())));
  return out;
}

}  // namespace

std::vector<std::string> DSNKennwoerter(std::string_view dsn) {
  std::vector<std::string> v;
  const std::string text(basis::TrimSpace(dsn));
  if (text.empty()) return v;
  // What the client library itself reads, when it can.
  char* fehler = nullptr;
  if (PQconninfoOption* opts = PQconninfoParse(text.c_str(), &fehler)) {
    for (PQconninfoOption* o = opts; o->keyword; ++o)
      if (o->val != nullptr && (std::strcmp(o->keyword, "password") == 0 || std::strcmp(o->keyword, "sslpassword") == 0))
        merke(v, o->val);
    PQconninfoFree(opts);
  }
  if (fehler) PQfreemem(fehler);
  // Runs even after libpq succeeded, because libpq returns the decoded value and not the spelling
  // in the string.
  if (text.find("://") != std::string::npos)
    ausUrl(text, v);
  else
    ausSchluesselWert(text, v);
  return v;
}

Schwaerzer::Schwaerzer(std::string_view dsn) {
  for (auto& k : DSNKennwoerter(dsn)) Geheimnis(std::move(k));
}

void Schwaerzer::Geheimnis(std::string s) {
  // An empty secret must stay out: operator() would find it at the same position again and again
  // and not end.
  if (s.empty() || std::find(geheim_.begin(), geheim_.end(), s) != geheim_.end()) return;
  geheim_.push_back(std::move(s));
  // With "abc" and "abcdef" both stored, replacing the shorter first would turn "abcdef" into
  // "***def".
  std::stable_sort(geheim_.begin(), geheim_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string Schwaerzer::operator()(std::string_view text) const {
  // The pattern steps come first, while keys and URLs are still intact; a stored secret that
  // matches part of a key would otherwise hide that key from them.
  std::string s = kvFreitext(config::ZeileRedigiert(text));
  for (const auto& g : geheim_) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
      const auto a = s.find(g, pos);
      if (a == std::string::npos) {
        out.append(s, pos, std::string::npos);
        break;
      }
      out.append(s, pos, a - pos);
      out += "***";
      pos = a + g.size();
    }
    s = std::move(out);
  }
  return s;
}

}  // namespace vtro::db
