// vtro-jcs: reads one JSON document on standard input and writes its RFC 8785 canonical form
// to standard output (no trailing newline). Input that is not JSON, holds duplicate keys or a
// number beyond the float64 range ends with exit status 1 and a German error on standard error.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "canonical/canonical.h"

int main(int argc, char** argv) {
  if (argc > 1) {
    std::fputs("Aufruf: vtro-jcs < eingabe.json > kanonisch.json\n"
               "Liest ein JSON-Dokument von der Standardeingabe und schreibt seine kanonische Form (RFC 8785).\n",
               stderr);
    return std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help" ? 0 : 2;
  }
  std::string eingabe;
  char puffer[1 << 16];
  std::size_t n;
  while ((n = std::fread(puffer, 1, sizeof puffer, stdin)) > 0) eingabe.append(puffer, n);
  if (std::ferror(stdin)) {
    std::fputs("Fehler: Standardeingabe nicht lesbar\n", stderr);
    return 1;
  }
  auto r = vtro::canonical::Kanonisiere(eingabe);
  if (!r) {
    std::fprintf(stderr, "Fehler: %s\n", r.error().Text().c_str());
    return 1;
  }
  if (std::fwrite(r->data(), 1, r->size(), stdout) != r->size() || std::fflush(stdout) != 0) {
    std::fputs("Fehler: Standardausgabe nicht schreibbar\n", stderr);
    return 1;
  }
  return 0;
}
