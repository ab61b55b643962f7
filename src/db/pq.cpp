/*
 * Talks to PostgreSQL through libpq without blocking in it while connecting or waiting for
 * results. Verbindungsangaben::Lesen separates the pool settings from the connection string and
 * lets libpq parse the rest; Aufbauen connects with those values. A statement then goes through
 * sende or Skript to warteAufErgebnis, which flushes, waits and reads until libpq has no more
 * results. Waiting happens in warte, which the context can wake through wecker_. Once verbraucht_
 * is set, the connection takes no further statement. Resultat turns the text values of a result
 * into checked C++ values.
 */
#include "db/pq.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <set>

#include "basis/text.h"
#include "geheim/geheim.h"

namespace vtro::db {

using basis::Ergebnis;
using basis::Error;

// ---------------------------------------------------------------------------------------
// Resultat

std::string Resultat::SpaltenName(int spalte) const {
  // PQfname gives null for a column number outside the result; the error texts built with this
  // name still need something to show.
  const char* n = PQfname(r_.get(), spalte);
  return n ? n : "?";
}

int64_t Resultat::Betroffen() const {
  if (!r_) return 0;
  const char* t = PQcmdTuples(r_.get());
  int64_t n = 0;
  // PQcmdTuples returns an empty string for commands that have no row count, and the result then
  // stays 0.
  if (t && *t) std::from_chars(t, t + std::strlen(t), n);
  return n;
}

namespace {

Error nullFehler(const Resultat& r, int spalte, std::string_view erwartet) {
  return Error(fmt::format("Spalte {}: NULL, erwartet war {}", r.SpaltenName(spalte), erwartet));
}

Error wertFehler(const Resultat& r, int spalte, std::string_view wert, std::string_view erwartet) {
  return Error(fmt::format("Spalte {}: {} ist nicht lesbar als {}", r.SpaltenName(spalte),
                           basis::Quote(wert), erwartet));
}

}  // namespace

Ergebnis<std::optional<int64_t>> Resultat::OptInt64(int zeile, int spalte) const {
  if (IstNull(zeile, spalte)) return std::optional<int64_t>();
  const std::string_view w = Roh(zeile, spalte);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  // The whole value must be consumed: "12a" stops at the "a" and is an error, and so is a number
  // beyond 64 bits, which sets ec.
  if (ec != std::errc() || p != w.data() + w.size() || w.empty())
    return wertFehler(*this, spalte, w, "64-Bit-Ganzzahl");
  return std::optional<int64_t>(v);
}

Ergebnis<int64_t> Resultat::Int64(int zeile, int spalte) const {
  auto v = OptInt64(zeile, spalte);
  if (!v) return v.error();
  // Here NULL is an error, whereas OptInt64 passes it on as an empty optional; the outer test is
  // for the error, this one for NULL.
  if (!*v) return nullFehler(*this, spalte, "eine Ganzzahl");
  return **v;
}

Ergebnis<std::optional<double>> Resultat::OptDouble(int zeile, int spalte) const {
  if (IstNull(zeile, spalte)) return std::optional<double>();
  const std::string_view w = Roh(zeile, spalte);
  double v = 0;
  // from_chars ignores the locale, so the "." PostgreSQL writes is read correctly whatever
  // language the process runs in.
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (ec != std::errc() || p != w.data() + w.size() || w.empty())
    return wertFehler(*this, spalte, w, "Zahl");
  return std::optional<double>(v);
}

Ergebnis<double> Resultat::Double(int zeile, int spalte) const {
  auto v = OptDouble(zeile, spalte);
  if (!v) return v.error();
  if (!*v) return nullFehler(*this, spalte, "eine Zahl");
  return **v;
}

Ergebnis<std::optional<std::string>> Resultat::OptText(int zeile, int spalte) const {
  if (IstNull(zeile, spalte)) return std::optional<std::string>();
  return std::optional<std::string>(std::string(Roh(zeile, spalte)));
}

Ergebnis<std::string> Resultat::Text(int zeile, int spalte) const {
  if (IstNull(zeile, spalte)) return nullFehler(*this, spalte, "ein Text");
  return std::string(Roh(zeile, spalte));
}

Ergebnis<bool> Resultat::Bool(int zeile, int spalte) const {
  if (IstNull(zeile, spalte)) return nullFehler(*this, spalte, "ein Wahrheitswert");
  const std::string_view w = Roh(zeile, spalte);
  // PostgreSQL writes a boolean as "t" or "f" in text format; a text column holding "true" is
  // therefore rejected.
  if (w == "t") return true;
  if (w == "f") return false;
  return wertFehler(*this, spalte, w, "Wahrheitswert");
}

// ---------------------------------------------------------------------------------------
// Verbindungsangaben

namespace {

bool istLeer(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Die Namen der Verbindungsangaben: libpq zitiert beim Lesefehler Teile des
// Verbindungstexts, und nur diese Namen dürfen davon stehen bleiben.
const std::set<std::string, std::less<>>& angabenNamen() {
  // Built on the first call and shared afterwards; the initialisation of a function-local static
  // is thread-safe. If PQconndefaults returns null for lack of memory, the set stays empty and no
  // name is exempt.
  static const std::set<std::string, std::less<>> namen = [] {
    std::set<std::string, std::less<>> s;
    PQconninfoOption* o = PQconndefaults();
    for (PQconninfoOption* p = o; p && p->keyword; ++p) s.insert(p->keyword);
    PQconninfoFree(o);
    return s;
  }();
  return namen;
}

// Prozent-Dekodierung eines URI-Werts; ungültige Folgen bleiben stehen (libpq meldet sie).
std::string prozentDekodiert(std::string_view s) {
  std::string aus;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int v = 0;
      auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      // Both digits must have been read: in "%4g" from_chars stops after the "4", so the "%" is
      // copied unchanged.
      if (ec == std::errc() && p == s.data() + i + 3) {
        aus += static_cast<char>(v);
        i += 2;
        continue;
      }
    }
    aus += s[i];
  }
  return aus;
}

struct Pooleintrag {
  std::string name;
  std::string wert;
};

// Nimmt pool_*-Angaben aus einer URI. Gibt den Rest zurück.
std::string poolAusUri(std::string_view uri, std::vector<Pooleintrag>& pool) {
  const std::size_t frage = uri.find('?');
  if (frage == std::string_view::npos) return std::string(uri);
  std::string rest(uri.substr(0, frage));
  std::string_view abfrage = uri.substr(frage + 1);
  std::string behalten;
  while (!abfrage.empty()) {
    const std::size_t amp = abfrage.find('&');
    const std::string_view teil = abfrage.substr(0, amp);
    abfrage = amp == std::string_view::npos ? std::string_view() : abfrage.substr(amp + 1);
    const std::size_t gleich = teil.find('=');
    // The name is decoded for the comparison, but a part that is kept goes back undecoded, since
    // libpq does its own decoding and would otherwise decode twice.
    const std::string name = prozentDekodiert(teil.substr(0, gleich));
    if (name.rfind("pool_", 0) == 0) {
      pool.push_back({name, gleich == std::string_view::npos ? "" : prozentDekodiert(teil.substr(gleich + 1))});
      continue;
    }
    if (!behalten.empty()) behalten += '&';
    behalten += teil;
  }
  if (!behalten.empty()) rest += "?" + behalten;
  return rest;
}

// Nimmt pool_*-Angaben aus der Schlüssel=Wert-Form (Regeln wie libpq). Kann der Text nicht
// zerlegt werden, bleibt er unverändert, damit libpq den Fehler meldet.
std::string poolAusSchluesselWert(std::string_view s, std::vector<Pooleintrag>& pool) {
  std::string rest;
  // Collected apart from pool, so that an early return with the unchanged text leaves no half-read
  // settings behind.
  std::vector<Pooleintrag> gefunden;
  std::size_t i = 0;
  while (true) {
    while (i < s.size() && istLeer(s[i])) ++i;
    if (i >= s.size()) break;
    const std::size_t anfang = i;
    while (i < s.size() && s[i] != '=' && !istLeer(s[i])) ++i;
    const std::string name(s.substr(anfang, i - anfang));
    while (i < s.size() && istLeer(s[i])) ++i;
    if (i >= s.size() || s[i] != '=') return std::string(s);
    ++i;
    while (i < s.size() && istLeer(s[i])) ++i;
    std::string wert;
    if (i < s.size() && s[i] == '\'') {
      ++i;
      bool zu = false;
      while (i < s.size()) {
        if (s[i] == '\\' && i + 1 < s.size()) {
          wert += s[i + 1];
          i += 2;
        } else if (s[i] == '\'') {
          ++i;
          zu = true;
          break;
        } else {
          wert += s[i++];
        }
      }
      if (!zu) return std::string(s);
    } else {
      while (i < s.size() && !istLeer(s[i])) {
        if (s[i] == '\\' && i + 1 < s.size()) {
          wert += s[i + 1];
          i += 2;
        } else {
          wert += s[i++];
        }
      }
    }
    if (name.rfind("pool_", 0) == 0) {
      gefunden.push_back({name, wert});
    } else {
      if (!rest.empty()) rest += ' ';
      // Copies the entry as written, quotes and escapes included, for libpq to read: "host=db
      // pool_max_conns=3 dbname=k" becomes "host=db dbname=k".
      rest += s.substr(anfang, i - anfang);
    }
  }
  pool.insert(pool.end(), gefunden.begin(), gefunden.end());
  return rest;
}

Ergebnis<int64_t> poolZahl(const Pooleintrag& e, int64_t mindestens) {
  int64_t v = 0;
  // Blanks around the number are accepted, but an empty value is not. There is no upper limit
  // here; the constructor of Pool clamps its own limits.
  const std::string_view w = basis::TrimSpace(e.wert);
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (ec != std::errc() || p != w.data() + w.size() || w.empty())
    return Error(fmt::format("{} ist keine ganze Zahl: {}", e.name, basis::Quote(e.wert)));
  if (v < mindestens) return Error(fmt::format("{} muss mindestens {} sein", e.name, mindestens));
  return v;
}

}  // namespace

