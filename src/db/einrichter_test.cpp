// Einrichter gegen den echten Server: Abfragen der Einrichtung, Skripte, Härtung mit
// Rollenzuweisung, Kennwörter als SCRAM-Prüfwert und die Gegenprobe als Connector.
#include "db/einrichter.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <set>

#include "contracts/db/skripte.h"
#include "db/testhilfe.h"

namespace vtro::db {
namespace {

using basis::Kontext;
using test::KundenDb;
using test::Stand;

// One copy of the hardening script, passed by the tests to HaertenUndZuweisen and
// HaertungErneuern, which take the script as an argument.
const std::string kHaertung(contracts::db::VtroHardeningSql());

// Throws instead of asserting, because the gtest ASSERT macros work only in functions returning
// void. A test that gets a value back therefore holds an open connection and needs no check of its
// own.
std::unique_ptr<Einrichter> admin(const std::string& dsn) {
  auto e = Einrichter::OeffnenAlsAdmin(Kontext::Hintergrund(), dsn);
  if (!e) throw std::runtime_error(e.error().Text());
  return std::move(*e);
}

// Eine Anmelderolle für die Dauer eines Tests (Rollen gelten im ganzen Cluster).
class Rolle {
 public:
  // Drops a role of the same name first, so one left over from an aborted run does not block
  // CREATE ROLE. The name is quoted as an identifier, but zusatz goes into the statement as it
  // stands and must be valid role options, such as "LOGIN NOINHERIT IN ROLE vtro_app". An empty
  // result from Ausfuehren means success.
  explicit Rolle(std::string name, std::string zusatz = "LOGIN") : name_(std::move(name)) {
    const std::string q = BezeichnerQuoten(name_);
    const std::string f = testpg::Ausfuehren(testpg::SuperDsn(), "DROP ROLE IF EXISTS " + q + "; CREATE ROLE " + q + " " + zusatz);
    if (!f.empty()) throw std::runtime_error(f);
  }
  // The result is ignored, since a destructor must not throw. Declare a Rolle after the KundenDb
  // and before the Einrichter that uses it: destruction runs backwards, so the role goes while the
  // database object still exists.
  ~Rolle() { testpg::Ausfuehren(testpg::SuperDsn(), "DROP ROLE IF EXISTS " + BezeichnerQuoten(name_)); }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

// Tells three states apart: the stored verifier, the text "NULL" for a role without a password,
// and "<fehlt>" when no such role exists. It uses the superuser DSN because pg_authid is closed to
// ordinary roles. The name goes into a plain SQL literal, so it must not contain a single quote;
// double quotes and spaces are fine.
std::string rolpassword(const std::string& rolle) {
  auto s = testpg::Spalte(testpg::SuperDsn(), "SELECT coalesce(rolpassword, 'NULL') FROM pg_authid WHERE rolname = '" +
                                                  rolle + "'");
  return s.size() == 1 ? s[0] : "<fehlt>";
}

// libpq-Wert in einfachen Anführungszeichen (für Benutzernamen mit Leerzeichen).
std::string dsnWert(const std::string& w) {
  std::string aus = "'";
  for (char c : w) {
    // Inside a quoted libpq value a backslash escapes the quote and the backslash, so a'b becomes
    // 'a\'b'. Without this, a quote would end the value early and the rest would be parsed as
    // further keywords.
    if (c == '\'' || c == '\\') aus += '\\';
    aus += c;
  }
  return aus + "'";
}

std::string tcpDsn(const std::string& user, const std::string& pw, const std::string& db) {
  // VTRO_TEST_PG_PORT must be set, because a std::string cannot be built from a null pointer.
  // User, password and database are quoted, so role names with spaces or double quotes reach libpq
  // unchanged.
  return "host=127.0.0.1 port=" + std::string(std::getenv("VTRO_TEST_PG_PORT")) + " user=" + dsnWert(user) +
         " password=" + dsnWert(pw) + " dbname=" + dsnWert(db) + " sslmode=disable";
}

std::string base64(const unsigned char* d, int n) {
  // Every three bytes, or part of three, become four characters: 32 bytes give 4 * (34 / 3) = 44.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator and so
  // needs no extra room.
  std::string aus(4 * ((n + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(aus.data()), d, n);
  return aus;
}

// EVP_DecodeBlock liefert je vier Zeichen drei Bytes, auch für Auffüllzeichen.
std::vector<unsigned char> ausBase64(const std::string& s) {
  std::vector<unsigned char> aus(s.size());
  const int n = EVP_DecodeBlock(aus.data(), reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  // Malformed input gives an empty vector, which the caller notices through the length check on
  // the salt.
  if (n < 0) return {};
  std::size_t fuell = 0;
  for (auto it = s.rbegin(); it != s.rend() && *it == '='; ++it) ++fuell;
  // The padding has to be taken off by hand. A salt of 24 characters ending in "==" decodes to n =
  // 18, and less the two padding characters that leaves the real 16 bytes.
  aus.resize(static_cast<std::size_t>(n) - fuell);
  return aus;
}

TEST(Einrichter, OeffnenMeldetFehlerOhneKennwort) {
  VTRO_BRAUCHT_PG();
  const auto ktx = Kontext::Hintergrund();
  // The quote is never closed, so the DSN already fails to parse and no server is contacted. This
  // is the path where a parser message could most easily repeat part of the input, password
  // included.
  auto e = Einrichter::OeffnenAlsAdmin(ktx, "host=x password='Offen123");
  ASSERT_FALSE(e);
  // rfind with position 0 can match only at the very start, so this is a "starts with" test. The
  // same form is used below wherever the tail of a message comes from libpq or the server.
  EXPECT_EQ(e.error().Text().rfind("Verbindung nicht aufbaubar: DSN nicht lesbar: ", 0), 0u) << e.error().Text();
  EXPECT_EQ(e.error().Text().find("Offen123"), std::string::npos);

  e = Einrichter::OeffnenAlsAdmin(ktx, tcpDsn("postgres", "GanzFalsch42", "postgres"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text().rfind("Verbindung nicht aufbaubar: ", 0), 0u) << e.error().Text();
  EXPECT_EQ(e.error().Text().find("GanzFalsch42"), std::string::npos);
}

TEST(Einrichter, AbfragenDerEinrichtung) {
  VTRO_BRAUCHT_PG();
  KundenDb k;
  // The rows are inserted out of key order, with NULL texts and one row marked killed. The
  // Tauschpartner checks further down rely on this: two rows remain, key 1 comes first, and NULL
  // arrives as an empty string.
  ASSERT_EQ(k.AlsApp("INSERT INTO tauschpartner (key, kurzbez, bez1, email, killed) VALUES "
                     "(2, 'B', NULL, 'b@x.example', 0), (1, NULL, 'Eins', NULL, 0), (3, 'weg', NULL, NULL, 1)"),
            "");
  auto e = admin(k.SuperDsn());
  const auto ktx = Kontext::Hintergrund();

  auto dbs = e->Datenbanken(ktx);
  ASSERT_TRUE(dbs) << dbs.error().Text();
  EXPECT_TRUE(std::is_sorted(dbs->begin(), dbs->end()));
  EXPECT_NE(std::find(dbs->begin(), dbs->end(), k.Name()), dbs->end());
  for (const auto& n : *dbs) EXPECT_TRUE(n != "postgres" && n != "template0" && n != "template1") << n;

  // The fallback in value_or is deliberately a wrong answer, so a failed query fails the
  // comparison instead of passing unnoticed. The checks below follow the same rule: -1 where 1 is
  // expected, true where false is expected.
  EXPECT_EQ(e->AppFassung(ktx).value_or("?"), "3.3.6.3");
  // The stored value gets a leading space and a trailing newline, and AppFassung must return it
  // without either.
  ASSERT_EQ(k.AlsApp("UPDATE system SET value = ' 3.4.0.1\n' WHERE key = 'version'"), "");
  EXPECT_EQ(e->AppFassung(ktx).value_or("?"), "3.4.0.1");
  // The table still exists here and only its entry is gone. This must give the same sentinel as a
  // missing table, which OhneTabelleSystemKeineAppFassung covers.
  ASSERT_EQ(k.AlsApp("DELETE FROM system WHERE key = 'version'"), "");
  auto f = e->AppFassung(ktx);
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Ist(ErrKeineAppFassung));

  // A missing key is an empty value, not an error.
  EXPECT_EQ(e->Konfigwert(ktx, "owner_tp_key").value_or("?"), "");
  ASSERT_TRUE(e->KonfigSetzen(ktx, "owner_tp_key", "2"));
  // Setting the same key again must replace the value rather than fail on a duplicate.
  ASSERT_TRUE(e->KonfigSetzen(ktx, "owner_tp_key", "1"));
  EXPECT_EQ(e->Konfigwert(ktx, "owner_tp_key").value_or("?"), "1");
  EXPECT_EQ(e->Konfigwert(ktx, "schema_version").value_or("?"), "1.4.0");
  EXPECT_EQ(e->SystemInfoZeilen(ktx).value_or(-1), 1);

  auto partner = e->Tauschpartner(ktx);
  ASSERT_TRUE(partner) << partner.error().Text();
  ASSERT_EQ(partner->size(), 2u);
  EXPECT_EQ((*partner)[0].Key, 1);
  EXPECT_EQ((*partner)[0].Kurzbez, "");
  EXPECT_EQ((*partner)[0].Bez1, "Eins");
  EXPECT_EQ((*partner)[1].Email, "b@x.example");

  EXPECT_EQ(e->WaechterVorhanden(ktx).value_or(false), true);
  EXPECT_EQ(e->DarfConnectorKernLesen(ktx).value_or(true), false);
  EXPECT_EQ(e->DarfRolleKernLesen(ktx, test::kAppRolle).value_or(false), true);
  // An unknown role has to be an error. A plain false would read as "may not read the core tables"
  // and hide a mistyped name.
  auto unbekannt = e->DarfRolleKernLesen(ktx, "gibt_es_nicht");
  ASSERT_FALSE(unbekannt);
  EXPECT_EQ(unbekannt.error().Text().rfind("Rechteprüfung für gibt_es_nicht nicht möglich: ", 0), 0u);

  auto rollen = e->LoginRollen(ktx);
  ASSERT_TRUE(rollen) << rollen.error().Text();
  const std::set<std::string> menge(rollen->begin(), rollen->end());
  EXPECT_TRUE(menge.count("vtro_connector") && menge.count(test::kAppRolle) && menge.count("postgres"));
  // vtro_app and vtro_desktop are group roles without the login right, so they must not be offered
  // as login roles.
  EXPECT_FALSE(menge.count("vtro_app") || menge.count("vtro_desktop"));
  for (const auto& r : menge) EXPECT_NE(r.rfind("pg_", 0), 0u) << r;

  auto erbt = e->ErbtRechte(ktx, test::kAppRolle, "vtro_app");
  ASSERT_TRUE(erbt) << erbt.error().Text();
  EXPECT_TRUE(erbt->Erbt && erbt->Mitglied);
  erbt = e->ErbtRechte(ktx, "vtro_connector", "vtro_app");
  ASSERT_TRUE(erbt) << erbt.error().Text();
  EXPECT_FALSE(erbt->Erbt || erbt->Mitglied);
  {
    // The case in which the two fields of Rechteweitergabe differ: a NOINHERIT role is a member,
    // but does not hold the group's rights until it switches with SET ROLE. Checking membership
    // alone would miss this.
    Rolle ohneErben("vtro_test_noinherit", "LOGIN NOINHERIT IN ROLE vtro_app");
    erbt = e->ErbtRechte(ktx, ohneErben.Name(), "vtro_app");
    ASSERT_TRUE(erbt) << erbt.error().Text();
    EXPECT_FALSE(erbt->Erbt);
    EXPECT_TRUE(erbt->Mitglied);
  }
  auto fehlt = e->ErbtRechte(ktx, "gibt_es_nicht", "vtro_app");
  ASSERT_FALSE(fehlt);
  EXPECT_EQ(fehlt.error().Text().rfind("Rechteweitergabe nicht prüfbar: ", 0), 0u);

  EXPECT_EQ(e->RolleVorhanden(ktx, "vtro_connector").value_or(false), true);
  EXPECT_EQ(e->RolleVorhanden(ktx, "gibt_es_nicht").value_or(true), false);
  e->Close();
  // After Close an operation returns an error that still names the operation and its key, rather
  // than touching the closed connection.
  auto zu = e->Konfigwert(ktx, "x");
  ASSERT_FALSE(zu);
  EXPECT_EQ(zu.error().Text(), "vtro_ext.config[x] nicht lesbar: Verbindung ist geschlossen");
}

TEST(Einrichter, OhneTabelleSystemKeineAppFassung) {
  VTRO_BRAUCHT_PG();
  // A database with neither the application's tables nor the vtro_ext schema, so each query meets
  // a missing relation.
  testpg::Datenbank leer("db_leer");
  auto e = admin(leer.SuperDsn());
  auto f = e->AppFassung(Kontext::Hintergrund());
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Ist(ErrKeineAppFassung));
  EXPECT_EQ(f.error().Text(),
            "in dieser Datenbank gibt es keine Tabelle `system` mit einem Eintrag `version` — das Veltrano legt sie "
            "beim ersten Start selbst an");
  // Ohne Erweiterungsschema: der Fehler nennt die Operation.
  auto z = e->SystemInfoZeilen(Kontext::Hintergrund());
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().Text().rfind("vtro_ext.v_systeminfo nicht lesbar: ", 0), 0u);
  auto t = e->Tauschpartner(Kontext::Hintergrund());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text().rfind("Tauschpartner nicht auflistbar: ", 0), 0u);
  e->Close();
}

TEST(Einrichter, SkripteWirkenGanzOderGarNicht) {
  VTRO_BRAUCHT_PG();
  KundenDb k(Stand::Kern);
  auto e = admin(k.SuperDsn());
  const auto ktx = Kontext::Hintergrund();
  const std::string ext(contracts::db::VtroExtSql());
  // The failing SELECT comes last, after the whole extension script has run. PostgreSQL treats
  // several statements in one simple query as a single transaction, so the error must also undo
  // the schema created before it, which the count of vtro_ext below confirms.
  auto s = e->SkriptFahren(ktx, ext + "\nSELECT * FROM gibt_es_nicht;");
  ASSERT_FALSE(s);
  // The server's own wording is compared, so the test server has to report its messages in
  // English.
  EXPECT_EQ(s.error().Text().rfind("Skript nicht einspielbar: ERROR: relation \"gibt_es_nicht\" does not exist", 0), 0u)
      << s.error().Text();
  EXPECT_EQ(k.Wert("SELECT count(*) FROM pg_namespace WHERE nspname = 'vtro_ext'"), "0");
  ASSERT_TRUE(e->SkriptFahren(ktx, ext));
  // The second run shows that the script can be repeated on a database that already has the
  // extension, and the row count below that it does not duplicate the systeminfo row.
  ASSERT_TRUE(e->SkriptFahren(ktx, ext));
  EXPECT_EQ(e->SystemInfoZeilen(ktx).value_or(-1), 1);
  // Die Verbindung bleibt nach einem gescheiterten Skript nutzbar.
  EXPECT_TRUE(e->Datenbanken(ktx));
}

TEST(Einrichter, HaertenUndZuweisenQuotetDieRolle) {
  VTRO_BRAUCHT_PG();
  const auto ktx = Kontext::Hintergrund();
  // These names break careless quoting: an embedded double quote, a space, non-ASCII letters, and
  // a name that would close the identifier and run its own DROP ROLE. The RolleVorhanden check on
  // vtro_app at the end of the loop body catches that last one.
  for (const std::string& name : std::vector<std::string>{"Anw\"endung", "mit Leer zeichen", "Müller-Büro", "x\"; DROP ROLE vtro_app; --"}) {
    // Each name gets a fresh database that has the extension but is not yet hardened, so the guard
    // found below can only come from this call.
    KundenDb k(Stand::Erweiterung);
    Rolle r(name);
    auto e = admin(k.SuperDsn());
    auto s = e->HaertenUndZuweisen(ktx, kHaertung, name);
    ASSERT_TRUE(s) << name << ": " << s.error().Text();
    auto erbt = e->ErbtRechte(ktx, name, "vtro_app");
    ASSERT_TRUE(erbt) << erbt.error().Text();
    EXPECT_TRUE(erbt->Mitglied) << name;
    erbt = e->ErbtRechte(ktx, name, "vtro_desktop");
    ASSERT_TRUE(erbt) << erbt.error().Text();
    EXPECT_TRUE(erbt->Mitglied) << name;
    EXPECT_EQ(e->WaechterVorhanden(ktx).value_or(false), true);
    EXPECT_EQ(e->RolleVorhanden(ktx, "vtro_app").value_or(false), true);
  }
  {
    // postgres und leere Rolle: das Skript läuft unverändert, niemand wird Mitglied.
    KundenDb k(Stand::Erweiterung);
    auto e = admin(k.SuperDsn());
    ASSERT_TRUE(e->HaertenUndZuweisen(ktx, kHaertung, ""));
    ASSERT_TRUE(e->HaertenUndZuweisen(ktx, kHaertung, "postgres"));
    // Counts the membership rows directly. pg_has_role answers true for a superuser whatever was
    // granted, so it could not show that postgres was left out.
    EXPECT_EQ(k.Wert("SELECT count(*) FROM pg_auth_members m JOIN pg_roles g ON g.oid = m.roleid "
                     "JOIN pg_roles r ON r.oid = m.member WHERE g.rolname IN ('vtro_app', 'vtro_desktop') "
                     "AND r.rolname = 'postgres'"),
              "0");
  }
  {
    // Unbekannte Rolle: die Zuweisung scheitert und mit ihr die ganze Härtung.
    KundenDb k(Stand::Erweiterung);
    auto e = admin(k.SuperDsn());
    auto s = e->HaertenUndZuweisen(ktx, kHaertung, "gibt es nicht");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "Härtung und Rollenzuweisung: ERROR: role \"gibt es nicht\" does not exist (SQLSTATE 42704)");
    // Neither the event trigger nor the function may remain, although the script creates both
    // before the assignment fails. to_regproc gives NULL for an unknown name instead of raising an
    // error, so the check itself works when the function is absent.
    EXPECT_EQ(e->WaechterVorhanden(ktx).value_or(true), false);
    EXPECT_EQ(k.Wert("SELECT to_regproc('vtro_ext.haertung_erneuern') IS NULL"), "t");
  }
}

TEST(Einrichter, HaertungErneuern) {
  VTRO_BRAUCHT_PG();
  KundenDb k;
  auto e = admin(k.SuperDsn());
  const auto ktx = Kontext::Hintergrund();
  // Counts the privileges granted to PUBLIC on relations in schema public. aclexplode yields one
  // row per privilege, and grantee 0 stands for PUBLIC; relations without an explicit ACL add no
  // rows.
  const std::string public_ = "SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                              "CROSS JOIN LATERAL aclexplode(c.relacl) a WHERE n.nspname = 'public' AND a.grantee = 0";

  // Beides da: nur die Funktion läuft, Rollen werden nicht erneut zugewiesen.
  ASSERT_EQ(k.Super(std::string("REVOKE vtro_desktop FROM ") + test::kAppRolle), "");
  // The trigger is off during the GRANT so that it cannot react to it, and on again afterwards.
  // Left disabled, it would count as missing and HaertungErneuern would run the full script
  // instead of just the function.
  ASSERT_EQ(k.Super("ALTER EVENT TRIGGER vtro_ext_haertung_halten DISABLE; GRANT ALL ON benutzer TO PUBLIC;"
                    "ALTER EVENT TRIGGER vtro_ext_haertung_halten ENABLE"),
            "");
  // Confirms that the damage is really there; otherwise the zero after the repair would prove
  // nothing.
  EXPECT_NE(k.Wert(public_), "0");
  ASSERT_TRUE(e->HaertungErneuern(ktx, kHaertung, test::kAppRolle));
  EXPECT_EQ(k.Wert(public_), "0");
  // The membership revoked above stays revoked, which shows that the short path ran: the full
  // script with its role assignment would have restored it, as the next step does.
  EXPECT_FALSE(e->ErbtRechte(ktx, test::kAppRolle, "vtro_desktop")->Mitglied);

  // Trigger entfernt: das ganze Skript samt Zuweisung läuft erneut.
  ASSERT_EQ(k.Super("DROP EVENT TRIGGER vtro_ext_haertung_halten"), "");
  EXPECT_EQ(e->WaechterVorhanden(ktx).value_or(true), false);
  ASSERT_TRUE(e->HaertungErneuern(ktx, kHaertung, test::kAppRolle));
  EXPECT_EQ(e->WaechterVorhanden(ktx).value_or(false), true);
  EXPECT_TRUE(e->ErbtRechte(ktx, test::kAppRolle, "vtro_desktop")->Mitglied);

  // Abgeschalteter Trigger zählt als fehlend.
  ASSERT_EQ(k.Super("ALTER EVENT TRIGGER vtro_ext_haertung_halten DISABLE"), "");
  EXPECT_EQ(e->WaechterVorhanden(ktx).value_or(true), false);
  // With an empty role the full script runs without any assignment, and that is enough to bring
  // the guard back.
  ASSERT_TRUE(e->HaertungErneuern(ktx, kHaertung, ""));
  EXPECT_EQ(e->WaechterVorhanden(ktx).value_or(false), true);
}

// Needs no server. 20 random bytes are 160 bits, and at 5 bits per character that makes exactly 32
// characters with no remainder.
TEST(Kennwort, ErzeugenLiefertBase32Mit160Bit) {
  std::set<std::string> gesehen;
  const std::regex form("^[A-Z2-7]{32}$");
  for (int i = 0; i < 50; ++i) {
    auto k = KennwortErzeugen();
    ASSERT_TRUE(k) << k.error().Text();
    EXPECT_TRUE(std::regex_match(*k, form)) << *k;
    gesehen.insert(*k);
  }
  // With 160 random bits a repeat within 50 draws is practically impossible, so a smaller set
  // points to a random source that repeats itself.
  EXPECT_EQ(gesehen.size(), 50u);
  // RFC 4648, Abschnitt 10 (ohne Auffüllung).
  EXPECT_EQ(Base32(""), "");
  // The byte 0x66 is 01100110. The first five bits, 01100, are 12 and give M; the remaining 110 is
  // filled with zeros to 11000, which is 24 and gives Y.
  EXPECT_EQ(Base32("f"), "MY");
  EXPECT_EQ(Base32("fo"), "MZXQ");
  EXPECT_EQ(Base32("foo"), "MZXW6");
  EXPECT_EQ(Base32("foob"), "MZXW6YQ");
  EXPECT_EQ(Base32("fooba"), "MZXW6YTB");
  EXPECT_EQ(Base32("foobar"), "MZXW6YTBOI");
}

TEST(Kennwort, SetzenUeberPruefwertUndAnmelden) {
  VTRO_BRAUCHT_PG();
  KundenDb k(Stand::Kern);
  const auto ktx = Kontext::Hintergrund();
  auto e = admin(k.SuperDsn());
  for (const std::string& name : std::vector<std::string>{"vtro_test_kennwort", "vtro \"test\" Rolle ü"}) {
    Rolle r(name);
    EXPECT_EQ(e->HatKennwort(ktx, name).value_or(true), false);

    std::string vorher;
    // The first run sets a password on a role that has none, the second replaces an existing one.
    // As vorher starts out empty, the comparison for a new salt only carries weight in the second
    // run.
    for (int lauf = 0; lauf < 2; ++lauf) {
      auto pw = KennwortErzeugen();
      ASSERT_TRUE(pw);
      ASSERT_TRUE(e->KennwortSetzen(ktx, name, *pw));
      const std::string verifier = rolpassword(name);
      std::smatch m;
      // Pins the stored form: 4096 iterations, a salt of 22 characters plus "==" for 16 bytes,
      // then two keys of 43 characters plus "=" for 32 bytes each. The match results point into
      // verifier, so it must outlive m.
      ASSERT_TRUE(std::regex_match(verifier, m,
                                   std::regex(R"(^SCRAM-SHA-256\$4096:([A-Za-z0-9+/]{22}==)\$([A-Za-z0-9+/]{43}=):([A-Za-z0-9+/]{43}=)$)")))
          << verifier;
      EXPECT_NE(verifier, vorher);  // neues Salz
      vorher = verifier;
      EXPECT_EQ(verifier.find(*pw), std::string::npos);

      // Gespeicherter und Server-Schlüssel nach RFC 5802 aus Kennwort und Salz nachrechnen.
      const auto salz = ausBase64(m[1]);
      ASSERT_EQ(salz.size(), 16u);
      unsigned char salted[32], client[32], stored[32], server[32];
      unsigned int n = 0;
      // The iteration count has to equal the one in the verifier. The password goes in as raw
      // bytes, because the SASLprep step of SCRAM leaves these ASCII letters and digits unchanged.
      ASSERT_EQ(PKCS5_PBKDF2_HMAC(pw->data(), static_cast<int>(pw->size()), salz.data(), static_cast<int>(salz.size()),
                                  4096, EVP_sha256(), 32, salted),
                1);
      // The stored key is SHA-256 over the client key, while the server key is stored without a
      // further hash. The 10 is the length of either label without its closing NUL.
      HMAC(EVP_sha256(), salted, 32, reinterpret_cast<const unsigned char*>("Client Key"), 10, client, &n);
      SHA256(client, 32, stored);
      HMAC(EVP_sha256(), salted, 32, reinterpret_cast<const unsigned char*>("Server Key"), 10, server, &n);
      EXPECT_EQ(m[2].str(), base64(stored, 32));
      EXPECT_EQ(m[3].str(), base64(server, 32));

      // Anmeldung mit genau diesem Kennwort über TCP (scram-sha-256).
      EXPECT_EQ(testpg::Ausfuehren(tcpDsn(name, *pw, k.Name()), "SELECT 1"), "") << name;
      EXPECT_EQ(e->HatKennwort(ktx, name).value_or(false), true);
    }

    ASSERT_TRUE(e->KennwortEntfernen(ktx, name));
    EXPECT_EQ(rolpassword(name), "NULL");
    EXPECT_EQ(e->HatKennwort(ktx, name).value_or(true), false);
    // A well-formed password that was never set. The login must fail because the role no longer
    // has a password at all.
    EXPECT_NE(testpg::Ausfuehren(tcpDsn(name, "ABCDEFGHIJKLMNOP", k.Name()), "SELECT 1"), "");
  }
  // Here an unknown role simply has no password and is no error, unlike in DarfRolleKernLesen and
  // ErbtRechte.
  EXPECT_EQ(e->HatKennwort(ktx, "gibt_es_nicht").value_or(true), false);
}

// With the server logging every statement, setting a password leaves the verifier in the log
// but never the password itself, nor its MD5 form. The same password twice gives two
// different verifiers (fresh salt), and each of them lets the role log in.
TEST(Kennwort, ServerprotokollSiehtNurDenPruefwert) {
  VTRO_BRAUCHT_PG();
  KundenDb k(Stand::Kern);
  ASSERT_EQ(k.Super("ALTER DATABASE \"" + k.Name() + "\" SET log_statement = 'all'"), "");
  const auto ktx = Kontext::Hintergrund();
  auto e = admin(k.SuperDsn());  // a new session, so the setting applies
  Rolle r("vtro_test_protokoll");
  auto pw = KennwortErzeugen();
  ASSERT_TRUE(pw);

  std::vector<std::string> pruefwerte;
  for (int lauf = 0; lauf < 2; ++lauf) {
    ASSERT_TRUE(e->KennwortSetzen(ktx, r.Name(), *pw));
    pruefwerte.push_back(rolpassword(r.Name()));
    EXPECT_EQ(testpg::Ausfuehren(tcpDsn(r.Name(), *pw, k.Name()), "SELECT 1"), "");
  }
  EXPECT_NE(pruefwerte[0], pruefwerte[1]);
  e.reset();

  // The cluster of scripts/test writes its server log beside the socket folder.
  const auto logPfad = std::filesystem::path(std::getenv("VTRO_TEST_PG_SOCKDIR")).parent_path() / "server.log";
  std::ifstream f(logPfad);
  // An unreadable log would give an empty string, in which the password is naturally not found.
  // This stops the test before that could look like a success.
  ASSERT_TRUE(f.good()) << logPfad;
  std::stringstream inhalt;
  inhalt << f.rdbuf();
  const std::string log = inhalt.str();
  // The log is on: both verifiers are in it.
  EXPECT_NE(log.find(pruefwerte[0]), std::string::npos);
  EXPECT_NE(log.find(pruefwerte[1]), std::string::npos);
  EXPECT_EQ(log.find(*pw), std::string::npos);
  unsigned char md5[16];
  unsigned int n = 0;
  // PostgreSQL's MD5 form hashes the password followed by the role name. The search below uses the
  // bare hex digits without the "md5" prefix, so it finds the hash however it is introduced.
  const std::string md5Eingabe = *pw + r.Name();
  EVP_Digest(md5Eingabe.data(), md5Eingabe.size(), md5, &n, EVP_md5(), nullptr);
  std::string md5Hex;
  for (unsigned char b : md5) {
    static const char* h = "0123456789abcdef";
    // High half first, in lower case as PostgreSQL writes it: 0xAF becomes "af".
    md5Hex += h[b >> 4];
    md5Hex += h[b & 15];
  }
  EXPECT_EQ(log.find(md5Hex), std::string::npos);
}

TEST(Kennwort, UngueltigeKennwoerterWerdenNieGesendet) {
  VTRO_BRAUCHT_PG();
  KundenDb k(Stand::Kern);
  const auto ktx = Kontext::Hintergrund();
  auto e = admin(k.SuperDsn());
  Rolle r("vtro_test_ungueltig");
  ASSERT_EQ(k.Super("ALTER ROLE vtro_test_ungueltig PASSWORD 'bisher-gesetzt'"), "");
  // Verifiers are salted, so setting even the same password again would change this text. Equality
  // at the end therefore shows that none of the rejected calls altered the role.
  const std::string vorher = rolpassword(r.Name());
  // The first case is one character short of the minimum of 16. The others are longer than that,
  // so only a forbidden character can be what rejects them. The last one needs its explicit length
  // of 18: built from the literal alone, the string would stop at the NUL and be a valid password
  // of 16 characters.
  const std::string faelle[] = {
      "ABCDEFGHIJKLMNO",              // 15 Zeichen
      "ABCDEFGHIJKLMNOPq",            // Kleinbuchstabe
      "ABCDEFGHIJKLMNOP'",            // Anführungszeichen
      "ABCDEFGHIJKLMNOP1",            // 1 gehört nicht zu Base32
      "ABCDEFGHIJKLMNOP=",            // Auffüllzeichen
      "ABCDEFGH IJKLMNOP",            // Leerzeichen
      "ÄBCDEFGHIJKLMNOPQ",            // kein ASCII
      std::string("ABCDEFGHIJKLMNOP\0Q", 18),
  };
  for (const auto& pw : faelle) {
    auto s = e->KennwortSetzen(ktx, r.Name(), pw);
    ASSERT_FALSE(s) << pw;
    EXPECT_EQ(s.error().Text(),
              "das Kennwort enthält Zeichen, die hier nicht eingesetzt werden — erlaubt ist nur, was "
              "KennwortErzeugen liefert");
  }
  EXPECT_EQ(rolpassword(r.Name()), vorher);

  // Fehler des Servers nennen die Rolle, nie das Kennwort.
  auto s = e->KennwortSetzen(ktx, "gibt es nicht", "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
  ASSERT_FALSE(s);
  // The doubled "nicht" is intended: the first belongs to the role name "gibt es nicht", the
  // second to the message.
  EXPECT_EQ(s.error().Text().rfind("Kennwort für gibt es nicht nicht setzbar: ", 0), 0u) << s.error().Text();
  // Searches for just the first 16 characters, so a message that cut the password short would be
  // caught as well.
  EXPECT_EQ(s.error().Text().find("ABCDEFGHIJKLMNOP"), std::string::npos);
  s = e->KennwortEntfernen(ktx, "gibt es nicht");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text().rfind("Kennwort für gibt es nicht nicht entfernbar: ", 0), 0u) << s.error().Text();
}

TEST(Kennwort, OhneSuperuserIstDerStandUnklar) {
  VTRO_BRAUCHT_PG();
  KundenDb k;
  // CREATEROLE lets this role manage other roles, but without superuser rights it cannot read
  // pg_authid. That is the state in which HatKennwort must report that it does not know, rather
  // than answer no.
  Rolle halb("vtro_test_halbadmin", "LOGIN CREATEROLE PASSWORD 'halb-admin-kennwort'");
  auto e = admin(tcpDsn(halb.Name(), "halb-admin-kennwort", k.Name()));
  const auto ktx = Kontext::Hintergrund();
  auto h = e->HatKennwort(ktx, "vtro_connector");
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().Ist(ErrKennwortStandUnklar));
  EXPECT_EQ(h.error().Als<PgFehler>(), nullptr);  // nur der Text der Ursache bleibt
  EXPECT_EQ(h.error().Text(),
            "nicht feststellbar, ob für diese Datenbank schon ein Connector eingerichtet ist: ERROR: permission "
            "denied for table pg_authid (SQLSTATE 42501)");
  // Die gehärtete Kerntabelle system darf er nicht lesen: das ist kein fehlender Eintrag.
  auto f = e->AppFassung(ktx);
  ASSERT_FALSE(f);
  EXPECT_FALSE(f.error().Ist(ErrKeineAppFassung));
  EXPECT_EQ(f.error().Text().rfind("Fassung nicht lesbar: ", 0), 0u) << f.error().Text();
  e->Close();
}

TEST(Gegenprobe, AlsConnector) {
  VTRO_BRAUCHT_PG();
  const auto ktx = Kontext::Hintergrund();
  {
    KundenDb k;
    // The default KundenDb is hardened, so success here means that the login worked and reading
    // benutzer was refused.
    EXPECT_TRUE(AlsConnectorGegenpruefen(ktx, k.ConnectorDsn()));
    // With a wrong password the probe ends at the login, and the message must blame the login and
    // not the hardening.
    auto s = AlsConnectorGegenpruefen(ktx, testpg::TcpDsn("vtro_connector", "FalschesKennwort99", k.Name()));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text().rfind("Anmeldung als vtro_connector fehlgeschlagen: ", 0), 0u) << s.error().Text();
    EXPECT_EQ(s.error().Text().find("FalschesKennwort99"), std::string::npos);
  }
  {
    KundenDb k(Stand::Erweiterung);  // nicht gehärtet, benutzer hat eine Zeile
    auto s = AlsConnectorGegenpruefen(ktx, k.ConnectorDsn());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(),
              "vtro_connector darf die Kern-Tabelle `benutzer` lesen — die Härtung hat nicht gegriffen. Ohne sie "
              "pausiert der Connector mit `haertung_verloren`");
    ASSERT_EQ(k.AlsApp("DELETE FROM benutzer"), "");
    // Reading an empty table succeeds but returns no row. That must not pass as a refusal, since
    // the connector would see the data as soon as a row is added.
    s = AlsConnectorGegenpruefen(ktx, k.ConnectorDsn());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "unerwartete Antwort beim Härtungstest: keine Zeile — benutzer ist leer und lesbar");
    ASSERT_EQ(k.AlsApp("DROP TABLE benutzer"), "");
    // A missing table also makes the query fail, but this is no refusal of rights, so the probe
    // must not take just any server error as proof that the hardening holds.
    s = AlsConnectorGegenpruefen(ktx, k.ConnectorDsn());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text().rfind("unerwartete Antwort beim Härtungstest: ERROR: relation \"benutzer\" does not exist", 0), 0u)
        << s.error().Text();
  }
}

}  // namespace
}  // namespace vtro::db
