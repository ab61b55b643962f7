// Reason texts for failed acknowledgements.
//
// A reason travels to the cloud in the acknowledgement's `fehler`. It must never carry a value
// of the customer's data that the connector could not read, so it is built only from three
// fixed shapes: Regel (a format of our own with inserted values), NichtLesbar (a field name and
// the form that was expected) and Datenbank (the identifiers of a database error). Inserted
// values are only of the two kinds kennung (a text taken from the command, quoted and cut) and
// zahl (an integer); no other text can be slipped into a reason.
//
// Every reason is cleaned (line feed, carriage return and tab become a blank; other control
// characters below U+0020 and U+007F are removed; invalid UTF-8 bytes become U+FFFD, so the
// text is always valid for JSON) and limited to 300 characters. Lengths count Unicode code
// points; a cut never falls inside a UTF-8 sequence.
//
// Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vtro::ackgrund {

// The text sent when a reason is empty.
inline constexpr std::string_view kOhneAngabe =
    "dauerhaft unverarbeitbar, ohne nähere Angabe (Programmfehler im Connector — siehe dessen Protokoll)";

// Longest reason in characters; longer ones keep kGrundBehalten characters and " [...]".
inline constexpr std::size_t kGrundMax = 300;
inline constexpr std::size_t kGrundBehalten = 294;
// Longest inserted identifier in characters; longer ones keep kKennungBehalten and " [...]".
inline constexpr std::size_t kKennungMax = 60;
inline constexpr std::size_t kKennungBehalten = 54;

class Wert;
class Grund;

Grund Regel(std::string_view format, std::initializer_list<Wert> werte);
Grund NichtLesbar(std::string_view feld, std::string_view erwartet);
Grund Datenbank(std::string_view sqlstate, std::string_view constraint, std::string_view spalte,
                std::string_view tabelle);
Wert kennung(std::string_view text);
Wert zahl(int64_t n);

// A value inserted into a reason. Made only by kennung and zahl.
class Wert {
 public:
  const std::string& Text() const { return text_; }
  // True for a text taken from the command (kennung).
  bool AusKommando() const { return ausKommando_; }

 private:
  Wert(std::string text, bool ausKommando) : text_(std::move(text)), ausKommando_(ausKommando) {}
  friend Wert kennung(std::string_view text);
  friend Wert zahl(int64_t n);
  std::string text_;
  bool ausKommando_ = false;
};

// A reason text. Made only by Regel, NichtLesbar and Datenbank; a default Grund is empty.
class Grund {
 public:
  Grund() = default;
  const std::string& Text() const { return text_; }
  bool Leer() const { return text_.empty(); }
  // The text for the acknowledgement: Text(), or kOhneAngabe when empty.
  std::string Zeiger() const { return text_.empty() ? std::string(kOhneAngabe) : text_; }
  // The reason as the connector's own log shows it: Zeiger() with every value taken from the
  // command written as "…". Such a value may be a partner's name or address; the cloud holds
  // those anyway, but the customer's log is passed on in support cases.
  std::string Protokolltext() const { return text_.empty() ? std::string(kOhneAngabe) : protokoll_; }

 private:
  explicit Grund(std::string text) : text_(text), protokoll_(std::move(text)) {}
  Grund(std::string text, std::string protokoll) : text_(std::move(text)), protokoll_(std::move(protokoll)) {}
  friend Grund Regel(std::string_view format, std::initializer_list<Wert> werte);
  friend Grund NichtLesbar(std::string_view feld, std::string_view erwartet);
  friend Grund Datenbank(std::string_view sqlstate, std::string_view constraint, std::string_view spalte,
                         std::string_view tabelle);
  std::string text_;
  std::string protokoll_;
};

// An identifier taken from a command: cleaned; more than kKennungMax characters are cut to
// kKennungBehalten and " [...]"; then written in double quotes with backslash escapes for the
// quote, the backslash and characters that are not printable.
Wert kennung(std::string_view text);
// n in decimal, with a minus sign when negative.
Wert zahl(int64_t n);

// The format split at every "%s" (other per-cent sequences are plain text), value i inserted
// after piece i, "%s(fehlt)" where a value is missing, values left over appended as
// " [überzählig: <text>]" each; cleaned and limited.
Grund Regel(std::string_view format, std::initializer_list<Wert> werte);
// "<feld> ist nicht lesbar — erwartet wird <erwartet> (der Wert bleibt beim Kunden)", cleaned
// and limited. There is deliberately no parameter for the unreadable value.
Grund NichtLesbar(std::string_view feld, std::string_view erwartet);
// "Datenbank lehnt die Zeile dauerhaft ab (SQLSTATE <s>[, Bedingung <c>][, Spalte <s>]
// [, Tabelle <t>])", or with an empty SQLSTATE "… ab (ohne SQLSTATE — siehe das Protokoll des
// Connectors beim Kunden)"; each part cleaned, the whole limited.
Grund Datenbank(std::string_view sqlstate, std::string_view constraint, std::string_view spalte,
                std::string_view tabelle);

// The cleaning rule on its own (exposed for tests and for callers that build log texts).
std::string Reinige(std::string_view s);
// s unchanged when it has at most `max` characters, else its first `behalten` characters
// followed by " [...]".
std::string Begrenze(std::string s, std::size_t max, std::size_t behalten);

}  // namespace vtro::ackgrund