Ergebnis<Verbindungsangaben> Verbindungsangaben::Lesen(std::string_view dsn) {
  const std::string_view getrimmt = basis::TrimSpace(dsn);
  const bool uri = getrimmt.rfind("postgresql://", 0) == 0 || getrimmt.rfind("postgres://", 0) == 0;
  std::vector<Pooleintrag> pool;
  // The pool_* entries have to go first, because libpq rejects a connection string with a
  // parameter it does not know.
  const std::string rest = uri ? poolAusUri(getrimmt, pool) : poolAusSchluesselWert(dsn, pool);

  Verbindungsangaben a;
  // Entries are applied in the order they were written, so the last of several equal names wins. A
  // bad number ends the reading before libpq sees the string.
  for (const auto& e : pool) {
    if (e.name == "pool_max_conns") {
      auto v = poolZahl(e, 1);
      if (!v) return v.error();
      a.PoolMax = *v;
    } else if (e.name == "pool_min_conns") {
      auto v = poolZahl(e, 0);
      if (!v) return v.error();
      a.PoolMin = *v;
    }
    // Übrige pool_*-Angaben (Lebensdauer, Leerlauf, Prüfabstand) legt der Pool selbst fest.
  }

  char* fehler = nullptr;
  PQconninfoOption* opts = PQconninfoParse(rest.c_str(), &fehler);
  if (opts == nullptr) {
    // The message may quote pieces of the connection string, including the password, so it passes
    // through the redaction before it becomes an error. It is copied before PQfreemem releases it.
    std::string text = fehler ? geheim::ZitateRedigiert(fehler, angabenNamen()) : "Verbindungstext nicht lesbar (kein Speicher)";
    if (fehler) PQfreemem(fehler);
    return Error(std::move(text));
  }
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    // PQconninfoParse lists every parameter it knows and leaves val null for those not given. A
    // client_encoding from the string is dropped in favour of the fixed one added below.
    if (o->val == nullptr || std::strcmp(o->keyword, "client_encoding") == 0) continue;
    // The password exactly as the client library read it: no text may show it.
    if (std::strcmp(o->keyword, "password") == 0 || std::strcmp(o->keyword, "sslpassword") == 0)
      geheim::Merken(o->val);
    a.Angaben.emplace_back(o->keyword, o->val);
  }
  PQconninfoFree(opts);
  // Fixes the encoding of all text exchanged on the connection, whatever the string or the
  // environment asks for.
  a.Angaben.emplace_back("client_encoding", "UTF8");
  return a;
}

