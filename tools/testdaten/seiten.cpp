/*
 * Measures how fast the server delivers the snapshot's rows as COPY text, as the yardstick for
 * another reader. The connection is set up before the memory peak is reset and the clock starts,
 * so neither figure includes connecting. Parameter values are written into the SQL text first,
 * because COPY takes no parameters. A failure leaves ok false and its message in the result.
 */
#include "testdaten/seiten.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "testdaten/testdaten.h"

namespace vtro::testdaten::bench {

// Cuts longer texts to the fixed array, which lets Messung travel through a pipe as plain bytes.
void fehlerSetzen(Messung& m, const std::string& t) { std::snprintf(m.fehler, sizeof m.fehler, "%s", t.c_str()); }

namespace {

using Uhr = std::chrono::steady_clock;


// Ersetzt $1..$n durch die Werte als Zeichenkettenkonstanten ('…', ' verdoppelt). Eine Konstante
// ohne Typ wird vom Server wie ein Parameter ohne Typ aufgelöst; die Anweisungen enthalten
// kein $ in Zeichenketten.
std::string eingesetzt(std::string_view sql, const vtro::db::Parameter& p) {
  std::string aus;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] == '$' && i + 1 < sql.size() && std::isdigit(static_cast<unsigned char>(sql[i + 1]))) {
      // Reads all digits, so $12 is parameter 12 and not $1 followed by a 2.
      std::size_t j = i + 1;
      std::size_t n = 0;
      while (j < sql.size() && std::isdigit(static_cast<unsigned char>(sql[j]))) n = n * 10 + (sql[j++] - '0');
      // Placeholders count from 1; at() throws when no value belongs to the number.
      const auto& w = p.at(n - 1);
      if (!w) {
        aus += "NULL";
      } else {
        aus += '\'';
        for (char c : *w) aus += c == '\'' ? std::string("''") : std::string(1, c);
        aus += '\'';
      }
      // j is already past the last digit, and the loop's ++i steps back onto it.
      i = j - 1;
      continue;
    }
    aus += sql[i];
  }
  return aus;
}

bool befehl(PGconn* c, const std::string& sql, Messung& m) {
  PGresult* r = PQexec(c, sql.c_str());
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  if (!ok) fehlerSetzen(m, sql + ": " + PQresultErrorMessage(r));
  PQclear(r);
  return ok;
}

}  // namespace

Messung seiteCopy(const std::string& dsn, const vtro::db::SnapshotAnweisungen& a) {
  Messung m;
  PGconn* c = PQconnectdb(dsn.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    fehlerSetzen(m, PQerrorMessage(c));
    PQfinish(c);
    return m;
  }
  PQsetClientEncoding(c, "UTF8");
  m.rssVor = vtro::testdaten::SpitzeZuruecksetzen();
  const auto t0 = Uhr::now();
  bool ok = true;
  // After the first failure ok short-circuits the remaining statements, so the first error message
  // is kept.
  for (const auto& v : a.Vorbereitung) ok = ok && befehl(c, std::string(v.Sql), m);
  for (std::size_t i = 0; ok && i < a.Abfragen.size(); ++i) {
    const std::string sql = "COPY (" + eingesetzt(a.Abfragen[i].Sql, a.Abfragen[i].Werte) + ") TO STDOUT";
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) != PGRES_COPY_OUT) {
      fehlerSetzen(m, sql + ": " + PQresultErrorMessage(r));
      PQclear(r);
      ok = false;
      break;
    }
    PQclear(r);
    char* puffer = nullptr;
    int n = 0;
    while ((n = PQgetCopyData(c, &puffer, 0)) > 0) {  // eine Zeile je Aufruf
      m.bytes += n;
      ++m.zeilen;
      // The bookings are recognised by position alone: reordering Abfragen so that they are no
      // longer fourth would falsify this count.
      if (i == 3) ++m.buchungen;
      PQfreemem(puffer);
    }
    // An error in mid-stream shows up only here: n is -1 at a regular end and -2 on failure, and
    // the final result carries the server's status.
    r = PQgetResult(c);
    if (n != -1 || PQresultStatus(r) != PGRES_COMMAND_OK) {
      fehlerSetzen(m, sql + ": " + PQresultErrorMessage(r));
      ok = false;
    }
    PQclear(r);
    while ((r = PQgetResult(c)) != nullptr) PQclear(r);
  }
  ok = ok && befehl(c, "ROLLBACK", m);
  m.sekunden = std::chrono::duration<double>(Uhr::now() - t0).count();
  const auto [rss, hwm] = vtro::testdaten::SpeicherJetzt();
  m.spitze = hwm, m.rssNach = rss;
  PQfinish(c);
  m.ok = ok;
  return m;
}

// Needs at least one value. Sorts its own copy; an even count averages the middle two, so 1, 2, 4,
// 9 gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}


}  // namespace vtro::testdaten::bench
