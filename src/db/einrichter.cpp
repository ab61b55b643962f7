/*
 * Carries out the database side of the setup over one admin connection: it runs scripts and the
 * hardening, reads and writes configuration values, checks what roles may do and manages their
 * passwords. OeffnenAlsAdmin hands out an object only after a first query has succeeded; queries
 * then go through abfrage and scripts through skript, and both refuse once Close has dropped the
 * connection. A new password runs from KennwortErzeugen through Pruefwert, which turns it into a
 * SCRAM verifier on the client, to PruefwertSetzen. AlsConnectorGegenpruefen opens a connection of
 * its own to test the hardening from the connector's side.
 */
#include "db/einrichter.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>

#include "basis/text.h"

namespace vtro::db {

using basis::Ergebnis;
using basis::Error;
using basis::Kontext;
using basis::Status;

namespace {

// Baut die Verbindung nach einem Verbindungstext auf. Fehler: "DSN nicht lesbar: …" oder der
// Text von libpq.
Ergebnis<std::unique_ptr<Verbindung>> verbinden(const Kontext& ktx, std::string_view dsn) {
  auto angaben = Verbindungsangaben::Lesen(dsn);
  if (!angaben) return Error::Umhuellen("DSN nicht lesbar: ", angaben.error());
  return Verbindung::Aufbauen(ktx, *angaben);
}

// ERR_get_error takes the oldest entry off the calling thread's error queue, so a second call
// gives the next one. Zero means the queue was empty.
std::string opensslFehler() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unbekannter Fehler der Zufallsquelle";
  char puffer[256];
  ERR_error_string_n(code, puffer, sizeof puffer);
  return puffer;
}

// The set is the alphabet of Base32 below, so 0, 1, 8, 9 and lower-case letters fail. An empty
// string passes, because all_of holds for an empty range; the length check in Pruefwert catches
// that.
bool nurKennwortZeichen(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); });
}

}  // namespace

// Sorts by the English wording of libpq and the server; a message in another language ends as
// Sonstiges unless the deadline flag decides first. The order of the tests counts, not the
// position in the text: a message that holds both a refused connection and a timeout gives
// NichtErreichbar. "does not exist" occurs for roles and databases, so the word before the quoted
// name is tested with it: `database "lager" does not exist` fails the role test and arrives at
// DatenbankFehlt.
Verbindungsgrund GrundEinordnen(std::string_view m, bool zeitlimit) {
  if (zeitlimit) return Verbindungsgrund::KeineAntwort;
  const auto hat = [m](std::string_view t) { return m.find(t) != std::string_view::npos; };
  if (hat("password authentication failed") || hat("no password supplied") || hat("authentication failed for user") ||
      (hat("role \"") && hat("\" does not exist")))
    return Verbindungsgrund::AnmeldungAbgelehnt;
  if (hat("could not translate host name") || hat("Name or service not known") ||
      hat("Temporary failure in name resolution"))
    return Verbindungsgrund::RechnerUnbekannt;
  if (hat("Connection refused") || hat("No route to host") || hat("Network is unreachable") ||
      hat("No such file or directory"))
    return Verbindungsgrund::NichtErreichbar;
  if (hat("timeout expired") || hat("Connection timed out")) return Verbindungsgrund::KeineAntwort;
  if (hat("database \"") && hat("\" does not exist")) return Verbindungsgrund::DatenbankFehlt;
  if (hat("permission denied") || hat("no pg_hba.conf entry") || hat("CONNECT privilege") ||
      hat("not permitted to log in"))
    return Verbindungsgrund::KeineRechte;
  return Verbindungsgrund::Sonstiges;
}

// The prefix must match the one OeffnenAlsAdmin writes, letter for letter. It is cut once, at the
// start; a text without it comes back unchanged.
std::string OhneVerbindungsvorsatz(const Error& e) {
  constexpr std::string_view vorsatz = "Verbindung nicht aufbaubar: ";
  std::string t = e.Text();
  if (t.starts_with(vorsatz)) t.erase(0, vorsatz.size());
  return t;
}

std::string_view GrundText(Verbindungsgrund g) {
  switch (g) {
    case Verbindungsgrund::AnmeldungAbgelehnt:
      return "Benutzer oder Kennwort falsch";
    case Verbindungsgrund::RechnerUnbekannt:
      return "Server unbekannt";
    case Verbindungsgrund::NichtErreichbar:
      return "Server nicht erreichbar";
    case Verbindungsgrund::KeineAntwort:
      return "Server antwortet nicht";
    case Verbindungsgrund::DatenbankFehlt:
      return "Datenbank gibt es nicht";
    case Verbindungsgrund::KeineRechte:
      return "keine Berechtigung";
    default:
      return "";
  }
}