// ---------------------------------------------------------------------------------------
// Verbindung

std::string VerbindungsFehlerText(const PGconn* c) {
  // A null connection means libpq could not even allocate the object, so there is no message to
  // fetch from it.
  std::string t = c ? PQerrorMessage(c) : "kein Speicher für die Verbindung";
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  return t;
}

namespace {

Error serverFehler(const PGresult* r) {
  auto feld = [r](int code) -> std::string {
    const char* v = PQresultErrorField(r, code);
    return v ? v : "";
  };
  // The initialisers are positional and must follow the field order of PgFehler. Fields the server
  // did not send become empty strings.
  PgFehler f{feld(PG_DIAG_SQLSTATE), feld(PG_DIAG_CONSTRAINT_NAME), feld(PG_DIAG_COLUMN_NAME),
             feld(PG_DIAG_TABLE_NAME), feld(PG_DIAG_MESSAGE_PRIMARY)};
  if (f.SQLState.empty()) {
    // Kein Fehler des Servers, sondern einer der Verbindung (etwa abgerissen).
    std::string t = PQresultErrorMessage(r);
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    return Error(t.empty() ? "Verbindung zur Datenbank unterbrochen" : t);
  }
  std::string schwere = feld(PG_DIAG_SEVERITY);
  if (schwere.empty()) schwere = "ERROR";
  // Has to be built before f is moved into the error below. The result reads like "ERROR: relation
  // does not exist (SQLSTATE 42P01)".
  std::string text = fmt::format("{}: {} (SQLSTATE {})", schwere, f.Nachricht, f.SQLState);
  return Error::Mit(std::move(f), std::move(text));
}

}  // namespace

