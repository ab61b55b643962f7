// The self-test's judgement pieces in-process: the service's log as files (rotation, restart,
// log level, damaged files), the client certificate's expiry and its bad forms, the database
// evaluation and the locked mode's verdict.
#include "wartung/selbsttest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "certs/testcerts.h"
#include "timeutil/timeutil.h"
#include "deployment/betreiber.h"
#include "plattform/datei.h"
#include "zertifikat/zertifikat.h"

namespace vtro::wartung {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Selbsttest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Times are shown in the machine's local time; the tests fix the zone.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  void SetUp() override { ordner_ = plattform::TempOrdnerAnlegen("vtro-selbsttest-").value(); }
  void TearDown() override { fs::remove_all(ordner_); }

  std::string pfad(const std::string& name) const { return ordner_ + "/" + name; }
  std::string schreib(const std::string& name, const std::string& inhalt) const {
    std::ofstream(pfad(name), std::ios::binary) << inhalt;
    return pfad(name);
  }

  std::string ordner_;
};

std::string zeile(const std::string& zeit, const std::string& msg, const std::string& rest = "") {
  return R"({"time":")" + zeit + R"(","level":"INFO","msg":")" + msg + "\"" + rest + "}\n";
}
std::string crlf(const std::string& z) { return z.substr(0, z.size() - 1) + "\r\n"; }
std::string ohneEnde(const std::string& z) { return z.substr(0, z.size() - 1); }
const std::string kStart = "Kommando-Schleife gestartet";
const std::string kGelungen = "Kommando-Abruf gelungen";
const std::string kGescheitert = "Kommando-Abruf gescheitert";
const std::string kOffen = "ob die Cloud das Zertifikat anerkennt, bleibt offen";