namespace {

// Die Meldung des Clients in einer Zeile: Zeilen mit einem Blank verbunden.
std::string eineZeile(std::string_view t) {
  // A run of breaks and tabs gives at most one blank. For "a\n\tb\n" the newline adds a blank, the
  // tab finds it there and adds none, and the blank from the last newline is cut off: "a b". At
  // the start nothing is added, since r is still empty.
  std::string r;
  for (char c : t) {
    if (c == '\n' || c == '\r' || c == '\t') {
      if (!r.empty() && r.back() != ' ') r += ' ';
    } else {
      r += c;
    }
  }
  while (!r.empty() && r.back() == ' ') r.pop_back();
  return r;
}

}  // namespace

Ergebnis<std::unique_ptr<Einrichter>> Einrichter::OeffnenAlsAdmin(const Kontext& ktx, std::string_view dsn) {
  auto v = verbinden(ktx, dsn);
  if (!v) {
    // A cancelled attempt says nothing about the server, so it gets no VerbindungsFehler with a
    // reason.
    if (v.error().Ist(basis::ErrAbgebrochen)) return Error::Umhuellen("Verbindung nicht aufbaubar: ", v.error());
    VerbindungsFehler f{GrundEinordnen(v.error().Text(), v.error().Ist(basis::ErrFristAbgelaufen)),
                        eineZeile(v.error().Text())};
    // Sonstiges has an empty text, and then the dash is left out as well. The text has to be built
    // before f is moved into the error, because it reads f.Meldung.
    const std::string_view grund = GrundText(f.Grund);
    std::string text = grund.empty() ? fmt::format("Verbindung nicht aufbaubar: {}", f.Meldung)
                                     : fmt::format("Verbindung nicht aufbaubar: {} — {}", grund, f.Meldung);
    return Error::Mit(std::move(f), std::move(text), v.error());
  }
  std::unique_ptr<Einrichter> e(new Einrichter(std::move(*v)));
  if (auto ping = e->abfrage(ktx, "SELECT 1"); !ping) {
    e->Close();
    return Error::Umhuellen("Datenbank antwortet nicht: ", ping.error());
  }
  return e;
}

Einrichter::~Einrichter() = default;

// Afterwards v_ is null, and abfrage, skript and Pruefwert test for that before they use it.
void Einrichter::Close() { v_.reset(); }

Ergebnis<Resultat> Einrichter::abfrage(const Kontext& ktx, std::string_view sql, const Parameter& p) {
  if (!v_) return Error("Verbindung ist geschlossen");
  return v_->Ausfuehren(ktx, sql, p);
}

Ergebnis<Resultat> Einrichter::skript(const Kontext& ktx, std::string_view sql) {
  if (!v_) return Error("Verbindung ist geschlossen");
  return v_->Skript(ktx, sql);
}

Ergebnis<std::vector<std::string>> Einrichter::Datenbanken(const Kontext& ktx) {
  auto r = abfrage(ktx,
                   "SELECT datname FROM pg_database WHERE NOT datistemplate AND datallowconn "
                   "AND datname <> 'postgres' ORDER BY datname");
  if (!r) return Error::Umhuellen("Datenbanken nicht auflistbar: ", r.error());
  std::vector<std::string> namen;
  for (int i = 0; i < r->Zeilen(); ++i) namen.emplace_back(r->Roh(i, 0));
  return namen;
}

Ergebnis<std::string> Einrichter::AppFassung(const Kontext& ktx) {
  auto r = abfrage(ktx, "SELECT value FROM system WHERE key = 'version'");
  if (!r) {
    // 42P01 is the state for an undefined table: a database without `system` has no application
    // version, which is an answer and not a failure. Other errors, such as a missing right, stay
    // errors.
    if (const PgFehler* f = r.error().Als<PgFehler>(); f && f->SQLState == "42P01") return ErrKeineAppFassung;
    return Error::Umhuellen("Fassung nicht lesbar: ", r.error());
  }
  // Ein Eintrag ohne Wert sagt so wenig wie keiner.
  if (r->Zeilen() == 0 || r->IstNull(0, 0)) return ErrKeineAppFassung;
  return std::string(basis::TrimSpace(r->Roh(0, 0)));
}