Verbindung::Verbindung(PGconn* c) : c_(c) {}

Verbindung::~Verbindung() {
  if (c_) PQfinish(c_);
}

// Gives true when the socket is ready, false when the context has ended, and an error when waiting
// itself fails. On false the callers return the cause held by the context. The socket is asked for
// anew in each round, as libpq may change it while connecting.
Ergebnis<bool> Verbindung::warte(const basis::Kontext& ktx, bool schreiben) {
  while (true) {
    if (ktx.Beendet()) return false;
    const int sock = PQsocket(c_);
    if (sock < 0) return Error("Verbindung zur Datenbank hat kein Socket");
    int warteMs = -1;
    if (auto frist = ktx.Frist()) {
      // Rounded up, so that 0.4 ms left becomes 1 and not 0, which would make the loop spin until
      // the deadline. A deadline already past gives 0.
      const auto rest = std::chrono::ceil<std::chrono::milliseconds>(*frist - std::chrono::steady_clock::now());
      warteMs = static_cast<int>(std::clamp<int64_t>(rest.count(), 0, INT_MAX));
    }
    auto r = wecker_.Warten(sock, schreiben, warteMs);
    if (!r) return Error(fmt::format("Warten auf die Datenbank fehlgeschlagen: {}", r.error().Text()));
    // Checked before the result of the wait, so an ended context wins even if the socket became
    // ready at the same moment.
    if (ktx.Beendet()) return false;
    if (*r == plattform::Wecker::Ergebnis::Bereit) return true;
  }
}

void Verbindung::abbrechen() {
  // The rest of the running statement is not read after this, so the connection must not serve
  // another one; Pool::zurueck closes it instead of keeping it.
  verbraucht_ = true;
  if (PGcancel* pc = PQgetCancel(c_)) {
    char puffer[256];
    // PQcancel sends the request over a separate connection and waits for it to be handled, so
    // this call can block for a moment.
    PQcancel(pc, puffer, sizeof puffer);
    PQfreeCancel(pc);
  }
}