TEST_F(Selbsttest, AnerkennungLautProtokoll) {
  struct Fall {
    const char* name;
    std::string level = "info";
    std::string vorige;                    // content of the newest rotated file ("": none)
    std::string aktuell;                   // content of the log file
    std::string erwartet;                  // the section's lines
    int befunde = 0;
  };
  const std::string f401 = R"(,"fehler":"Cloud-Aufruf fehlgeschlagen (HTTP 401, zertifikat): unbekannt")";
  const std::vector<Fall> faelle = {
      {.name = "401 ohne Kennzeichen: Befund",
       .aktuell = zeile("2026-03-01T09:00:05Z", kStart) + zeile("2026-03-01T09:00:06Z", kGescheitert, f401),
       .erwartet = "  BEFUND        die Cloud weist das Zertifikat des laufenden Dienstes zurück (Protokoll, 01.03.2026 "
                   "10:00:06): Cloud-Aufruf fehlgeschlagen (HTTP 401, zertifikat): unbekannt — der Connector kann so "
                   "weder hochladen noch Bestätigungen abholen. Bitte kurze Mail an " +
                   std::string(deployment::SupportEmail()) + "\n",
       .befunde = 1},
      {.name = "Kennzeichen false: Hinweis",
       .aktuell = zeile("2026-07-01T09:00:06Z", kGescheitert, R"(,"zertifikat_abgewiesen":false)" + f401),
       .erwartet = "  Hinweis       der letzte Kommando-Abruf des Dienstes scheiterte (Protokoll, 01.07.2026 11:00:06): "
                   "Cloud-Aufruf fehlgeschlagen (HTTP 401, zertifikat): unbekannt — " +
                   kOffen + ", bis ein Abruf gelingt\n"},
      {.name = "Neustart setzt zurück",
       .aktuell = zeile("2026-03-01T09:00:06Z", kGelungen) + zeile("2026-03-01T09:10:00+01:00", kStart),
       .erwartet = "  Hinweis       seit dem Start des Dienstes (01.03.2026 09:10:00) steht noch kein Kommando-Abruf im "
                   "Protokoll — in einer Minute noch einmal nachsehen\n"},
      {.name = "gerade rotiert: Stand aus der Vorgängerdatei",
       .vorige = zeile("2026-03-01T09:00:00Z", kStart) + zeile("2026-03-01T09:00:01Z", kGelungen),
       .aktuell = zeile("2026-03-01T09:00:02Z", "Upload-Schleife gestartet"),
       .erwartet = "  in Ordnung    die Cloud hat das Zertifikat des laufenden Dienstes anerkannt (Protokoll, 01.03.2026 "
                   "10:00:01)\n"},
      {.name = "aktuelle Datei entscheidet nach der Vorgängerdatei",
       .vorige = zeile("2026-03-01T09:00:01Z", kGelungen),
       .aktuell = zeile("2026-03-01T09:00:02Z", kGescheitert, R"(,"zertifikat_abgewiesen":true,"fehler":"x")"),
       .erwartet = "  BEFUND        die Cloud weist das Zertifikat des laufenden Dienstes zurück (Protokoll, 01.03.2026 "
                   "10:00:02): x — der Connector kann so weder hochladen noch Bestätigungen abholen. Bitte kurze Mail "
                   "an " + std::string(deployment::SupportEmail()) + "\n",
       .befunde = 1},
      {.name = "Stufe warn: offen",
       .level = "warn",
       .aktuell = zeile("2026-03-01T09:00:06Z", kGescheitert, f401),
       .erwartet = "  Hinweis       VTRO_LOG_LEVEL=warn — der Dienst protokolliert Start und gelungene Abrufe erst ab "
                   "Stufe info; ob die Cloud das Zertifikat anerkennt, bleibt offen\n"},
      {.name = "Stufe debug liest",
       .level = "debug",
       .aktuell = zeile("2026-03-01T09:00:06Z", kGelungen),
       .erwartet = "  in Ordnung    die Cloud hat das Zertifikat des laufenden Dienstes anerkannt (Protokoll, 01.03.2026 "
                   "10:00:06)\n"},
      {.name = "leeres Protokoll",
       .aktuell = "",
       .erwartet = "  Hinweis       im Protokoll des Dienstes steht kein Kommando-Abruf — " + kOffen + "\n"},
      {.name = "CRLF, ungültiges UTF-8 und eine letzte Zeile ohne Ende",
       .aktuell = "\xff\xfe kaputt\r\n" + crlf(zeile("2026-03-01T09:00:05Z", kStart)) +
                  crlf(zeile("2026-03-01T09:00:06Z", kGelungen)) +
                  ohneEnde(zeile("2026-03-01T09:00:07Z", kGescheitert, R"(,"fehler":"Zeitlimit")")),
       .erwartet = "  Hinweis       der letzte Kommando-Abruf des Dienstes scheiterte (Protokoll, 01.03.2026 "
                   "10:00:07): Zeitlimit — " + kOffen + ", bis ein Abruf gelingt\n"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    fs::remove_all(ordner_);
    fs::create_directories(ordner_);
    config::Config cfg;
    cfg.LogLevel = f.level;
    cfg.LogDatei = schreib("connector.log", f.aktuell);
    if (!f.vorige.empty()) {
      // An older rotated file that must lose against the newest one.
      schreib("connector-2026-02-28T23-59-59.log", zeile("2026-02-28T22:00:00Z", kGescheitert, f401));
      schreib("connector-2026-03-01T10-00-00.log", f.vorige);
    }
    std::ostringstream aus;
    Befundliste l(aus);
    anerkennungPruefen(l, cfg);
    EXPECT_EQ(aus.str(), f.erwartet);
    EXPECT_EQ(l.Befunde(), f.befunde);
  }
}

TEST_F(Selbsttest, VorgaengerdateiNurAlsGewoehnlicheDateiNebenDerAktuellen) {
  schreib("connector.log", "");
  schreib("connector-2026-03-01T10-00-00.log", "");
  schreib("connector-2026-03-02T10-00-00.txt", "");  // other extension
  schreib("connectorX-2026-03-03T10-00-00.log", "");  // other stem
  fs::create_directory(pfad("connector-2026-03-04T10-00-00.log"));
  fs::create_symlink(pfad("connector-2026-03-01T10-00-00.log"), pfad("connector-2026-03-05T10-00-00.log"));
  EXPECT_EQ(vorigeProtokolldatei(pfad("connector.log")), pfad("connector-2026-03-01T10-00-00.log"));

  // Without an extension the stem is the whole name.
  schreib("dienst", "");
  schreib("dienst-1", "");
  schreib("dienst-2.alt", "");
  EXPECT_EQ(vorigeProtokolldatei(pfad("dienst")), pfad("dienst-2.alt"));

  // A folder that cannot be listed: no predecessor, no error.
  EXPECT_EQ(vorigeProtokolldatei(pfad("fehlt/connector.log")), std::nullopt);
}

TEST_F(Selbsttest, UnlesbaresProtokollLaesstDieAnerkennungOffen) {
  const std::string lang = zeile("2026-03-01T09:00:01Z", kGelungen) + std::string(2 << 20, 'x') + "\n" +
                           zeile("2026-03-01T09:00:02Z", kGelungen);
  fs::create_directory(pfad("ordner.log"));
  struct Fall {
    std::string logDatei;
    std::string erwartet;  // the hint's beginning
  };
  const std::vector<Fall> faelle = {
      {"", "  Hinweis       Protokoll des Dienstes nicht lesbar (der Dienst schreibt kein Protokoll als Datei "
           "(VTRO_LOG_DATEI ist leer)) — " + kOffen + "\n"},
      {pfad("fehlt.log"), "  Hinweis       Protokoll des Dienstes nicht lesbar (open " + pfad("fehlt.log") + ": "},
      {pfad("ordner.log"), "  Hinweis       Protokoll des Dienstes nicht lesbar ("},
      {schreib("lang.log", lang), "  Hinweis       Protokoll des Dienstes nicht lesbar (" + pfad("lang.log") +
                                      ": eine Zeile ist länger als 1 MiB) — " + kOffen + "\n"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.logDatei);
    config::Config cfg;
    cfg.LogLevel = "info";
    cfg.LogDatei = f.logDatei;
    std::ostringstream aus;
    Befundliste l(aus);
    anerkennungPruefen(l, cfg);
    EXPECT_EQ(aus.str().rfind(f.erwartet, 0), 0u) << aus.str();
    EXPECT_TRUE(aus.str().ends_with(" — " + kOffen + "\n")) << aus.str();
    EXPECT_EQ(l.Befunde(), 0);
  }
}

TEST_F(Selbsttest, ZertifikatNachRestlaufzeitUndForm) {
  auto ca = testcerts::Erzeuge({.CN = "Test-CA", .CA = true});
  ASSERT_TRUE(ca) << ca.error().Text();
  auto client = testcerts::Erzeuge({.CN = "mandant-4711", .EKU = {"clientAuth"}}, &*ca);
  ASSERT_TRUE(client) << client.error().Text();
  const std::string cert = schreib("client.crt", client->CertPem);
  const auto bis = zertifikat::ErstesZertifikat(client->CertPem).value().GueltigBis;
  const auto t = std::chrono::system_clock::to_time_t(bis);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char tag[16];
  std::strftime(tag, sizeof tag, "%d.%m.%Y", &tm);

  struct Fall {
    std::chrono::seconds rest;  // remaining time at the check
    std::string erwartet;
  };
  const std::vector<Fall> faelle = {
      {24h * 400, "  in Ordnung    gültig bis " + std::string(tag) + " (mandant-4711)\n"},
      // The service's thresholds: a warning from 30 days left, a finding from 7.
      {24h * 30 + 1s, "  in Ordnung    gültig bis " + std::string(tag) + " (mandant-4711)\n"},
      {24h * 30, "  Hinweis       läuft in 30 Tagen ab (" + std::string(tag) + ") — bitte bald bei uns melden\n"},
      {24h * 29 + 23h, "  Hinweis       läuft in 29 Tagen ab (" + std::string(tag) + ") — bitte bald bei uns melden\n"},
      {24h * 7 + 1s, "  Hinweis       läuft in 7 Tagen ab (" + std::string(tag) + ") — bitte bald bei uns melden\n"},
      {24h * 7, "  BEFUND        läuft in 7 Tagen ab (" + std::string(tag) + ") — bitte bei uns melden\n"},
      {24h + 1h, "  BEFUND        läuft in 1 Tag ab (" + std::string(tag) + ") — bitte bei uns melden\n"},
      {1s, "  BEFUND        läuft in 0 Tagen ab (" + std::string(tag) + ") — bitte bei uns melden\n"},
      {0s, "  BEFUND        ABGELAUFEN am " + std::string(tag) + " — bitte bei uns melden\n"},
      {-24h * 3, "  BEFUND        ABGELAUFEN am " + std::string(tag) + " — bitte bei uns melden\n"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.rest.count());
    std::ostringstream aus;
    Befundliste l(aus);
    zertifikatBefund(l, cert, bis - f.rest);
    EXPECT_EQ(aus.str(), f.erwartet);
    EXPECT_EQ(l.Befunde(), f.erwartet.starts_with("  BEFUND") ? 1 : 0);
  }
}

TEST_F(Selbsttest, ZertifikatInSchlechterForm) {
  auto ausweis = testcerts::Erzeuge({.CN = "mandant-4711", .EKU = {"clientAuth"}}).value();
  fs::create_directory(pfad("ordner.crt"));
  const std::string kaputt = "-----BEGIN CERTIFICATE-----\nAAECAwQ=\n-----END CERTIFICATE-----\n";
  struct Fall {
    std::string pfad;
    std::string erwartet;  // the whole line, or its beginning when it ends in "…"
  };
  const std::vector<Fall> faelle = {
      {pfad("fehlt.crt"), "  BEFUND        " + pfad("fehlt.crt") + " nicht lesbar: nicht vorhanden\n"},
      {pfad("ordner.crt"), "  BEFUND        " + pfad("ordner.crt") + " nicht lesbar: keine gewöhnliche Datei\n"},
      {schreib("gross.crt", std::string(2 << 20, 'A')),
       "  BEFUND        " + pfad("gross.crt") + " nicht lesbar: größer als 1 MiB\n"},
      {schreib("text.crt", "kein PEM\n"), "  BEFUND        " + pfad("text.crt") + " ist kein PEM-Zertifikat\n"},
      {schreib("leer.crt", ""), "  BEFUND        " + pfad("leer.crt") + " ist kein PEM-Zertifikat\n"},
      {schreib("schluessel-zuerst.crt", ausweis.KeyPem + ausweis.CertPem),
       "  BEFUND        " + pfad("schluessel-zuerst.crt") +
           " nicht auswertbar: der erste PEM-Block ist vom Typ \"PRIVATE KEY\", kein Zertifikat\n"},
      {schreib("kaputt.crt", kaputt), "  BEFUND        " + pfad("kaputt.crt") + " nicht auswertbar: …"},
  };
  const std::string schluesselZeile(ausweis.KeyPem.substr(28, 40));  // a piece of the key's base64
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.pfad);
    std::ostringstream aus;
    Befundliste l(aus);
    zertifikatBefund(l, f.pfad, std::chrono::system_clock::now());
    if (f.erwartet.ends_with("…")) {
      EXPECT_EQ(aus.str().rfind(f.erwartet.substr(0, f.erwartet.size() - 3), 0), 0u) << aus.str();
    } else {
      EXPECT_EQ(aus.str(), f.erwartet);
    }
    EXPECT_EQ(l.Befunde(), 1);
    EXPECT_EQ(aus.str().find(schluesselZeile), std::string::npos);
  }
}