Status Einrichter::SkriptFahren(const Kontext& ktx, std::string_view sk) {
  if (auto r = skript(ktx, sk); !r) return Error::Umhuellen("Skript nicht einspielbar: ", r.error());
  return basis::Ok();
}

Status Einrichter::HaertenUndZuweisen(const Kontext& ktx, std::string_view sk, std::string_view rolle) {
  std::string text(sk);
  if (!rolle.empty() && rolle != "postgres") {
    // GRANT takes no bound parameters, so the role name has to be part of the text and is quoted
    // for that.
    const std::string q = BezeichnerQuoten(rolle);
    // The leading newline keeps the appended part apart from a script whose last line has no end,
    // such as a closing comment that would swallow what follows.
    text += "\n-- vom Einrichtungsdialog angehaengt: dieselbe Transaktion wie die Haertung\n";
    text += "GRANT vtro_app TO " + q + ";\n";
    text += "GRANT vtro_desktop TO " + q + ";\n";
  }
  if (auto r = skript(ktx, text); !r) return Error::Umhuellen("Härtung und Rollenzuweisung: ", r.error());
  return basis::Ok();
}

Status Einrichter::HaertungErneuern(const Kontext& ktx, std::string_view sk, std::string_view rolle) {
  auto fn = abfrage(ktx,
                    "SELECT EXISTS (SELECT 1 FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace "
                    "WHERE n.nspname = 'vtro_ext' AND p.proname = 'haertung_erneuern')");
  if (!fn) return Error::Umhuellen("Prüfung auf haertung_erneuern fehlgeschlagen: ", fn.error());
  auto hatFunktion = fn->Bool(0, 0);
  if (!hatFunktion) return Error::Umhuellen("Prüfung auf haertung_erneuern fehlgeschlagen: ", hatFunktion.error());
  auto waechter = WaechterVorhanden(ktx);
  if (!waechter) return waechter.error();
  // The short way needs both the function and an enabled event trigger. If the function is there
  // but the trigger is switched off, the complete script runs again, grants included; the short
  // way grants nothing to `rolle`.
  if (!*hatFunktion || !*waechter) return HaertenUndZuweisen(ktx, sk, rolle);
  if (auto r = abfrage(ktx, "SELECT vtro_ext.haertung_erneuern()"); !r)
    return Error::Umhuellen("Härtung nicht erneuerbar: ", r.error());
  return basis::Ok();
}

Ergebnis<std::string> Einrichter::Konfigwert(const Kontext& ktx, std::string_view key) {
  auto r = abfrage(ktx, "SELECT value FROM vtro_ext.config WHERE key = $1", {std::string(key)});
  if (!r) return Error::Umhuellen(fmt::format("vtro_ext.config[{}] nicht lesbar: ", key), r.error());
  // A missing key gives an empty string, so callers cannot tell it from an entry with an empty
  // value.
  if (r->Zeilen() == 0) return std::string();
  auto w = r->Text(0, 0);
  if (!w) return Error::Umhuellen(fmt::format("vtro_ext.config[{}] nicht lesbar: ", key), w.error());
  return *w;
}

Status Einrichter::KonfigSetzen(const Kontext& ktx, std::string_view key, std::string_view value) {
  auto r = abfrage(ktx,
                   "INSERT INTO vtro_ext.config (key, value) VALUES ($1, $2) "
                   "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
                   {std::string(key), std::string(value)});
  if (!r) return Error::Umhuellen(fmt::format("vtro_ext.config[{}] nicht setzbar: ", key), r.error());
  return basis::Ok();
}

Ergebnis<int64_t> Einrichter::SystemInfoZeilen(const Kontext& ktx) {
  auto r = abfrage(ktx, "SELECT count(*) FROM vtro_ext.v_systeminfo");
  if (!r) return Error::Umhuellen("vtro_ext.v_systeminfo nicht lesbar: ", r.error());
  auto n = r->Int64(0, 0);
  if (!n) return Error::Umhuellen("vtro_ext.v_systeminfo nicht lesbar: ", n.error());
  return *n;
}