Ergebnis<std::unique_ptr<Verbindung>> Verbindung::Aufbauen(const basis::Kontext& ktx,
                                                           const Verbindungsangaben& a) {
  if (auto u = ktx.Ursache()) return *u;
  std::vector<const char*> namen, werte;
  for (const auto& [n, w] : a.Angaben) {
    namen.push_back(n.c_str());
    werte.push_back(w.c_str());
  }
  // libpq finds the end of both arrays by a null entry. The pointers refer to strings in a, which
  // outlives the call.
  namen.push_back(nullptr);
  werte.push_back(nullptr);
  PGconn* c = PQconnectStartParams(namen.data(), werte.data(), 0);
  // Takes ownership at once, so each return below closes the connection through the destructor.
  // The error text is still built before that, while c is valid.
  std::unique_ptr<Verbindung> v(new Verbindung(c));
  if (c == nullptr || PQstatus(c) == CONNECTION_BAD) return Error(VerbindungsFehlerText(c));

  // Declared after v and therefore destroyed before it, so the registration goes away while the
  // wecker_ it points to still exists.
  auto reg = ktx.BeiAbbruch([w = &v->wecker_] { w->Wecken(); });
  // libpq requires the first round to wait for writability, as if PQconnectPoll had asked for it.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return Error(VerbindungsFehlerText(c));
    auto bereit = v->warte(ktx, st == PGRES_POLLING_WRITING);
    if (!bereit) return bereit.error();
    if (!*bereit) return *ktx.Ursache();
    st = PQconnectPoll(c);
  }
  // From here on sending may leave data in libpq's buffer, which is why warteAufErgebnis starts by
  // flushing.
  if (PQsetnonblocking(c, 1) != 0) return Error(VerbindungsFehlerText(c));
  // Hinweise des Servers (NOTICE, etwa aus Skripten) gehören nicht auf die Konsole.
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  return v;
}

bool Verbindung::Intakt() const { return c_ && !verbraucht_ && PQstatus(c_) == CONNECTION_OK; }

bool Verbindung::Wiederverwendbar() const {
  // Idle excludes a running statement as well as an open or failed transaction, so the pool does
  // not hand such a state to the next borrower.
  return Intakt() && PQtransactionStatus(c_) == PQTRANS_IDLE;
}

// Reads everything the statement produces. A return before the end of the results leaves unread
// data behind, so the reading loop below marks the connection as spent on each such path, directly
// or through abbrechen.
Ergebnis<Resultat> Verbindung::warteAufErgebnis(const basis::Kontext& ktx, const Zeilenfunktion* f) {
  // f: Einzelzeilen an f weiterreichen (Zeilenweise); ohne f kommt das letzte Ergebnis zurück.
  auto reg = ktx.BeiAbbruch([this] { wecker_.Wecken(); });
  // Senden: im nicht blockierenden Modus so lange leeren, bis alles beim Server ist.
  while (true) {
    // 0 means everything is sent, 1 that data is still waiting, and a negative value that sending
    // failed.
    const int fl = PQflush(c_);
    if (fl == 0) break;
    if (fl < 0) {
      verbraucht_ = true;
      return Error(VerbindungsFehlerText(c_));
    }
    auto bereit = warte(ktx, true);
    if (!bereit) return bereit.error();
    if (!*bereit) {
      abbrechen();
      return *ktx.Ursache();
    }
    if (!PQconsumeInput(c_)) {
      verbraucht_ = true;
      return Error(VerbindungsFehlerText(c_));
    }
  }

  std::optional<Resultat> letztes;
  std::optional<Error> fehler;
  std::optional<Error> zeilenFehler;  // von f; die restlichen Zeilen werden nur noch gelesen
  while (true) {
    // PQgetResult would block while libpq is busy, and the context could not interrupt it; so the
    // waiting is done here.
    while (PQisBusy(c_)) {
      auto bereit = warte(ktx, false);
      if (!bereit) {
        verbraucht_ = true;
        return bereit.error();
      }
      if (!*bereit) {
        abbrechen();
        return *ktx.Ursache();
      }
      if (!PQconsumeInput(c_)) {
        verbraucht_ = true;
        return Error(VerbindungsFehlerText(c_));
      }
    }
    PGresult* r = PQgetResult(c_);
    // Null marks the end of the statement. libpq accepts the next one only after that, so reading
    // goes on even when an error has already arrived.
    if (r == nullptr) break;
    switch (PQresultStatus(r)) {
      case PGRES_SINGLE_TUPLE:
        if (f && !zeilenFehler) {
          // zeile takes over r and frees it, which is why only the other branch calls PQclear. The
          // callback gets one row per result, hence index 0.
          const Resultat zeile(r);
          if (auto s = (*f)(zeile, 0); !s) zeilenFehler = s.error();
        } else {
          PQclear(r);
        }
        break;
      case PGRES_FATAL_ERROR:
        // The first error is kept, as later ones may merely follow from it.
        if (!fehler) fehler = serverFehler(r);
        PQclear(r);
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        PQclear(r);
        // The connection is still in COPY mode at this point and cannot take another statement.
        verbraucht_ = true;
        return Error("COPY wird hier nicht unterstützt");
      default:
        // Replaces and frees the previous result, so a script with several statements yields the
        // last one. The empty statement from Pool::pruefen also ends here and counts as success.
        letztes.emplace(r);
        break;
    }
  }
  if (PQstatus(c_) != CONNECTION_OK) verbraucht_ = true;
  // An error from the callback takes precedence over one from the server, and both over a result.
  if (zeilenFehler) return *zeilenFehler;
  if (fehler) return *fehler;
  if (!letztes) return Resultat();
  return *letztes;
}