TEST(SelbsttestDatenbank, BefundeAusSysteminfoUndHaertung) {
  db::SystemInfo gut{.DBVersion = "3.3.7", .Saldocalc = "1", .ExtSchemaVersion = "1.4.0", .OwnerTPKey = 7};
  struct Fall {
    const char* name;
    basis::Ergebnis<db::SystemInfo> si;
    basis::Ergebnis<bool> haertung;
    std::string erwartet;
    int befunde;
  };
  auto mit = [&](auto aendern) {
    db::SystemInfo s = gut;
    aendern(s);
    return s;
  };
  const std::string haertungOk = "  in Ordnung    Härtung greift — der Kern ist verschlossen\n";
  const std::vector<Fall> faelle = {
      {"alles gut", gut, true,
       "  in Ordnung    Veltrano 3.3.7, Schema 1.4.0\n  in Ordnung    Eigenfirma: Tauschpartner 7\n" + haertungOk, 0},
      {"Systeminfo unlesbar", basis::Error("Relation fehlt"), true,
       "  BEFUND        vtro_ext.v_systeminfo nicht lesbar: Relation fehlt\n" + haertungOk, 1},
      {"keine Eigenfirma, saldocalc 2, beide Gruppen, Härtung verloren",
       mit([](db::SystemInfo& s) {
         s.OwnerTPKey = 0;
         s.Saldocalc = "2";
         s.OwnerTPGruppe = "Nord";
         s.OwnerLTGruppe = "Paletten";
       }),
       false,
       "  in Ordnung    Veltrano 3.3.7, Schema 1.4.0\n"
       "  BEFUND        keine Eigenfirma gesetzt (vtro_ext.config['owner_tp_key']) — der Connector pausiert damit\n"
       "  BEFUND        system.saldocalc hat den unerwarteten Wert \"2\" (erlaubt: \"0\" oder \"1\") — die "
       "Saldo-Richtung wäre geraten. Beim nächsten Neuaufbau bricht der Payload-Bau damit ab, danach lädt der "
       "Connector nichts mehr hoch (Protokoll: „Payload-Bau: …\"); die Bestätigungen betrifft das nicht. Abhilfe: im "
       "Veltrano „Datenbank Einstellungen\" öffnen, das Häkchen „Saldoberechnung: Eingang-Ausgang / Ausgang-Eingang\" "
       "einmal umschalten und wieder zurück, dann OK — erst eine Änderung lässt es speichern, und dabei schreibt es 0 "
       "oder 1.\n"
       "  Hinweis       Gruppen-Einschraenkung aktiv — es wird nur ein Ausschnitt ausgewertet: ausgewertet werden nur "
       "die Tauschpartner und Ladungsträger der Gruppe „Nord\", wie im Veltrano mit gesperrtem Gruppenfilter. Was "
       "nicht zur Gruppe gehört, fehlt in den Aufstellungen.\n"
       "  BEFUND        die Härtung greift nicht — vtro_connector kommt an das Kernschema. Sonst hält sie ein "
       "Event-Trigger, auch nach einem Update oder dem Rückweg des Veltranos; die Installationsdatei starten und "
       "„Härtung prüfen und erneuern\" wählen.\n",
       3},
      {"Eigenfirma negativ, nur Ladungsträgergruppe, Härtung nicht prüfbar",
       mit([](db::SystemInfo& s) {
         s.OwnerTPKey = -3;
         s.OwnerLTGruppe = "Paletten";
       }),
       basis::Error("Verbindung weg"),
       "  in Ordnung    Veltrano 3.3.7, Schema 1.4.0\n"
       "  BEFUND        Eigenfirma ungültig (vtro_ext.config['owner_tp_key'] = -3) — der Connector pausiert damit\n"
       "  Hinweis       Gruppen-Einschraenkung aktiv — es wird nur ein Ausschnitt ausgewertet: ausgewertet werden nur "
       "die Ladungsträger der Gruppe „Paletten\", wie im Veltrano mit gesperrtem Gruppenfilter. Was nicht zur Gruppe "
       "gehört, fehlt in den Aufstellungen.\n"
       "  BEFUND        Härtung nicht prüfbar: Verbindung weg\n",
       2},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    std::ostringstream aus;
    Befundliste l(aus);
    datenbankBefunde(l, f.si, f.haertung);
    EXPECT_EQ(aus.str(), f.erwartet);
    EXPECT_EQ(l.Befunde(), f.befunde);
  }
  // A version the gate refuses: its reason and code.
  std::ostringstream aus;
  Befundliste l(aus);
  datenbankBefunde(l, mit([](db::SystemInfo& s) { s.DBVersion = "3.1.0"; }), true);
  EXPECT_EQ(aus.str().rfind("  BEFUND        ", 0), 0u) << aus.str();
  EXPECT_NE(aus.str().find(" Der Connector pausiert damit ("), std::string::npos) << aus.str();
}

