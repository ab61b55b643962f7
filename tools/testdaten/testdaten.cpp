/*
 * Fills the numbers of a requested data set into an SQL template, and reads or resets this
 * process's memory figures through Linux's /proc for the benchmarks.
 */
#include "testdaten/testdaten.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <fmt/format.h>

#include <fstream>
#include <stdexcept>

namespace vtro::testdaten {

std::string_view TestdatenVorlage();

std::string TestdatenSql(const Umfang& u) {
  if (u.Partner < 2 || u.Ladungstraeger < 1 || u.Buchungen < 0 || u.SpanneTage < 1)
    throw std::invalid_argument("Umfang der Testdaten außerhalb der Grenzen");
  // Rounds up, so 1001 bookings get 501 heads.
  const int64_t koepfe = (u.Buchungen + 1) / 2;
  std::string sql(TestdatenVorlage());
  auto setze = [&sql](std::string_view platz, int64_t wert) {
    const std::string w = fmt::format("{}", wert);
    // Replaces every occurrence and resumes behind the inserted number.
    for (auto pos = sql.find(platz); pos != std::string::npos; pos = sql.find(platz, pos + w.size()))
      sql.replace(pos, platz.size(), w);
  };
  setze("{partner}", u.Partner);
  setze("{lt}", u.Ladungstraeger);
  setze("{buchungen}", u.Buchungen);
  setze("{koepfe}", koepfe);
  setze("{start}", u.Start);
  setze("{spanne}", u.SpanneTage * 86400);
  setze("{saat}", u.Saat);
  setze("{eigene_gruppe}", u.EigeneGruppe ? 1 : 0);
  return sql;
}

Speicherstand SpeicherJetzt() {
  std::ifstream f("/proc/self/status");
  std::string zeile;
  Speicherstand st;
  while (std::getline(f, zeile)) {
    // The kernel reports kB; stol skips the padding and stops before the unit. Without a matching
    // line the value stays 0.
    if (zeile.rfind("VmRSS:", 0) == 0) st.jetzt = std::stol(zeile.substr(6)) * 1024;
    if (zeile.rfind("VmHWM:", 0) == 0) st.spitze = std::stol(zeile.substr(6)) * 1024;
  }
  return st;
}

long SpitzeZuruecksetzen() {
#if defined(__GLIBC__)
  malloc_trim(0);  // glibc only: gives freed heap back, so the next peak is measured afresh
#endif
  // The temporary stream closes at the end of this statement, so the reset is written before the
  // level is read.
  std::ofstream("/proc/self/clear_refs") << "5";
  return SpeicherJetzt().jetzt;
}

}  // namespace vtro::testdaten