Ergebnis<bool> Einrichter::DarfConnectorKernLesen(const Kontext& ktx) {
  // Asks the catalogue from the admin connection. A missing role or table makes the query fail, so
  // that case arrives as an error and not as "may not read".
  auto r = abfrage(ktx, "SELECT has_table_privilege('vtro_connector', 'benutzer', 'SELECT')");
  if (!r) return Error::Umhuellen("Rechteprüfung nicht möglich: ", r.error());
  auto b = r->Bool(0, 0);
  if (!b) return Error::Umhuellen("Rechteprüfung nicht möglich: ", b.error());
  return *b;
}

Ergebnis<bool> Einrichter::DarfRolleKernLesen(const Kontext& ktx, std::string_view rolle) {
  const std::string praefix = fmt::format("Rechteprüfung für {} nicht möglich: ", rolle);
  auto r = abfrage(ktx, "SELECT has_table_privilege($1, 'benutzer', 'SELECT')", {std::string(rolle)});
  if (!r) return Error::Umhuellen(praefix, r.error());
  auto b = r->Bool(0, 0);
  if (!b) return Error::Umhuellen(praefix, b.error());
  return *b;
}

Ergebnis<bool> Einrichter::WaechterVorhanden(const Kontext& ktx) {
  // A trigger with evtenabled 'D' exists but does not fire, so it counts as absent.
  auto r = abfrage(ktx,
                   "SELECT EXISTS (SELECT 1 FROM pg_event_trigger "
                   "WHERE evtname = 'vtro_ext_haertung_halten' AND evtenabled <> 'D')");
  if (!r) return Error::Umhuellen("Prüfung auf den Wächter fehlgeschlagen: ", r.error());
  auto b = r->Bool(0, 0);
  if (!b) return Error::Umhuellen("Prüfung auf den Wächter fehlgeschlagen: ", b.error());
  return *b;
}

Ergebnis<std::vector<std::string>> Einrichter::LoginRollen(const Kontext& ktx) {
  // The backslash makes the underscore literal. Without it the underscore would match one
  // arbitrary character, and a role like "pgadmin" would be dropped along with "pg_monitor".
  auto r = abfrage(ktx, "SELECT rolname FROM pg_roles WHERE rolcanlogin AND rolname NOT LIKE 'pg\\_%' ORDER BY rolname");
  if (!r) return Error::Umhuellen("Rollen nicht auflistbar: ", r.error());
  std::vector<std::string> namen;
  for (int i = 0; i < r->Zeilen(); ++i) namen.emplace_back(r->Roh(i, 0));
  return namen;
}

Ergebnis<std::string> Einrichter::KernEigentuemer(const Kontext& ktx) {
  // to_regclass gives NULL for an unknown table instead of failing; the comparison then matches no
  // row, and the result is an empty string.
  auto r = abfrage(ktx, "SELECT pg_get_userbyid(relowner) FROM pg_class WHERE oid = to_regclass('tauschpartner')");
  if (!r) return Error::Umhuellen("Eigentümer der Kerntabellen nicht lesbar: ", r.error());
  if (r->Zeilen() == 0) return std::string();
  return std::string(r->Roh(0, 0));
}

Ergebnis<Rechteweitergabe> Einrichter::ErbtRechte(const Kontext& ktx, std::string_view rolle,
                                                  std::string_view gruppe) {
  // USAGE asks whether the rights of the group work without SET ROLE, MEMBER whether the role
  // belongs to it at all. A member that does not inherit gives {false, true}. The column order
  // must match the order of the fields filled below.
  auto r = abfrage(ktx, "SELECT pg_has_role($1, $2, 'USAGE'), pg_has_role($1, $2, 'MEMBER')",
                   {std::string(rolle), std::string(gruppe)});
  if (!r) return Error::Umhuellen("Rechteweitergabe nicht prüfbar: ", r.error());
  auto erbt = r->Bool(0, 0);
  if (!erbt) return Error::Umhuellen("Rechteweitergabe nicht prüfbar: ", erbt.error());
  auto mitglied = r->Bool(0, 1);
  if (!mitglied) return Error::Umhuellen("Rechteweitergabe nicht prüfbar: ", mitglied.error());
  return Rechteweitergabe{*erbt, *mitglied};
}

