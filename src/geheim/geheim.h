// The one place that decides what a secret is and how it is masked. Every text that leaves
// the process — log lines, standard output and error, the diagnosis and setup reports, the
// status file, the window — passes Redigiert; nothing else masks secrets. (The setup mark holds
// no text of that kind — host, port, database, steps, a verifier's fingerprint — and is read
// back by the program, so it is written as it is.)
//
// Two kinds of knowledge meet here:
//  - the form of a secret: a connection string's password in URL or key=value form, the value
//    of a "password=" in free text (DSNRedigiert, WertRedigiert, ZeileRedigiert);
//  - the secrets the process has met: the database passwords of the configuration, the
//    administrator's password typed into the setup, the body of the private key. They are
//    registered once (Merken, DSNMerken, SchluesselMerken) and replaced wherever they stand,
//    in each spelling they may take (as written, percent-encoded, base64).
//
// Every masked secret reads "***"; the rest of a text stays as it was.
//
// Thread safety: all functions may be called from any thread. Registering a secret is rare and
// takes a lock; Redigiert reads a consistent copy of what is known without waiting on writers.
#pragma once

#include <cstddef>
#include <set>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

namespace vtro::geheim {

// A secret shorter than this is not replaced as a literal (it would blank out ordinary words);
// the form-based masking still covers it.
inline constexpr std::size_t kMindestlaenge = 4;
// A run of base64 characters counts as a piece of the private key from this length on.
inline constexpr std::size_t kMindestlaengeSchluessel = 16;

// Connection string with every secret replaced by "***". Empty after trimming → "". Without
// "://" it is the key=value form: fields password, passfile, sslpassword (any case) get "***"
// as value, fields are joined with single blanks (quoted values stay whole). Otherwise a URL:
// the password of the user information and the query parameters password, passfile and
// sslpassword become "***", the query is written in name order; a URL that does not parse
// becomes "***" as a whole.
std::string DSNRedigiert(std::string_view dsn);

// A setting's value safe to show: empty stays empty; VTRO_DB_DSN → DSNRedigiert; a name that
// contains PASSWOR, KENNWORT, SECRET, TOKEN or KEY (any case) → "***"; else unchanged.
std::string WertRedigiert(std::string_view name, std::string_view wert);

// Free text with every postgres:// and postgresql:// URL redacted by DSNRedigiert. The URL
// runs up to a tab, line end, blank, quote, ")", "," or "}".
std::string ZeileRedigiert(std::string_view text);

// A message that quotes pieces of a text it could not read (the client library's error for a
// connection string): every double-quoted piece that is not one of `erlaubt` becomes "***", an
// unterminated quote hides the rest; trailing line ends and blanks are dropped.
std::string ZitateRedigiert(std::string_view meldung, const std::set<std::string, std::less<>>& erlaubt);

// Every spelling of the password(s) a connection string carries: as written and as the client
// library reads it (quotes and escapes removed, URL escapes decoded). Reads strings the client
// library would refuse (unterminated quote, broken URL) the lenient way. Empty when there is
// no password.
std::vector<std::string> DSNKennwoerter(std::string_view dsn);

// The spellings under which a secret is replaced: as given, percent-encoded (upper- and
// lower-case escapes, form encoding), base64 (with and without padding). Empty for a secret
// shorter than kMindestlaenge.
std::vector<std::string> Schreibweisen(std::string_view geheimnis);

// Registers a secret for the rest of the process (see Schreibweisen).
void Merken(std::string_view geheimnis);
// Registers every password of a connection string (DSNKennwoerter).
void DSNMerken(std::string_view dsn);
// Registers the body of a PEM private key: each base64 line of kMindestlaengeSchluessel or
// more characters; a run of such characters that belongs to one of them is then masked.
void SchluesselMerken(std::string_view pem);
// Forgets every registered secret (tests only).
void AllesVergessen();

// The redaction of every text that leaves the process: every registered secret in each
// spelling, then connection URLs (ZeileRedigiert) and the value of every password= and
// sslpassword= field in free text, then every run of the registered key's base64 text.
std::string Redigiert(std::string_view text);

// A stream buffer that hands everything written through it to `ziel` redacted, a line at a
// time: text is held until its line ends, the buffer is flushed, it grows beyond 64 KiB, or
// the buffer is destroyed. A prompt without line end therefore appears when its stream is
// flushed (tie the input stream to it). Not thread-safe, like the stream it serves.
class RedigierPuffer final : public std::streambuf {
 public:
  explicit RedigierPuffer(std::streambuf* ziel) : ziel_(ziel) {}
  ~RedigierPuffer() override;
  RedigierPuffer(const RedigierPuffer&) = delete;
  RedigierPuffer& operator=(const RedigierPuffer&) = delete;

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  bool weitergeben(std::size_t bis);

  std::streambuf* ziel_;
  std::string offen_;
};

}  // namespace vtro::geheim
