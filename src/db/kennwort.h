// Keeping the configured database password out of texts shown to a person.
//
// The redaction of connection URLs in free text only catches a password that stands inside a
// complete URL. A password also travels alone: in a key=value connection string, in the error
// text of a connection string the client library could not read, in a log line that quotes a
// piece of it. Schwaerzer knows the configured password in each spelling it may take and
// replaces it wherever it appears.
//
// Read-only after construction; safe to share between threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vtro::db {

// Every spelling of the password(s) a connection string carries: as written in it and as
// the client library reads it (quotes and escapes removed, URL escapes decoded). Works on
// strings the client library cannot parse as well (unterminated quote, broken URL), by
// reading them the lenient way. Empty when the string names no password.
std::vector<std::string> DSNKennwoerter(std::string_view dsn);

class Schwaerzer {
 public:
  Schwaerzer() = default;
  // Knows the passwords of `dsn` (see DSNKennwoerter).
  explicit Schwaerzer(std::string_view dsn);

  // A further secret to be replaced (e.g. a password from another source). Empty is ignored.
  void Geheimnis(std::string s);

  // `text` with every connection URL redacted (config::ZeileRedigiert), every value of a
  // "password=…" (also sslpassword, quoted or not) replaced by "***", and then every known
  // secret replaced by "***", longest first.
  std::string operator()(std::string_view text) const;

 private:
  std::vector<std::string> geheim_;
};

}  // namespace vtro::db
