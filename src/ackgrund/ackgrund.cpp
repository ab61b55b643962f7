/*
 * Assembles reason texts piece by piece and sends each finished text through fertig, which cleans
 * before it cuts, so removed characters do not use up the limit. A command text passes kennung
 * first and is then cleaned and counted again as part of the whole. Regel carries a second text
 * for the log beside the first, and the two are limited separately, so they can be cut at
 * different places.
 */
#include "ackgrund/ackgrund.h"

#include <string>

#include "basis/text.h"

namespace vtro::ackgrund {

namespace {

constexpr std::string_view kAuslassung = " [...]";

// Cleaned and limited to the reason's length: the last step of every Grund.
std::string fertig(std::string_view roh) { return Begrenze(Reinige(roh), kGrundMax, kGrundBehalten); }

}  // namespace

std::string Reinige(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // ASCII fast path: the control characters are all here.
      ++i;
      if (b == '\n' || b == '\r' || b == '\t')
        out += ' ';
      else if (b >= 0x20 && b != 0x7F)
        out += static_cast<char>(b);
      continue;
    }
    // Decoding turns every invalid byte into U+FFFD, so the result is always valid UTF-8.
    basis::Utf8Anhaengen(out, basis::NaechstesZeichen(s, i));
  }
  return out;
}

std::string Begrenze(std::string s, std::size_t max, std::size_t behalten) {
  std::size_t zeichen = 0, schnitt = s.size();
  for (std::size_t i = 0; i < s.size();) {
    // Remembers the byte offset at which character number behalten starts, before decoding moves
    // i. For 61 times "ä" with max 60 and behalten 54 this is byte 108, used once the 61st
    // character is counted. behalten must not exceed max, or the offset may never be recorded.
    if (zeichen == behalten) schnitt = i;
    basis::NaechstesZeichen(s, i);
    if (++zeichen > max) {
      s.resize(schnitt);
      s += kAuslassung;
      return s;
    }
  }
  return s;
}

Wert kennung(std::string_view text) {
  // Cutting comes before quoting so that the closing quote survives; escapes can therefore make
  // the text longer than kKennungMax.
  return Wert(basis::Quote(Begrenze(Reinige(text), kKennungMax, kKennungBehalten)), true);
}

Wert zahl(int64_t n) { return Wert(std::to_string(n), false); }

Grund Regel(std::string_view format, std::initializer_list<Wert> werte) {
  // The same text twice: for the acknowledgement, and for the log without the command's values.
  std::string roh, protokoll;
  roh.reserve(format.size() + 64);
  auto anhaengen = [&](std::string_view teil) {
    roh += teil;
    protokoll += teil;
  };
  auto wertAnhaengen = [&](const Wert& w) {
    roh += w.Text();
    protokoll += w.AusKommando() ? std::string_view("\"…\"") : std::string_view(w.Text());
  };
  auto wert = werte.begin();
  for (;;) {
    // Only the rest of the format is searched, so a "%s" inside an inserted value is never taken
    // as a placeholder.
    const std::size_t p = format.find("%s");
    if (p == std::string_view::npos) {
      anhaengen(format);
      break;
    }
    anhaengen(format.substr(0, p));
    format.remove_prefix(p + 2);
    if (wert != werte.end())
      wertAnhaengen(*wert++);
    else
      anhaengen("%s(fehlt)");
  }
  for (; wert != werte.end(); ++wert) {
    anhaengen(" [überzählig: ");
    wertAnhaengen(*wert);
    anhaengen("]");
  }
  return Grund(fertig(roh), fertig(protokoll));
}

Grund NichtLesbar(std::string_view feld, std::string_view erwartet) {
  std::string roh(feld);
  roh += " ist nicht lesbar — erwartet wird ";
  roh += erwartet;
  roh += " (der Wert bleibt beim Kunden)";
  return Grund(fertig(roh));
}

Grund Datenbank(std::string_view sqlstate, std::string_view constraint, std::string_view spalte,
                std::string_view tabelle) {
  std::string roh = "Datenbank lehnt die Zeile dauerhaft ab";
  if (sqlstate.empty()) {
    roh += " (ohne SQLSTATE — siehe das Protokoll des Connectors beim Kunden)";
    return Grund(fertig(roh));
  }
  roh += " (SQLSTATE ";
  roh += Reinige(sqlstate);
  const auto teil = [&roh](std::string_view label, std::string_view wert) {
    if (wert.empty()) return;
    roh += ", ";
    roh += label;
    roh += ' ';
    roh += Reinige(wert);
  };
  teil("Bedingung", constraint);
  teil("Spalte", spalte);
  teil("Tabelle", tabelle);
  roh += ')';
  return Grund(fertig(roh));
}

}  // namespace vtro::ackgrund