TEST(SelbsttestGesperrt, UrteilAusBefundenPfadenUndUploadWunsch) {
  const std::string upload =
      "Upload-Nachweis nicht erbracht: Der Dienst hält die Zustandsdatei, und hochladen darf nur einer. "
      "vtro-connector dienst anhalten, dann selftest --mit-upload, danach vtro-connector dienst starten";
  struct Fall {
    int befunde, offen;
    bool mitUpload;
    std::string fehler;  // empty: success with "Kein Befund."
  };
  const std::vector<Fall> faelle = {
      {0, 0, false, ""},
      {0, 0, true, upload},
      {2, 0, false, "2 Befund(e) — siehe oben"},
      {1, 3, true, "1 Befund(e) — siehe oben; 3 Pfad(e) liegen offen — `vtro-connector rechte` schliesst sie; " + upload},
  };
  for (const auto& f : faelle) {
    std::ostringstream aus;
    const auto s = gesperrtUrteil(aus, f.befunde, f.offen, f.mitUpload);
    if (f.fehler.empty()) {
      EXPECT_TRUE(s);
      EXPECT_EQ(aus.str(), "Kein Befund.\n");
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), f.fehler);
      EXPECT_EQ(aus.str(), "");
    }
  }
}

TEST_F(Selbsttest, ZustandsfreieBefundeJeAbschnitt) {
  // Nothing to reach: no database on port 1, no certificate file, the log level hides the log.
  config::Config cfg;
  cfg.DBDSN = "host=127.0.0.1 port=1 user=vtro_connector dbname=veltrano connect_timeout=2";
  cfg.CertDatei = pfad("fehlt.crt");
  cfg.CloudURL = "https://cloud.example:8443";
  cfg.LogLevel = "error";
  cfg.LogDatei = pfad("connector.log");

  einrichtung::NetzErgebnis anerkannt;
  anerkannt.Erreichbar = anerkannt.Anerkannt = true;
  anerkannt.Text = "erreichbar, Serverzertifikat anerkannt";
  anerkannt.GueltigBis = timeutil::ParseInstant("2027-02-03T23:30:00-02:00").value();
  einrichtung::NetzErgebnis ohneAblauf = anerkannt;
  ohneAblauf.GueltigBis = einrichtung::NetzErgebnis::kKeinZeitpunkt;
  einrichtung::NetzErgebnis falscherPort;
  falscherPort.FalscherPort = true;
  falscherPort.Text = "Port 443 ist die Weboberfläche";
  einrichtung::NetzErgebnis weg;
  weg.Text = "nicht erreichbar: Verbindung abgelehnt";

  struct Fall {
    const char* name;
    basis::Ergebnis<einrichtung::NetzErgebnis> netz;
    std::string zeilen;  // the lines of "Weg zur Cloud"
    int befunde;         // findings in total (database and certificate bring two)
  };
  const std::vector<Fall> faelle = {
      {"anerkannt", anerkannt,
       "  in Ordnung    https://cloud.example:8443 — erreichbar, Serverzertifikat anerkannt\n"
       "  in Ordnung    Serverzertifikat gültig bis 04.02.2027\n",
       2},
      {"anerkannt ohne Ablauf", ohneAblauf,
       "  in Ordnung    https://cloud.example:8443 — erreichbar, Serverzertifikat anerkannt\n", 2},
      {"falscher Port", falscherPort, "  BEFUND        Port 443 ist die Weboberfläche\n", 3},
      {"nicht erreichbar", weg, "  Hinweis       nicht erreichbar: Verbindung abgelehnt\n", 2},
      {"CA-Datei unbrauchbar", basis::Error("CA-Datei nicht lesbar: kaputt"),
       "  BEFUND        CA-Datei nicht lesbar: kaputt\n", 3},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    Pruefmittel m;
    m.netz = [&](const config::Config& c) {
      EXPECT_EQ(c.CloudURL, cfg.CloudURL);
      return f.netz;
    };
    std::ostringstream aus;
    const int befunde = zustandsfreieBefunde(basis::Kontext::Hintergrund(), cfg, m, aus);
    EXPECT_EQ(befunde, f.befunde);
    const std::string text = aus.str();
    ASSERT_TRUE(text.starts_with("Datenbank\n  BEFUND        nicht erreichbar: ")) << text;
    const std::string rest = text.substr(text.find("\n\nZertifikat\n"));
    EXPECT_EQ(rest,
              "\n\nZertifikat\n"
              "  BEFUND        " + pfad("fehlt.crt") + " nicht lesbar: nicht vorhanden\n"
              "\nWeg zur Cloud\n" + f.zeilen +
              "\nAnerkennung durch die Cloud (laut Protokoll des Dienstes)\n"
              "  Hinweis       VTRO_LOG_LEVEL=error — der Dienst protokolliert Start und gelungene Abrufe erst ab "
              "Stufe info; ob die Cloud das Zertifikat anerkennt, bleibt offen\n");
  }
}

