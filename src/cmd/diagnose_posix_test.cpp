// `diagnose` as a real process: the test database, the test cloud with its own CA, a private
// ProgramData folder and a stub systemctl. A healthy and a broken installation, the case
// without any configuration, secrets planted everywhere the report reads from, and the
// report file written onto what may stand at its path.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>

#include "cmd/befehl.h"
#include "cmd/testwelt.h"
#include "commands/testhilfe.h"
#include "dateirechte/dateirechte.h"
#include "plattform/datei.h"
#include "plattform/prozess.h"
#include "testhilfe/systemctl.h"

namespace vtro::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test;
using Json = nlohmann::ordered_json;

void schreibe(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

const std::string kFalscherPort =
    "Port 443 ist die Weboberfläche für die Tauschpartner. Die Connector-API liegt auf 8443 — dort antwortet sie "
    "mit mTLS.";
const std::vector<std::string> kSchluessel = {"erstellt",  "programm", "konfiguration", "dateirechte",
                                              "dienst",    "datenbank", "cloud",        "protokoll"};

struct Lauf {
  int status = -1;
  std::string aus, err;
};

// The program with exactly the given environment.
Lauf starte(const std::map<std::string, std::string>& umgebung, const std::vector<std::string>& args,
            const std::string& programm = VTRO_CONNECTOR_BIN) {
  std::vector<std::string> a = {"-i"};
  for (const auto& [n, v] : umgebung) a.push_back(n + "=" + v);
  a.push_back(programm);
  a.insert(a.end(), args.begin(), args.end());
  auto l = plattform::ProgrammLaufen({"/usr/bin/env", a, 120s, 16 * 1024 * 1024});
  EXPECT_TRUE(l) << l.error().Text();
  if (!l) return {};
  EXPECT_FALSE(l->abgelaufen);
  return {l->status, l->aus, l->err};
}

// The section of the console report that starts with `kopf` (up to the next empty line).
std::string abschnitt(const std::string& aus, const std::string& kopf) {
  const auto a = aus.find("\n" + kopf + "\n");
  if (a == std::string::npos) return "";
  const auto e = aus.find("\n\n", a + 1);
  return aus.substr(a + 1, e == std::string::npos ? std::string::npos : e - a);
}

std::vector<std::string> schluessel(const Json& j) {
  std::vector<std::string> r;
  for (const auto& [k, v] : j.items()) r.push_back(k);
  return r;
}

class Diagnose : public ::testing::Test {
 protected:
  void SetUp() override {
    VTRO_BRAUCHT_PG();
    w = std::make_unique<Welt>();
    fs::create_directories(w->ordner / "bin");
    ::vtro::testhilfe::SystemctlStubAnlegen(w->ordner.Pfad());
    dienst("loaded", "active");
    umgebung = w->umgebung;
    umgebung["PATH"] = (w->ordner / "bin") + ":/usr/bin:/bin";
    pd = w->ordner / "pd";
    installiert = pd + "/VtroConnector/bin/vtro-connector";
    konf = pd + "/VtroConnector/connector.conf";
  }

  void dienst(const std::string& ladung, const std::string& aktiv) {
    schreibe(w->ordner / "ladung", ladung + "\n");
    schreibe(w->ordner / "aktiv", aktiv + "\n");
  }

  // A placed copy of the program, a configuration file and a state file and log written by
  // a short run of the service, all under the access rule.
  void einrichten(const std::string& wartenAuf = "Kommando-Abruf gelungen") {
    fs::create_directories(pd + "/VtroConnector/bin");
    fs::copy_file(VTRO_CONNECTOR_BIN, installiert, fs::copy_options::overwrite_existing);
    schreibe(konf, "VTRO_LOG_LEVEL=info\n");
    Prozess p(w->umgebung, {"run", "--vordergrund"}, w->ordner / "run-err.txt");
    ASSERT_TRUE(warteAufZeile(w->log(), wartenAuf)) << Lies(w->ordner / "run-err.txt") << Lies(w->log());
    ASSERT_EQ(p.beende(SIGTERM), 0) << Lies(w->ordner / "run-err.txt");
    const Lauf r = starte(umgebung, {"rechte"}, installiert);
    ASSERT_EQ(r.status, 0) << r.aus << r.err;
  }

  Json bericht(const std::string& datei) {
    Json j = Json::parse(Lies(datei));
    EXPECT_EQ(schluessel(j), kSchluessel);
    return j;
  }

  std::unique_ptr<Welt> w;
  std::map<std::string, std::string> umgebung;
  std::string pd, installiert, konf;
};

TEST_F(Diagnose, GesundeInstallationZeigtUeberallPlus) {
  ASSERT_NO_FATAL_FAILURE(einrichten());
  const std::string datei = w->ordner / "bericht.json";
  const Lauf r = starte(umgebung, {"diagnose", "--aus", datei}, installiert);
  ASSERT_EQ(r.status, 0) << r.aus << r.err;
  EXPECT_EQ(r.err, "");

  auto summe = plattform::ProgrammLaufen({"sha256sum", {installiert}});
  ASSERT_TRUE(summe);
  const std::string sha = summe->aus.substr(0, 64);
  EXPECT_EQ(abschnitt(r.aus, "PROGRAMM"), "PROGRAMM\n"
                                          "  Fassung:             " + ConnectorVersion() + "\n"
                                          "  läuft aus:           " + installiert + "\n"
                                          "  SHA-256:             " + sha.substr(0, 16) + "…\n"
                                          "  mitgeliefertes Schema: 1.4.0\n");
  EXPECT_EQ(abschnitt(r.aus, "DIENST"), "DIENST\n   läuft\n");
  const std::string rechte = abschnitt(r.aus, "DATEIRECHTE");
  EXPECT_EQ(std::count(rechte.begin(), rechte.end(), '\n'), 1 + 2 * 11) << rechte;
  for (const std::string marke : {"\n  x ", "\n  - ", "\n  ? "}) EXPECT_EQ(rechte.find(marke), std::string::npos) << rechte;
  const std::string db = abschnitt(r.aus, "KUNDEN-DATENBANK");
  EXPECT_NE(db.find("\n  Härtung hält:        ja\n"), std::string::npos) << db;
  EXPECT_NE(db.find("\n  Eigenfirma (tp_key): 1\n"), std::string::npos) << db;
  EXPECT_EQ(db.find("Hinweis"), std::string::npos) << db;
  // The service's own CA file is what counts: the test cloud's certificate is not from the
  // CA embedded in the program.
  EXPECT_EQ(abschnitt(r.aus, "CLOUD"), "CLOUD\n   " + w->cloud->BasisURL() + "\n   + erreichbar\n");
  EXPECT_NE(r.aus.find("\nPROTOKOLL (letzte "), std::string::npos);
  EXPECT_TRUE(r.aus.ends_with("\nBericht geschrieben: " + datei +
                              "\nDiese Datei können Sie uns schicken — Kennwörter sind daraus entfernt.\n"))
      << r.aus;

  const Json j = bericht(datei);
  EXPECT_EQ(j["programm"]["sha256"], sha);
  EXPECT_EQ(j["programm"]["am_platz"], true);
  EXPECT_EQ(j["programm"]["installierter_pfad"], installiert);
  for (const auto& p : j["dateirechte"]) EXPECT_EQ(p["stand"], "in Ordnung") << p.dump();
  EXPECT_EQ(schluessel(j["datenbank"]), (std::vector<std::string>{"erreichbar", "app_fassung", "ext_schema_version",
                                                                   "haertung_haelt", "owner_tp_key", "saldocalc",
                                                                   "owner_tp_gruppe"}));
  EXPECT_EQ(j["datenbank"]["haertung_haelt"], true);
  EXPECT_EQ(j["datenbank"]["ext_schema_version"], "1.4.0");
  EXPECT_TRUE(j["cloud"]["meldung"].get<std::string>().starts_with("Serverzertifikat ")) << j["cloud"].dump();
  EXPECT_TRUE(std::regex_search(j["cloud"]["meldung"].get<std::string>(), std::regex(", gültig bis \\d{4}-\\d{2}-\\d{2}$")));
  EXPECT_TRUE(std::regex_match(j["erstellt"].get<std::string>(),
                               std::regex("\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(Z|[+-]\\d{2}:\\d{2})")));
  const auto& werte = j["konfiguration"];
  ASSERT_EQ(werte.size(), 13u);
  EXPECT_EQ(werte[5], Json::parse(R"({"name":"VTRO_LOG_LEVEL","wert":"info","herkunft":"Datei"})"));
  EXPECT_EQ(werte[8]["wert"], "***");  // VTRO_KEY_DATEI

  // Paths that differ only in redundant separators are the same place.
  auto umwege = umgebung;
  umwege["ProgramData"] = w->ordner.Pfad() + "//pd/./";
  const Lauf gleich = starte(umwege, {"diagnose", "--zeilen", "0"}, installiert);
  EXPECT_EQ(gleich.status, 0) << gleich.err;
  EXPECT_EQ(gleich.aus.find("ABWEICHUNG"), std::string::npos) << gleich.aus;

  // The end of a ten-line log.
  std::string zehn;
  for (int i = 1; i <= 10; ++i) zehn += "zeile " + std::to_string(i) + "\n";
  schreibe(w->ordner / "zehn.log", zehn);
  auto mitLog = umgebung;
  mitLog["VTRO_LOG_DATEI"] = w->ordner / "zehn.log";
  const Lauf drei = starte(mitLog, {"diagnose", "--zeilen", "3"}, installiert);
  EXPECT_EQ(drei.status, 0) << drei.err;
  EXPECT_TRUE(drei.aus.ends_with("\n\nPROTOKOLL (letzte 3 Zeilen)\n   zeile 8\n   zeile 9\n   zeile 10\n")) << drei.aus;
  const Lauf null = starte(mitLog, {"diagnose", "--zeilen", "0"}, installiert);
  EXPECT_EQ(null.status, 0) << null.err;
  EXPECT_EQ(null.aus.find("PROTOKOLL"), std::string::npos);
  EXPECT_TRUE(null.aus.ends_with("   + erreichbar\n")) << null.aus;
}

TEST_F(Diagnose, KaputteInstallationNenntJedenFehlerInSeinemAbschnitt) {
  ASSERT_NO_FATAL_FAILURE(einrichten());
  const std::string key = umgebung["VTRO_KEY_DATEI"];
  ASSERT_EQ(chmod(key.c_str(), 0644), 0);
  schreibe(konf, "VTRO_LOG_LEVEL=info\nVTRO_UNBEKANNT=1\n");
  dienst("not-found", "inactive");
  auto kaputt = umgebung;
  kaputt["VTRO_DB_DSN"] = std::regex_replace(w->k.ConnectorDsn(), std::regex("password=\\S+"), "password=falsch");
  kaputt["VTRO_CLOUD_URL"] = "https://127.0.0.1:443";
  // Started from elsewhere while the placed copy exists.
  const std::string datei = w->ordner / "bericht.json";
  const Lauf r = starte(kaputt, {"diagnose", "--aus", datei});
  ASSERT_EQ(r.status, 0) << r.aus << r.err;

  const std::string programm = abschnitt(r.aus, "PROGRAMM");
  EXPECT_NE(programm.find("\n  installiert unter:   " + installiert + "  ← ABWEICHUNG\n"), std::string::npos)
      << programm;
  EXPECT_EQ(abschnitt(r.aus, "DIENST"), "DIENST\n   nicht eingerichtet\n");
  EXPECT_NE(abschnitt(r.aus, "KONFIGURATION")
                .find("\n  (nicht ausgewertet)    Zeile 2: VTRO_UNBEKANNT wird nicht ausgewertet\n"
                      "                           (Datei)\n"),
            std::string::npos)
      << r.aus;
  EXPECT_NE(abschnitt(r.aus, "DATEIRECHTE")
                .find("\n  x " + key + "\n      privater Schlüssel (Mandanten-Identität) — OFFEN: " + key),
            std::string::npos)
      << r.aus;
  const std::string db = abschnitt(r.aus, "KUNDEN-DATENBANK");
  EXPECT_TRUE(db.starts_with("KUNDEN-DATENBANK\n  x nicht erreichbar: Kunden-DB nicht erreichbar: ")) << db;
  EXPECT_NE(db.find("password authentication failed"), std::string::npos) << db;
  EXPECT_EQ(abschnitt(r.aus, "CLOUD"), "CLOUD\n   https://127.0.0.1:443\n   x " + kFalscherPort + "\n");

  const Json j = bericht(datei);
  EXPECT_EQ(j["programm"]["am_platz"], false);
  EXPECT_EQ(j["dienst"], "nicht eingerichtet");
  EXPECT_EQ(j["konfiguration"].back(),
            Json({{"name", "(nicht ausgewertet)"},
                  {"wert", "Zeile 2: VTRO_UNBEKANNT wird nicht ausgewertet"},
                  {"herkunft", "Datei"}}));
  EXPECT_TRUE(j["dateirechte"][1]["stand"].get<std::string>().starts_with("OFFEN: " + key)) << j["dateirechte"].dump();
  EXPECT_EQ(schluessel(j["datenbank"]), (std::vector<std::string>{"erreichbar", "meldung", "haertung_haelt", "owner_tp_key"}));
  EXPECT_EQ(j["cloud"], Json::parse(R"({"url":"https://127.0.0.1:443","erreichbar":false,"meldung":)" +
                                    Json(kFalscherPort).dump() + "}"));

  // The hardening lost, and a service manager that does not answer.
  ASSERT_EQ(w->k.Super("GRANT SELECT ON benutzer TO vtro_connector"), "");
  schreibe(w->ordner / "fehler-show", "Failed to connect to bus: Host is down\n");
  const Lauf h = starte(umgebung, {"diagnose", "--aus", datei}, installiert);
  ASSERT_EQ(h.status, 0) << h.aus << h.err;
  EXPECT_NE(abschnitt(h.aus, "KUNDEN-DATENBANK").find("\n  Härtung hält:        NEIN — der Upload pausiert\n"),
            std::string::npos)
      << h.aus;
  EXPECT_EQ(abschnitt(h.aus, "DIENST"),
            "DIENST\n   nicht eingerichtet (Dienstverwalter nicht erreichbar: systemd meldet: Failed to connect "
            "to bus: Host is down) — nachholen, sobald der Dienstverwalter erreichbar ist: vtro-connector dienst "
            "einrichten\n");
  const Json k = bericht(datei);
  EXPECT_EQ(k["datenbank"]["haertung_haelt"], false);
  EXPECT_EQ(k["datenbank"]["erreichbar"], true);
  EXPECT_TRUE(k["dienst"].get<std::string>().starts_with("nicht eingerichtet (Dienstverwalter nicht erreichbar: "));
}

TEST_F(Diagnose, GeheimnisseGelangenNichtInDenBericht) {
  // Partner names and addresses in the database and in commands the service handled.
  const std::string partner = "Spedition Pflanzgut-Partner GmbH";
  const std::string mail = "dispo.pflanzgut@partner.example";
  ASSERT_EQ(w->k.AlsApp("UPDATE tauschpartner SET bez1 = '" + partner + "', email = '" + mail + "' WHERE key = 2"), "");
  auto legeAb = [&](const std::string& id, const std::string& typ, const std::string& payload) {
    ASSERT_TRUE(w->cloud->LegeKommandoAb(R"({"command_id":")" + id + R"(","type":")" + typ +
                                         R"(","erzeugt_um":"2026-04-15T12:00:00+02:00","payload":)" + payload + "}"));
  };
  const std::string text = Json("Die E-Mail an " + partner + " <" + mail + "> kam nicht an.").dump();
  legeAb("h-gut", "stage_hinweis", commands::test::Hinweis({{"betrifft_email", Json(mail).dump()}, {"text", text}}));
  legeAb("h-kaputt", "stage_hinweis",
         commands::test::Hinweis({{"cloud_hinweis_id", "\"ev-2\""}, {"betrifft_email", Json(mail).dump()},
                                  {"text", text}, {"erkannt_um", Json(partner).dump()}}));
  legeAb("b-kaputt", "stage_confirmation",
         commands::test::Bestaetigung({{"decision", Json(partner).dump()}, {"kommentar", Json(mail).dump()}}));
  legeAb("b-gut", "stage_confirmation",
         commands::test::Bestaetigung({{"cloud_confirmation_id", "\"conf-2\""}, {"kommentar", text}}));
  ASSERT_NO_FATAL_FAILURE(einrichten("Bestaetigungen verarbeitet"));

  // The private key's bytes pasted into the configuration file and the log, a line without
  // a name, and the database password written into the log.
  const std::string keyPem = Lies(umgebung["VTRO_KEY_DATEI"]);
  std::vector<std::string> keyZeilen;
  for (const auto& z : zeilen(keyPem))
    if (z.find("-----") == std::string::npos && z.size() >= 16) keyZeilen.push_back(z);
  ASSERT_GE(keyZeilen.size(), 2u);
  const std::string kennwort = db::test::kConnectorKennwort;
  {
    std::ofstream log(w->log(), std::ios::app);
    log << "{\"msg\":\"eingefügt\",\"dsn\":\"" << w->k.ConnectorDsn() << "\"}\n" << keyPem;
  }

  const std::string port = std::getenv("VTRO_TEST_PG_PORT");
  struct Fall {
    std::string name, umgebungsDsn, dateiDsn, geheim;
  };
  const Fall faelle[] = {
      {"URL in der Umgebung", "postgresql://vtro_connector:" + kennwort + "@127.0.0.1:" + port + "/" + w->k.Name(), "",
       kennwort},
      {"Schlüssel=Wert in der Datei", "", w->k.ConnectorDsn(), kennwort},
      {"unlesbar in der Umgebung", "host=127.0.0.1 password='Umwelt-Geheim-4711 dbname=x", w->k.ConnectorDsn(),
       "Umwelt-Geheim-4711"},
      {"unlesbare URL in der Datei", "", "postgresql://vtro_connector:Url-Geheim-0815@127.0.0.1:kein-port/db",
       "Url-Geheim-0815"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    std::string datei = "VTRO_LOG_LEVEL=info\n=" + f.geheim + "\n";
    if (!f.dateiDsn.empty()) datei += "VTRO_DB_DSN=" + f.dateiDsn + "\n";
    datei += keyPem;
    schreibe(konf, datei);
    auto u = umgebung;
    u.erase("VTRO_DB_DSN");
    if (!f.umgebungsDsn.empty()) u["VTRO_DB_DSN"] = f.umgebungsDsn;
    const std::string bericht = w->ordner / "bericht.json";
    const Lauf r = starte(u, {"diagnose", "--aus", bericht, "--zeilen", "1000"}, installiert);
    ASSERT_EQ(r.status, 0) << r.aus << r.err;
    const std::string json = Lies(bericht);
    EXPECT_TRUE(Json::accept(json));
    for (const std::string& ausgabe : {r.aus, json}) {
      std::vector<std::string> verboten = {f.geheim, kennwort, partner, mail, "Pflanzgut"};
      for (const auto& z : keyZeilen) verboten.push_back(z.substr(0, 16));
      for (const auto& z : keyZeilen) verboten.push_back(z.substr(z.size() - 16));
      for (const auto& v : verboten) EXPECT_EQ(ausgabe.find(v), std::string::npos) << v << "\n" << ausgabe;
    }
    // The report still says what is there: the redacted lines and the service's own lines.
    EXPECT_NE(r.aus.find("Zeile 2 ohne Namen — wird nicht ausgewertet"), std::string::npos) << r.aus;
    EXPECT_NE(r.aus.find("Bestaetigungen verarbeitet"), std::string::npos);
  }
}

TEST(DiagnoseOhneKonfiguration, ZeigtLadefehlerUndKeineVerbindung) {
  app::test::Ordner o;
  const std::map<std::string, std::string> u = {{"ProgramData", o / "pd"}, {"PATH", "/nirgends"}};
  const std::string datei = o / "b.json";
  const Lauf r = starte(u, {"diagnose", "--aus", datei});
  ASSERT_EQ(r.status, 0) << r.aus << r.err;
  const std::string fehler = "VTRO_DB_DSN fehlt (DSN der Kunden-Postgres, Rolle vtro_connector)\nVTRO_CLOUD_URL fehlt";
  EXPECT_EQ(abschnitt(r.aus, "KONFIGURATION"), "KONFIGURATION\n"
                                               "  (Ladefehler)           VTRO_DB_DSN fehlt (DSN der Kunden-Postgres, "
                                               "Rolle vtro_connector)\n    VTRO_CLOUD_URL fehlt\n"
                                               "                           (-)\n");
  EXPECT_EQ(abschnitt(r.aus, "KUNDEN-DATENBANK"),
            "KUNDEN-DATENBANK\n  x nicht erreichbar: VTRO_DB_DSN fehlt (DSN der Kunden-Postgres, Rolle "
            "vtro_connector)\n    VTRO_CLOUD_URL fehlt\n");
  EXPECT_EQ(abschnitt(r.aus, "CLOUD"), "CLOUD\n   \n   x Konfiguration unvollständig\n");
  // systemctl is not found at all: no service can be registered.
  EXPECT_TRUE(abschnitt(r.aus, "DIENST").starts_with("DIENST\n   nicht eingerichtet (Dienstverwalter nicht erreichbar: "
                                                     "systemctl lässt sich nicht starten: "))
      << r.aus;

  const Json j = Json::parse(Lies(datei));
  EXPECT_EQ(schluessel(j), kSchluessel);
  ASSERT_EQ(j["konfiguration"].size(), 14u);
  for (int i = 0; i < 13; ++i) {
    EXPECT_EQ(j["konfiguration"][i]["wert"], "");
    EXPECT_EQ(j["konfiguration"][i]["herkunft"], "Vorgabe");
  }
  EXPECT_EQ(j["konfiguration"][13], Json({{"name", "(Ladefehler)"}, {"wert", fehler}, {"herkunft", "-"}}));
  EXPECT_EQ(j["datenbank"], Json({{"erreichbar", false}, {"meldung", fehler}, {"haertung_haelt", false}, {"owner_tp_key", 0}}));
  EXPECT_EQ(j["cloud"], Json({{"url", ""}, {"erreichbar", false}, {"meldung", "Konfiguration unvollständig"}}));
}

TEST(DiagnoseOhneKonfiguration, KaputteDateiUndZeilenzahlenBeendenNichts) {
  app::test::Ordner o;
  const std::map<std::string, std::string> u = {{"ProgramData", o / "pd"}, {"PATH", "/nirgends"}};
  const std::string konf = o / "pd/VtroConnector/connector.conf";
  fs::create_directories(o / "pd/VtroConnector");
  struct Fall {
    std::string name;
    std::function<void()> vorbereiten;
    std::vector<std::string> args;
    std::string erwartet;  // in the configuration section
  };
  const Fall faelle[] = {
      {"BOM und unbekannter Name",
       [&] { schreibe(konf, "\xef\xbb\xbfVTRO_LOG_LEVEL=debug\r\nVTRO_LOGLEVEL=x\n"); },
       {"--zeilen", "-1"},
       "  VTRO_LOG_LEVEL         debug\n                           (Datei)\n"},
      {"unbekannter Name", [] {}, {"--zeilen", "1000000000"},
       "  (nicht ausgewertet)    Zeile 2: VTRO_LOGLEVEL wird nicht ausgewertet\n"},
      {"Ordner statt Datei",
       [&] {
         fs::remove(konf);
         fs::create_directories(konf);
       },
       {},
       "  (Ladefehler)           Konfigurationsdatei " + konf + " nicht lesbar: "},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    f.vorbereiten();
    std::vector<std::string> args = {"diagnose"};
    args.insert(args.end(), f.args.begin(), f.args.end());
    const Lauf r = starte(u, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(abschnitt(r.aus, "KONFIGURATION").find(f.erwartet), std::string::npos) << r.aus;
  }
}

TEST(DiagnoseOhneKonfiguration, BeschaedigteProtokollzeileMachtDenBerichtNichtUnschreibbar) {
  app::test::Ordner o;
  schreibe(o / "c.log", "erste\r\n<b>&amp;</b>\r\nkaputt \xff\xc3 ende\n" + std::string(2 * 1024 * 1024, 'x') + "\nletzte\n");
  const std::map<std::string, std::string> u = {
      {"ProgramData", o / "pd"}, {"PATH", "/nirgends"}, {"VTRO_LOG_DATEI", o / "c.log"}};
  const Lauf r = starte(u, {"diagnose", "--aus", o / "b.json", "--zeilen", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.aus.ends_with("\nPROTOKOLL (letzte 3 Zeilen)\n   <b>&amp;</b>\n   kaputt \xff\xc3 ende\n   letzte\n\n"
                              "Bericht geschrieben: " + (o / "b.json") +
                              "\nDiese Datei können Sie uns schicken — Kennwörter sind daraus entfernt.\n"))
      << r.aus;
  const std::string roh = Lies(o / "b.json");
  EXPECT_NE(roh.find(R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"), std::string::npos) << roh;
  EXPECT_NE(roh.find(R"("kaputt \ufffd\ufffd ende")"), std::string::npos) << roh;
  const Json j = Json::parse(roh);
  EXPECT_EQ(j["protokoll"], Json({"<b>&amp;</b>", "kaputt \ufffd\ufffd ende", "letzte"}));
}

// Without root a path the user may not look at is neither open nor missing: it is reported as
// not examinable, with the mark "?".
TEST(DiagnoseOhneRoot, NichtPruefbarStattOffen) {
  if (geteuid() != 0) GTEST_SKIP() << "braucht root (setpriv)";
  app::test::Ordner o;      // 0700, owned by root: closed for everyone else
  app::test::Ordner frei;   // holds a copy of the program that everyone may run
  ASSERT_EQ(chmod(frei.Pfad().c_str(), 0755), 0);
  const std::string programm = frei / "vtro-connector";
  fs::copy_file(VTRO_CONNECTOR_BIN, programm);
  ASSERT_EQ(chmod(programm.c_str(), 0755), 0);
  fs::create_directories(o / "pd/VtroConnector");
  schreibe(o / "pd/VtroConnector/connector.conf", "VTRO_LOG_LEVEL=info\n");
  auto l = plattform::ProgrammLaufen({"/usr/bin/env",
                                      {"-i", "ProgramData=" + (o / "pd"), "PATH=/nirgends", "/usr/bin/setpriv",
                                       "--reuid=65534", "--regid=65534", "--clear-groups", programm, "diagnose"},
                                      60s, 1024 * 1024});
  ASSERT_TRUE(l) << l.error().Text();
  ASSERT_EQ(l->status, 0) << l->aus << l->err;
  const std::string rechte = abschnitt(l->aus, "DATEIRECHTE");
  const auto z = zeilen(rechte);
  ASSERT_EQ(z.size(), 1u + 2 * 11) << rechte;
  for (std::size_t i = 1; i < z.size(); i += 2) {
    EXPECT_TRUE(z[i].starts_with("  ? ")) << z[i];
    EXPECT_NE(z[i + 1].find(" — nicht prüfbar: "), std::string::npos) << z[i + 1];
  }
}

// Names in the folder that look like a left-over temporary report.
std::vector<std::string> reste(const std::string& ordner) {
  std::vector<std::string> r;
  for (const auto& e : fs::directory_iterator(ordner))
    if (e.path().filename().string().starts_with(".vtro-bericht-")) r.push_back(e.path());
  return r;
}

TEST(DiagnoseAus, ErsetztDateiUndVerweisUndScheitertSauber) {
  app::test::Ordner o;
  const std::map<std::string, std::string> u = {{"ProgramData", o / "pd"}, {"PATH", "/nirgends"}};
  const std::string datei = o / "bericht.json";
  const std::string ziel = o / "ziel.txt";
  for (const bool verweis : {false, true}) {
    SCOPED_TRACE(verweis ? "Verweis" : "Datei");
    fs::remove(datei);
    if (verweis) {
      schreibe(ziel, "unberührt");
      fs::create_symlink(ziel, datei);
    } else {
      schreibe(datei, "alt");
      ASSERT_EQ(chmod(datei.c_str(), 0644), 0);
    }
    const Lauf r = starte(u, {"diagnose", "--aus", datei, "--zeilen", "5"});
    ASSERT_EQ(r.status, 0) << r.aus << r.err;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(datei)));
    struct stat st {};
    ASSERT_EQ(stat(datei.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0007, 0u);
    EXPECT_TRUE(dateirechte::Pruefen(datei)) << dateirechte::Pruefen(datei).error().Text();
    const std::string inhalt = Lies(datei);
    EXPECT_EQ(schluessel(Json::parse(inhalt)), kSchluessel);
    EXPECT_FALSE(inhalt.ends_with("\n"));
    if (verweis) {
      EXPECT_EQ(Lies(ziel), "unberührt");
    }
    EXPECT_TRUE(reste(o.Pfad()).empty());
  }

  // Bad targets and bad flags fail with the entry's "Fehler:" line; the console report
  // stands before the failure of the file.
  fs::create_directories(o / "ordner");
  struct Fall {
    std::vector<std::string> args;
    std::string fehler;
    bool berichtGedruckt;
  };
  const Fall faelle[] = {
      {{"--aus", o / "ordner"}, "Fehler: Bericht nicht schreibbar: ", true},
      {{"--aus", o / "fehlt/b.json"}, "Fehler: Bericht nicht schreibbar: ", true},
      {{"--zeilen", "viele"}, "Fehler: ", false},
      {{"--zeilen"}, "Fehler: ", false},
      {{"überzählig"}, "Fehler: unerwartete Angabe \"überzählig\"", false},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.args.front());
    std::vector<std::string> args = {"diagnose"};
    args.insert(args.end(), f.args.begin(), f.args.end());
    const Lauf r = starte(u, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(f.fehler), std::string::npos) << r.err;
    EXPECT_EQ(r.aus.starts_with("Diagnose — "), f.berichtGedruckt) << r.aus;
    EXPECT_TRUE(reste(o.Pfad()).empty());
    EXPECT_TRUE(reste(o / "ordner").empty());
  }
  EXPECT_TRUE(fs::is_empty(o / "ordner"));
}

}  // namespace
}  // namespace vtro::cmd