basis::Status Verbindung::sende(const basis::Kontext& ktx, std::string_view sql, const Parameter& p) {
  if (!Intakt()) return Error("Verbindung zur Datenbank nicht mehr nutzbar");
  if (auto u = ktx.Ursache()) return *u;
  const std::string text(sql);
  std::vector<const char*> werte;
  werte.reserve(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    // libpq überträgt Text bis zum ersten NUL; der Rest ginge stillschweigend verloren.
    if (p[i] && p[i]->find('\0') != std::string::npos)
      return Error(fmt::format("Parameter ${} enthält ein NUL-Zeichen und ist nicht übertragbar", i + 1));
    // A null pointer is sent as SQL NULL, which differs from an empty string.
    werte.push_back(p[i] ? p[i]->c_str() : nullptr);
  }
  // The null type list lets the server infer the parameter types, and the final 0 asks for text
  // results, the format the Resultat methods parse.
  if (!PQsendQueryParams(c_, text.c_str(), static_cast<int>(p.size()), nullptr, werte.data(), nullptr,
                         nullptr, 0)) {
    const bool kaputt = PQstatus(c_) != CONNECTION_OK;
    if (kaputt) verbraucht_ = true;
    return Error(VerbindungsFehlerText(c_));
  }
  return basis::Ok();
}

Ergebnis<Resultat> Verbindung::Ausfuehren(const basis::Kontext& ktx, std::string_view sql,
                                          const Parameter& p) {
  if (auto s = sende(ktx, sql, p); !s) return s.error();
  return warteAufErgebnis(ktx);
}

basis::Status Verbindung::Zeilenweise(const basis::Kontext& ktx, std::string_view sql, const Parameter& p,
                                      const Zeilenfunktion& f) {
  if (auto s = sende(ktx, sql, p); !s) return s;
  // Unmittelbar nach dem Senden, vor jedem Lesen; scheitert es, kommen die Zeilen gesammelt.
  const bool einzeln = PQsetSingleRowMode(c_) == 1;
  // Rows reach f while the statement is still running, so f may already have seen some when this
  // returns an error.
  auto r = warteAufErgebnis(ktx, &f);
  if (!r) return r.error();
  // Ohne Einzelzeilenmodus (nur als Rückfall) kommen alle Zeilen in einem Ergebnis.
  if (!einzeln)
    for (int i = 0; i < r->Zeilen(); ++i)
      if (auto s = f(*r, i); !s) return s;
  return basis::Ok();
}

Ergebnis<Resultat> Verbindung::Skript(const basis::Kontext& ktx, std::string_view sql) {
  if (!Intakt()) return Error("Verbindung zur Datenbank nicht mehr nutzbar");
  if (auto u = ktx.Ursache()) return *u;
  const std::string text(sql);
  // Unlike PQsendQueryParams, this accepts several statements separated by semicolons, but no
  // parameters.
  if (!PQsendQuery(c_, text.c_str())) {
    if (PQstatus(c_) != CONNECTION_OK) verbraucht_ = true;
    return Error(VerbindungsFehlerText(c_));
  }
  return warteAufErgebnis(ktx);
}

std::string BezeichnerQuoten(std::string_view name) {
  std::string aus = "\"";
  for (char c : name) {
    // A NUL would end the SQL text early once it is passed on as a C string, so it is left out. A
    // quote is doubled: a"b becomes "a""b".
    if (c == '\0') continue;
    if (c == '"') aus += '"';
    aus += c;
  }
  aus += '"';
  return aus;
}

}  // namespace vtro::db