// The service's last clock reading stands under the network path: a finding when it is too far
// off, else in order; no line without a reading.
TEST_F(Selbsttest, UhrDesDienstesNachAbweichung) {
  config::Config cfg;
  cfg.DBDSN = "host=127.0.0.1 port=1 user=vtro_connector dbname=veltrano connect_timeout=2";
  cfg.CertDatei = pfad("fehlt.crt");
  cfg.CloudURL = "https://cloud.example:8443";
  cfg.LogLevel = "error";
  cfg.StateFile = pfad("state.db");
  einrichtung::NetzErgebnis weg;
  weg.Text = "nicht erreichbar";
  struct Fall {
    const char* name;
    std::string uhr;
    bool kritisch;
    std::string zeile;  // after the network line, "" for none
    int befunde;
  };
  const std::vector<Fall> faelle = {
      {"kritisch", "weicht 600 s von der Cloud ab", true, "  BEFUND        Uhr weicht 600 s von der Cloud ab\n", 3},
      {"knapp", "weicht 30 s von der Cloud ab", false, "  in Ordnung    Uhr weicht 30 s von der Cloud ab\n", 2},
      {"ohne Messung", "", true, "", 2},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    Pruefmittel m;
    m.netz = [&](const config::Config&) -> basis::Ergebnis<einrichtung::NetzErgebnis> { return weg; };
    m.uhr = [&](const std::string& stateFile, bool* kritisch) {
      EXPECT_EQ(stateFile, cfg.StateFile);
      *kritisch = f.kritisch;
      return f.uhr;
    };
    std::ostringstream aus;
    EXPECT_EQ(zustandsfreieBefunde(basis::Kontext::Hintergrund(), cfg, m, aus), f.befunde);
    const std::string text = aus.str();
    const std::string abschnitt = "\nWeg zur Cloud\n  Hinweis       nicht erreichbar\n" + f.zeile +
                            "\nAnerkennung durch die Cloud";
    EXPECT_NE(text.find(abschnitt), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vtro::wartung
