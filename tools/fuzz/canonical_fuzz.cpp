// Fuzz target: the canonicaliser of JSON text (canonical::Kanonisiere).
//
// The input is also read by an independent parser (nlohmann's SAX interface) into a small tree
// that is written canonically here: members sorted by their keys as UTF-16 code units, the
// minimal string escapes, numbers in the ECMAScript form (model::EsZahl, checked against
// node.js by tools/jcs). Properties beyond "no crash, no undefined behaviour":
//   - Kanonisiere accepts exactly the JSON texts without duplicate keys, with every number
//     inside the float64 range and at most 1000 levels of nesting, and then gives exactly
//     the bytes of the reference;
//   - with the range check it gives the same bytes, or refuses because a number's magnitude
//     exceeds 2^53−1;
//   - its output is its own canonical form.
// A text starting with a byte order mark is not compared (the reference parser skips it).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "befund.h"
#include "canonical/canonical.h"
#include "model/json.h"

using namespace vtro;
using fuzz::Befund;
using fuzz::Pruefe;

namespace {

struct Knoten {
  enum Art { Literal, Zahl, Text, Objekt, Array } art = Literal;
  std::string text;  // literal word, or decoded string
  double zahl = 0;
  std::vector<std::pair<std::string, std::unique_ptr<Knoten>>> glieder;  // key empty for arrays
};

class Baumbauer : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::unique_ptr<Knoten> wurzel;
  bool doppelt = false, ausserhalb = false, zuGross = false;
  int tiefe = 0, maxTiefe = 0;

  bool null() override { return blatt(Knoten::Literal, "null"); }
  bool boolean(bool b) override { return blatt(Knoten::Literal, b ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return zahl(static_cast<double>(v)); }
  bool number_unsigned(number_unsigned_t v) override { return zahl(static_cast<double>(v)); }
  bool number_float(number_float_t v, const string_t&) override { return zahl(v); }
  bool string(string_t& s) override { return blatt(Knoten::Text, s); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return auf(Knoten::Objekt); }
  bool key(string_t& k) override {
    Knoten* o = stapel_.back();
    for (const auto& g : o->glieder)
      if (g.first == k) doppelt = true;
    schluessel_ = k;
    return true;
  }
  bool end_object() override { return zu(); }
  bool start_array(std::size_t) override { return auf(Knoten::Array); }
  bool end_array() override { return zu(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool zahl(double d) {
    if (!std::isfinite(d)) ausserhalb = true;
    if (std::fabs(d) > static_cast<double>(model::kMaxExakt)) zuGross = true;
    auto k = std::make_unique<Knoten>();
    k->art = Knoten::Zahl;
    k->zahl = d;
    return haengen(std::move(k));
  }
  bool blatt(Knoten::Art a, std::string t) {
    auto k = std::make_unique<Knoten>();
    k->art = a;
    k->text = std::move(t);
    return haengen(std::move(k));
  }
  bool auf(Knoten::Art a) {
    auto k = std::make_unique<Knoten>();
    k->art = a;
    Knoten* roh = k.get();
    haengen(std::move(k));
    stapel_.push_back(roh);
    maxTiefe = std::max(maxTiefe, ++tiefe);
    return true;
  }
  bool zu() {
    stapel_.pop_back();
    --tiefe;
    return true;
  }
  bool haengen(std::unique_ptr<Knoten> k) {
    if (stapel_.empty()) {
      wurzel = std::move(k);
    } else {
      Knoten* o = stapel_.back();
      o->glieder.emplace_back(o->art == Knoten::Objekt ? schluessel_ : std::string(), std::move(k));
    }
    return true;
  }
  std::vector<Knoten*> stapel_;
  std::string schluessel_;
};

// UTF-8 (already checked by the parser) to UTF-16 code units.
std::u16string utf16(std::string_view s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const int laenge = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = laenge == 1 ? b : laenge == 2 ? (b & 0x1F) : laenge == 3 ? (b & 0x0F) : (b & 0x07);
    for (int j = 1; j < laenge; ++j) c = (c << 6) | (static_cast<unsigned char>(s[i + j]) & 0x3F);
    i += static_cast<std::size_t>(laenge);
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
  }
  return out;
}

void textSchreiben(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void schreiben(std::string& out, Knoten& k) {
  switch (k.art) {
    case Knoten::Literal: out += k.text; return;
    case Knoten::Zahl: out += model::EsZahl(k.zahl); return;
    case Knoten::Text: textSchreiben(out, k.text); return;
    case Knoten::Array:
      out += '[';
      for (std::size_t i = 0; i < k.glieder.size(); ++i) {
        if (i > 0) out += ',';
        schreiben(out, *k.glieder[i].second);
      }
      out += ']';
      return;
    case Knoten::Objekt:
      std::sort(k.glieder.begin(), k.glieder.end(),
                [](const auto& a, const auto& b) { return utf16(a.first) < utf16(b.first); });
      out += '{';
      for (std::size_t i = 0; i < k.glieder.size(); ++i) {
        if (i > 0) out += ',';
        textSchreiben(out, k.glieder[i].first);
        out += ':';
        schreiben(out, *k.glieder[i].second);
      }
      out += '}';
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t n) {
  const std::string_view text(reinterpret_cast<const char*>(daten), n);
  auto k = canonical::Kanonisiere(text);
  auto kb = canonical::Kanonisiere(text, true);

  if (k) {
    auto nochmal = canonical::Kanonisiere(*k);
    if (!nochmal) Befund("kanonische Form nicht lesbar: " + nochmal.error().Text());
    Pruefe(*nochmal == *k, "kanonische Form ist nicht ihre eigene kanonische Form");
  }
  if (kb) Pruefe(k && *kb == *k, "mit Bereichsprüfung andere Bytes");

  if (text.starts_with("\xEF\xBB\xBF")) return 0;
  Baumbauer b;
  const bool json = nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json,
                                              true, false);
  // The reference parser takes a NUL byte for the end of the input; JSON text never holds one.
  const bool gueltig = json && text.find('\0') == std::string_view::npos && !b.doppelt && !b.ausserhalb && b.maxTiefe <= model::kMaxTiefe;
  if (!gueltig) {
    Pruefe(!k, "Kanonisiere nimmt an, was kein annehmbares JSON ist: " + std::string(text));
    return 0;
  }
  if (!k) Befund("Kanonisiere lehnt gültiges JSON ab: " + k.error().Text());
  std::string erwartet;
  schreiben(erwartet, *b.wurzel);
  Pruefe(*k == erwartet, "kanonische Form weicht ab:\n" + *k + "\nerwartet:\n" + erwartet);
  Pruefe(kb.has_value() == !b.zuGross, "Bereichsprüfung urteilt falsch");
  return 0;
}
