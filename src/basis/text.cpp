/*
 * Decodes and encodes UTF-8 and builds trimming, quoting, case, duration and port helpers for
 * text. NaechstesZeichen is the base: it returns one character and moves the index past it, or
 * returns U+FFFD and moves one byte when the input is malformed. Callers can therefore loop over
 * damaged text and still reach its end. gueltigAn uses the step length to tell a malformed byte
 * from a real U+FFFD.
 */
#include "basis/text.h"

#include <cstdint>
#include <cstdio>

namespace vtro::basis {

// The index must be below s.size(), since the first byte is read unchecked. The lead byte gives
// the number of following bytes and the smallest value allowed for that length; each following
// byte adds six bits. C3 A4 gives 0x03, then 0x03 << 6 | 0x24 = 0xE4.
char32_t NaechstesZeichen(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int n = 0;
  char32_t c = 0, min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 1, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 2, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 3, c = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  // The last byte needed is at i + n. If the text ends before it, only the lead byte is skipped,
  // and the bytes after it are examined on their own.
  if (i + n >= s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k <= n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 gives 0, below 0x800), surrogates (ED A0 80 gives 0xD800) and
  // values past the Unicode range (F4 90 80 80 gives 0x110000).
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += n + 1;
  return c;
}

static bool gueltigAn(std::string_view s, std::size_t i, std::size_t& weiter, char32_t& c) {
  std::size_t j = i;
  c = NaechstesZeichen(s, j);
  weiter = j;
  // A genuine U+FFFD is three bytes long; an invalid byte advances by one.
  return !(c == 0xFFFD && j - i == 1);
}

bool GueltigesUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t w;
    char32_t c;
    if (!gueltigAn(s, i, w, c)) return false;
    i = w;
  }
  return true;
}

std::size_t Zeichenzahl(std::string_view s) {
  std::size_t n = 0;
  // Each malformed byte counts as one character, so "a", 0xFF, "b" counts as three.
  for (std::size_t i = 0; i < s.size(); ++n) NaechstesZeichen(s, i);
  return n;
}

// The caller must pass a valid code point; surrogates and values above 0x10FFFF are not checked.
// 0x20AC becomes E2 82 AC.
void Utf8Anhaengen(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

static bool istLeerzeichen(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Returns a view into the argument, so nothing is copied and the argument's text must outlive the
// result. A malformed byte counts as content and stops the trimming on its side.
std::string_view TrimSpace(std::string_view s) {
  std::size_t a = 0;
  while (a < s.size()) {
    std::size_t w;
    char32_t c;
    if (!gueltigAn(s, a, w, c) || !istLeerzeichen(c)) break;
    a = w;
  }
  std::size_t e = s.size();
  while (e > a) {
    // Step back to the start of the previous character.
    std::size_t st = e - 1;
    while (st > a && (static_cast<unsigned char>(s[st]) & 0xC0) == 0x80 && e - st < 4) --st;
    std::size_t w;
    char32_t c;
    // The decoded character must end exactly at e. In "a", blank, 0x80 the step back lands on the
    // blank, which ends one byte too early, so the stray byte and the blank before it both stay.
    if (!gueltigAn(s, st, w, c) || w != e || !istLeerzeichen(c)) break;
    e = st;
  }
  return s.substr(a, e - a);
}

// Characters shown as they are inside a quoted text: everything visible. Controls, line and
// paragraph separators, format characters, private use and non-characters are escaped.
static bool sichtbar(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0)) return false;
  if (c == 0xAD) return false;
  if ((c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F))
    return false;
  if (c == 0x3000 || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) return false;
  // Matches the last two code points of every plane, for example 0xFFFE and 0x1FFFF.
  if ((c & 0xFFFE) == 0xFFFE) return false;
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;
  return true;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (std::size_t i = 0; i < s.size();) {
    std::size_t w;
    char32_t c;
    if (!gueltigAn(s, i, w, c)) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    i = w;
    switch (c) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (c == ' ' || sichtbar(c)) {
      Utf8Anhaengen(out, c);
    } else if (c < 0x80) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      out += buf;
    } else if (c < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
      out += buf;
    }
  }
  out += '"';
  return out;
}

// Changes ASCII letters only; bytes of multi-byte characters fall outside the range, so UTF-8 text
// stays intact and its length is unchanged.
std::string Klein(std::string_view s) {
  std::string r(s);
  for (auto& ch : r)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return r;
}

std::string Gross(std::string_view s) {
  std::string r(s);
  for (auto& ch : r)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return r;
}

namespace {

// Go's way of writing a fraction: digits without trailing zeros, none when zero.
std::string bruch(std::int64_t wert, std::int64_t einheit) {
  std::string s = std::to_string(wert / einheit);
  std::int64_t rest = wert % einheit;
  if (rest == 0) return s;
  std::string ziffern;
  // Needs a power of ten as unit, with one digit per step. For 1500 and 1000 the rest 500 gives
  // "500", which is trimmed to "5" and returned as "1.5".
  for (std::int64_t e = einheit / 10; e > 0; e /= 10) {
    ziffern += static_cast<char>('0' + rest / e);
    rest %= e;
  }
  while (!ziffern.empty() && ziffern.back() == '0') ziffern.pop_back();
  return s + "." + ziffern;
}

}  // namespace

std::string DauerText(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  std::string vorzeichen = n < 0 ? "-" : "";
  // |INT64_MIN| does not fit: its text is fixed.
  if (n == INT64_MIN) return "-2562047h47m16.854775808s";
  if (n < 0) n = -n;
  if (n < 1'000) return vorzeichen + std::to_string(n) + "ns";
  if (n < 1'000'000) return vorzeichen + bruch(n, 1'000) + "µs";
  if (n < 1'000'000'000) return vorzeichen + bruch(n, 1'000'000) + "ms";
  const std::int64_t sek = 1'000'000'000;
  const std::int64_t stunden = n / (3600 * sek);
  const std::int64_t minuten = n / (60 * sek) % 60;
  std::string aus = vorzeichen;
  if (stunden > 0) aus += std::to_string(stunden) + "h";
  // Minutes are written even when zero once there are hours: one hour gives "1h0m0s", and 90.5
  // seconds give "1m30.5s".
  if (stunden > 0 || minuten > 0) aus += std::to_string(minuten) + "m";
  return aus + bruch(n % (60 * sek), sek) + "s";
}

void Wischen(std::string& geheimnis) {
  // Writing through a volatile pointer keeps the compiler from dropping the zeroing as dead
  // stores. It must come before clear(), which sets the size to 0.
  volatile char* p = geheimnis.data();
  for (std::size_t i = 0; i < geheimnis.size(); ++i) p[i] = 0;
  geheimnis.clear();
}

std::optional<unsigned> PortZahl(std::string_view ziffern) {
  if (ziffern.empty()) return std::nullopt;
  unsigned wert = 0;
  for (char c : ziffern) {
    if (c < '0' || c > '9') return std::nullopt;
    wert = wert * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps the value at 655359 or less, so long input cannot overflow.
    // Leading zeros are accepted: "0080" gives 80.
    if (wert > 65535) return std::nullopt;
  }
  if (wert < 1) return std::nullopt;
  return wert;
}

}  // namespace vtro::basis
