// PEM blocks, file reading and hashing: the small pieces under the certificate checks.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cerrno>
#include <fmt/format.h>

#include "dateirechte/dateirechte.h"
#include "zertifikat/intern.h"

namespace vtro::zertifikat::intern {

namespace {

// Gives the 6-bit value of a base64 character, for example 'b' = 1 + 26 = 27, or -1 for anything
// else. '=' gives -1 as well; the caller deals with padding before it asks.
int base64Wert(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; white space anywhere is skipped. False on anything else.
bool base64Dekodieren(std::string_view text, std::string& aus) {
  // White space is removed first, so that a group of four may run across a line break.
  std::string zeichen;
  zeichen.reserve(text.size());
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    zeichen.push_back(c);
  }
  // Empty text passes this test and decodes to empty bytes, so a block without data still counts
  // as well-formed.
  if (zeichen.size() % 4 != 0) return false;
  aus.clear();
  aus.reserve(zeichen.size() / 4 * 3);
  for (std::size_t i = 0; i < zeichen.size(); i += 4) {
    const bool letztes = i + 4 == zeichen.size();
    int w[4];
    int fuellung = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = zeichen[i + j];
      // Padding is accepted only as the third or fourth character of the last group. Anywhere else
      // '=' falls through to base64Wert and is refused.
      if (c == '=' && letztes && j >= 2) {
        w[j] = 0;
        ++fuellung;
        continue;
      }
      if (fuellung > 0) return false;  // data after padding
      w[j] = base64Wert(c);
      if (w[j] < 0) return false;
    }
    // Four 6-bit values make 24 bits, and each padding character drops one byte. "TWE=" gives 19,
    // 22, 4, 0, hence the bytes 0x4d 0x61 ("Ma") and no third one.
    const unsigned gruppe = (unsigned(w[0]) << 18) | (unsigned(w[1]) << 12) | (unsigned(w[2]) << 6) | unsigned(w[3]);
    aus.push_back(static_cast<char>((gruppe >> 16) & 0xff));
    if (fuellung < 2) aus.push_back(static_cast<char>((gruppe >> 8) & 0xff));
    if (fuellung < 1) aus.push_back(static_cast<char>(gruppe & 0xff));
  }
  return true;
}

// Lines are cut at '\n', so files with CRLF line ends keep a '\r' that has to go before the
// comparison.
std::string_view ohneEndLeerraum(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Position of `muster` at or after `ab` that starts a line, or npos.
std::size_t amZeilenanfang(std::string_view text, std::string_view muster, std::size_t ab) {
  for (std::size_t p = text.find(muster, ab); p != std::string_view::npos; p = text.find(muster, p + 1))
    if (p == 0 || text[p - 1] == '\n') return p;
  return std::string_view::npos;
}

}  // namespace

// Looks for a BEGIN line, then for the END line of the same type, then decodes what lies between.
// A block that fails any step is dropped and the search resumes one character after its start, so
// a sound block that begins inside a broken one is still found.
std::vector<PemBlock> PemBloecke(std::string_view text) {
  static constexpr std::string_view anfang = "-----BEGIN ";
  static constexpr std::string_view strich = "-----";
  std::vector<PemBlock> bloecke;
  std::size_t pos = 0;
  while (true) {
    const std::size_t start = amZeilenanfang(text, anfang, pos);
    if (start == std::string_view::npos) break;
    pos = start + 1;  // where the search goes on if this block turns out malformed
    const std::size_t zeilenEnde = text.find('\n', start);
    // A BEGIN line without a line break is the last line of the text, so neither an END line nor
    // another block can follow.
    if (zeilenEnde == std::string_view::npos) break;
    const std::string_view kopf = ohneEndLeerraum(text.substr(start, zeilenEnde - start));
    // The shortest header has 11 + 5 = 16 characters; this keeps the length computed below from
    // wrapping around.
    if (kopf.size() < anfang.size() + strich.size() || !kopf.ends_with(strich)) continue;
    PemBlock b;
    b.typ = std::string(kopf.substr(anfang.size(), kopf.size() - anfang.size() - strich.size()));

    const std::string endZeile = "-----END " + b.typ + "-----";
    const std::size_t rumpfAnfang = zeilenEnde + 1;
    const std::size_t ende = amZeilenanfang(text, endZeile, rumpfAnfang);
    if (ende == std::string_view::npos) continue;
    // The end line holds nothing else.
    std::size_t nachEnde = text.find('\n', ende);
    if (nachEnde == std::string_view::npos) nachEnde = text.size();
    if (ohneEndLeerraum(text.substr(ende, nachEnde - ende)).size() != endZeile.size()) continue;

    std::string_view rumpf = text.substr(rumpfAnfang, ende - rumpfAnfang);
    // Header lines ("Name: Wert") before the data, ended by an empty line.
    while (true) {
      const std::size_t nl = rumpf.find('\n');
      const std::string_view zeile = rumpf.substr(0, nl);
      // Base64 has no colon, so one marks a header line. The empty line after the headers ends the
      // loop and is left in place; the decoder skips it as white space.
      if (zeile.find(':') == std::string_view::npos) break;
      b.kopfzeilen = true;
      rumpf = nl == std::string_view::npos ? std::string_view{} : rumpf.substr(nl + 1);
    }
    if (!base64Dekodieren(rumpf, b.der)) continue;
    bloecke.push_back(std::move(b));
    // Points at the line break after the END line, so a BEGIN directly behind it still counts as
    // starting a line.
    pos = nachEnde;
  }
  return bloecke;
}

basis::Ergebnis<std::string> DateiLesen(const std::string& pfad, std::size_t grenze) {
  auto datei = plattform::Oeffnen(pfad, plattform::Lesen);
  if (!datei) return datei.error();
  // Asks the open file and not the path, so the type check and the reading concern the same file.
  auto st = datei->Abfragen();
  if (!st) return st.error();
  // A FIFO or device would block or never end; certificate material lives in plain files.
  if (st->art != plattform::Art::Datei) {
    if (st->art == plattform::Art::Ordner) return dateirechte::SystemFehler(EISDIR);
    return basis::Error("keine gewöhnliche Datei");
  }
  std::string inhalt;
  std::array<char, 16384> puffer;
  while (true) {
    auto n = datei->Lesen(puffer.data(), puffer.size());
    if (!n) return n.error();
    if (*n == 0) break;
    // Counts the bytes really read, so a file that grows meanwhile is limited too. Exactly
    // `grenze` bytes are still accepted; the default of 1 << 20 is reported as 1024 KiB.
    if (inhalt.size() + *n > grenze) return basis::Error(fmt::format("Datei größer als {} KiB", grenze / 1024));
    inhalt.append(puffer.data(), *n);
  }
  return inhalt;
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char wert[SHA256_DIGEST_LENGTH];
  unsigned int laenge = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), wert, &laenge, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char ziffern[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * laenge);
  // High half first: the byte 0xa7 becomes "a7", and 32 bytes give 64 characters.
  for (unsigned i = 0; i < laenge; ++i) {
    hex.push_back(ziffern[wert[i] >> 4]);
    hex.push_back(ziffern[wert[i] & 0x0f]);
  }
  return hex;
}

}  // namespace vtro::zertifikat::intern
