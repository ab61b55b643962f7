// Small text helpers shared by every module.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vtro::basis {

// Double-quoted, escaped form of a text as the product's messages show it (%q): printable
// characters stay, \a \b \f \n \r \t \v \\ \" are escaped, other control and invisible
// characters become \xHH, \uHHHH or \UHHHHHHHH, invalid UTF-8 bytes \xHH.
std::string Quote(std::string_view s);

// Removes leading and trailing white space (ASCII and Unicode spaces).
std::string_view TrimSpace(std::string_view s);

// True if s is well-formed UTF-8 (no overlongs, no surrogates).
bool GueltigesUtf8(std::string_view s);

// Number of characters: every well-formed UTF-8 sequence counts one, every invalid byte one.
std::size_t Zeichenzahl(std::string_view s);

// Decodes one character at s[i]; returns the code point and advances i. An invalid byte
// yields 0xFFFD and advances by one.
char32_t NaechstesZeichen(std::string_view s, std::size_t& i);

// Appends the UTF-8 form of c.
void Utf8Anhaengen(std::string& out, char32_t c);

std::string Klein(std::string_view s);  // ASCII lower case
std::string Gross(std::string_view s);  // ASCII upper case

// A duration as the product's texts show it: "15s", "1m0s", "1.5s", "500ms", "1h0m0s", "0s".
std::string DauerText(std::chrono::nanoseconds d);

// Overwrites the bytes of a secret in place (writes the compiler cannot drop), then empties
// the string, so that its memory holds no copy when it is given back.
void Wischen(std::string& geheimnis);

// The number of a port written as decimal digits (leading zeros allowed), 1 to 65535;
// nothing for anything else (no sign, no blanks).
std::optional<unsigned> PortZahl(std::string_view ziffern);

}  // namespace vtro::basis