Ergebnis<bool> Einrichter::HatKennwort(const Kontext& ktx, std::string_view rolle) {
  // Nur der Text der Ursache bleibt: wer hier scheitert, soll an ErrKennwortStandUnklar
  // erkannt werden, nicht an einem Datenbankfehler in der Kette.
  auto unklar = [](const Error& ursache) {
    return Error::Kette(fmt::format("{}: {}", ErrKennwortStandUnklar.text, ursache.Text()),
                        Error(ErrKennwortStandUnklar));
  };
  // pg_authid is read because pg_roles shows a row of asterisks in place of the password. A role
  // that does not exist counts as one without a password.
  auto r = abfrage(ktx, "SELECT rolpassword IS NOT NULL FROM pg_authid WHERE rolname = $1", {std::string(rolle)});
  if (!r) return unklar(r.error());
  if (r->Zeilen() == 0) return false;
  auto b = r->Bool(0, 0);
  if (!b) return unklar(b.error());
  return *b;
}

// The verifier is computed on the client, so the clear text appears in no SQL statement. The salt
// is random: two calls with the same password give different results.
Ergebnis<std::string> Einrichter::Pruefwert(std::string_view rolle, std::string_view kennwort) {
  if (kennwort.size() < 16 || !nurKennwortZeichen(kennwort))
    return Error(
        "das Kennwort enthält Zeichen, die hier nicht eingesetzt werden — erlaubt ist nur, was "
        "KennwortErzeugen liefert");
  if (!v_) return Error(fmt::format("Kennwort für {} nicht setzbar: Verbindung ist geschlossen", rolle));
  // libpq berechnet den Prüfwert lokal (RFC 5802/7677: 16 Byte Salz, 4096 Runden); mit
  // ausdrücklich genanntem Verfahren fragt es den Server nicht.
  const std::string pw(kennwort), name(rolle);
  // libpq expects strings ending in a null byte, which a string_view does not promise, hence the
  // copies above. The result belongs to the caller and goes back through PQfreemem once it is
  // copied.
  char* pruefwert = PQencryptPasswordConn(v_->Roh(), pw.c_str(), name.c_str(), "scram-sha-256");
  if (pruefwert == nullptr)
    return Error::Umhuellen("Zufall für das Salz nicht verfügbar: ", Error(VerbindungsFehlerText(v_->Roh())));
  std::string verifier(pruefwert);
  PQfreemem(pruefwert);
  return verifier;
}

Status Einrichter::PruefwertSetzen(const Kontext& ktx, std::string_view rolle, std::string_view verifier) {
  // ALTER ROLE takes no bound parameters, so the verifier stands in the statement between single
  // quotes; a quote or backslash is refused rather than escaped. The prefix matters too: the
  // server would take a value in no known verifier form for a clear-text password and hash it.
  if (verifier.rfind("SCRAM-SHA-256$", 0) != 0 || verifier.find('\'') != std::string::npos ||
      verifier.find('\\') != std::string::npos)
    return Error(fmt::format("Kennwort für {} nicht setzbar: Prüfwert hat eine unerwartete Form", rolle));
  auto r = abfrage(ktx, fmt::format("ALTER ROLE {} WITH PASSWORD '{}'", BezeichnerQuoten(rolle), verifier));
  if (!r) return Error::Umhuellen(fmt::format("Kennwort für {} nicht setzbar: ", rolle), r.error());
  return basis::Ok();
}

Status Einrichter::KennwortSetzen(const Kontext& ktx, std::string_view rolle, std::string_view kennwort) {
  auto verifier = Pruefwert(rolle, kennwort);
  if (!verifier) return verifier.error();
  return PruefwertSetzen(ktx, rolle, *verifier);
}

Ergebnis<std::string> Einrichter::GespeicherterPruefwert(const Kontext& ktx, std::string_view rolle) {
  auto unklar = [](const Error& ursache) {
    return Error::Kette(fmt::format("{}: {}", ErrKennwortStandUnklar.text, ursache.Text()),
                        Error(ErrKennwortStandUnklar));
  };
  // A missing role and a role without a password both give an empty string. A value read here can
  // go back through PruefwertSetzen only in the SCRAM form; an empty one or an md5 hash is refused
  // there.
  auto r = abfrage(ktx, "SELECT coalesce(rolpassword, '') FROM pg_authid WHERE rolname = $1", {std::string(rolle)});
  if (!r) return unklar(r.error());
  if (r->Zeilen() == 0) return std::string();
  auto t = r->Text(0, 0);
  if (!t) return unklar(t.error());
  return *t;
}

Status Einrichter::KennwortEntfernen(const Kontext& ktx, std::string_view rolle) {
  auto r = abfrage(ktx, fmt::format("ALTER ROLE {} PASSWORD NULL", BezeichnerQuoten(rolle)));
  if (!r) return Error::Umhuellen(fmt::format("Kennwort für {} nicht entfernbar: ", rolle), r.error());
  return basis::Ok();
}

