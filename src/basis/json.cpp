/*
 * Writes indented JSON into one growing string. Keys and values both pass through vorWert, which
 * places commas, line breaks and blanks from a stack holding one member count per open level. An
 * opening bracket pushes a count and schliessen pops it, so every end needs a matching start.
 */
#include "basis/json.h"

#include "basis/text.h"

namespace vtro::basis {

void JsonTextAnhaengen(std::string& aus, std::string_view s, bool spitzeKlammern) {
  static constexpr char hex[] = "0123456789abcdef";
  aus += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Where char is signed, bytes from 0x80 up would be negative and be taken for ASCII without
    // this cast.
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': aus += "\\\""; break;
        case '\\': aus += "\\\\"; break;
        case '\n': aus += "\\n"; break;
        case '\r': aus += "\\r"; break;
        case '\t': aus += "\\t"; break;
        case '<': aus += spitzeKlammern ? "\\u003c" : "<"; break;
        case '>': aus += spitzeKlammern ? "\\u003e" : ">"; break;
        case '&': aus += spitzeKlammern ? "\\u0026" : "&"; break;
        default:
          if (b < 0x20) {
            aus += "\\u00";
            aus += hex[b >> 4];
            aus += hex[b & 0xF];
          } else {
            aus += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    const std::size_t start = i;
    const char32_t c = NaechstesZeichen(s, i);
    // Only an invalid byte yields U+FFFD after a single step; a real U+FFFD takes three bytes and
    // is copied unchanged.
    if (c == 0xFFFD && i - start == 1) {
      aus += "\\ufffd";
    } else if (c == 0x2028) {
      aus += "\\u2028";
    } else if (c == 0x2029) {
      aus += "\\u2029";
    } else {
      aus.append(s.substr(start, i - start));
    }
  }
  aus += '"';
}

void JsonDokument::vorWert() {
  // The key has already written the comma and indentation and been counted, so its value follows
  // on the same line.
  if (nachSchluessel_) {
    nachSchluessel_ = false;
    return;
  }
  if (anzahl_.empty()) return;
  if (anzahl_.back()++ > 0) aus_ += ',';
  aus_ += '\n';
  aus_.append(2 * anzahl_.size(), ' ');
}

void JsonDokument::schliessen(char zeichen) {
  // An empty level closes directly as "{}" or "[]". Otherwise the count is popped first, so the
  // bracket lines up with the level outside it.
  const int n = anzahl_.back();
  anzahl_.pop_back();
  if (n > 0) {
    aus_ += '\n';
    aus_.append(2 * anzahl_.size(), ' ');
  }
  aus_ += zeichen;
}

void JsonDokument::ObjektAnfang() {
  vorWert();
  aus_ += '{';
  anzahl_.push_back(0);
}

void JsonDokument::ObjektEnde() { schliessen('}'); }

void JsonDokument::ListeAnfang() {
  vorWert();
  aus_ += '[';
  anzahl_.push_back(0);
}

void JsonDokument::ListeEnde() { schliessen(']'); }

void JsonDokument::Schluessel(std::string_view name) {
  vorWert();
  JsonTextAnhaengen(aus_, name);
  aus_ += ": ";
  nachSchluessel_ = true;
}

void JsonDokument::Text(std::string_view s) {
  vorWert();
  JsonTextAnhaengen(aus_, s);
}

void JsonDokument::Zahl(std::int64_t z) {
  vorWert();
  aus_ += std::to_string(z);
}

void JsonDokument::Wahrheit(bool w) {
  vorWert();
  aus_ += w ? "true" : "false";
}

void JsonDokument::Null() {
  vorWert();
  aus_ += "null";
}

}  // namespace vtro::basis