Ergebnis<bool> Einrichter::RolleVorhanden(const Kontext& ktx, std::string_view rolle) {
  const std::string praefix = fmt::format("Prüfung auf die Rolle {} fehlgeschlagen: ", rolle);
  auto r = abfrage(ktx, "SELECT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = $1)", {std::string(rolle)});
  if (!r) return Error::Umhuellen(praefix, r.error());
  auto b = r->Bool(0, 0);
  if (!b) return Error::Umhuellen(praefix, b.error());
  return *b;
}

Ergebnis<std::vector<Partner>> Einrichter::Tauschpartner(const Kontext& ktx) {
  // COALESCE keeps the text columns from being NULL, so they are read without a check. One
  // unreadable key discards the whole list; no partial list is returned.
  auto r = abfrage(ktx,
                   "SELECT key, COALESCE(kurzbez, ''), COALESCE(bez1, ''), COALESCE(email, '') "
                   "FROM tauschpartner WHERE killed = 0 ORDER BY key");
  if (!r) return Error::Umhuellen("Tauschpartner nicht auflistbar: ", r.error());
  std::vector<Partner> liste;
  for (int i = 0; i < r->Zeilen(); ++i) {
    auto key = r->Int64(i, 0);
    if (!key) return Error::Umhuellen("Tauschpartner nicht auflistbar: ", key.error());
    liste.push_back({*key, std::string(r->Roh(i, 1)), std::string(r->Roh(i, 2)), std::string(r->Roh(i, 3))});
  }
  return liste;
}

// ---------------------------------------------------------------------------------------

std::string Base32(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string aus;
  // Rounds up to whole characters: 20 bytes give (160 + 4) / 5 = 32, one byte gives 12 / 5 = 2.
  aus.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t puffer = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    // Only the lowest `bits` bits are still pending; older ones above them are masked off or
    // shifted out. At most 4 + 8 = 12 are pending. The byte 0x66 is 01100110: the first five bits
    // are 12, "M"; the rest 110 is filled up to 11000 after the loop, 24, "Y". No padding
    // characters follow.
    puffer = (puffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      aus += kAlphabet[(puffer >> (bits - 5)) & 0x1f];
      bits -= 5;
    }
  }
  if (bits > 0) aus += kAlphabet[(puffer << (5 - bits)) & 0x1f];
  return aus;
}

Ergebnis<std::string> KennwortErzeugen() {
  // 20 bytes are 160 bits and so exactly 32 characters without a remainder, which meets the length
  // and character checks in Pruefwert.
  unsigned char zufall[20];
  if (RAND_bytes(zufall, sizeof zufall) != 1)
    return Error::Umhuellen("Zufall nicht verfügbar: ", Error(opensslFehler()));
  std::string k = Base32(std::string_view(reinterpret_cast<const char*>(zufall), sizeof zufall));
  // A plain memset on a buffer that is not read again may be optimised away; OPENSSL_cleanse is
  // not. It has to come after Base32 has read the bytes.
  OPENSSL_cleanse(zufall, sizeof zufall);
  return k;
}

Status AlsConnectorGegenpruefen(const Kontext& ktx, std::string_view dsn) {
  auto v = verbinden(ktx, dsn);
  if (!v) return Error::Umhuellen("Anmeldung als vtro_connector fehlgeschlagen: ", v.error());
  auto r = (*v)->Ausfuehren(ktx, "SELECT 1 FROM benutzer LIMIT 1");
  if (!r) {
    // Here the refusal is the success: 42501 means the connector lacks the right to read the
    // table. Another error, such as a missing table, proves nothing about the hardening and is
    // passed on.
    if (const PgFehler* f = r.error().Als<PgFehler>(); f && f->SQLState == "42501") return basis::Ok();
    return Error::Umhuellen("unerwartete Antwort beim Härtungstest: ", r.error());
  }
  if (r->Zeilen() > 0)
    return Error(
        "vtro_connector darf die Kern-Tabelle `benutzer` lesen — die Härtung hat nicht gegriffen. Ohne sie "
        "pausiert der Connector mit `haertung_verloren`");
  // An empty result still means that the query was permitted, so it is an error like a returned
  // row.
  return Error::Umhuellen("unerwartete Antwort beim Härtungstest: ",
                          Error("keine Zeile — benutzer ist leer und lesbar"));
}

}  // namespace vtro::db
