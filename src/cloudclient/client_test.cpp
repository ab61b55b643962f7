// Tests of the cloud client against the local test cloud over mutual TLS on 127.0.0.1.
#include "cloudclient/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <filesystem>
#include <fstream>
#include <thread>

#include "basis/text.h"
#include "certs/testcerts.h"
#include "plattform/datei.h"
#include "state/state.h"
#include "testcloud/testcloud.h"

namespace {

using namespace vtro;
using namespace std::chrono_literals;
using cloudclient::Client;
using cloudclient::Fehler;
using testcloud::Reaktion;
using Uhr = std::chrono::steady_clock;

// Yields null when the error chain holds no Fehler, so callers check the pointer before they look
// at a field. The pointer is used while the result it came from is still held in a local variable
// or parameter.
const Fehler* fehlerIn(const basis::Error& e) { return e.Als<Fehler>(); }

// One test cloud and one set of certificates serve the whole suite, and tests that need a
// different server start their own with starte. Tests take the settings from einst, change the
// field they are about, and build a fresh client with neu, so no connection pool is carried from
// one test to the next.
class Cloud : public ::testing::Test {
 protected:
  // The order matters: the certificates are written into the folder, and starte reads satz_ for
  // the CA that client certificates are checked against, so satz_ has to be set before the cloud
  // starts. A failed ASSERT leaves this function at once and the later pointers stay null.
  static void SetUpTestSuite() {
    auto o = plattform::TempOrdnerAnlegen("vtro-cloud-");
    ASSERT_TRUE(o) << o.error().Text();
    dir_ = *o;
    auto s = testcerts::ErzeugeSatz(dir_);
    ASSERT_TRUE(s) << s.error().Text();
    satz_ = new testcerts::Satz(*s);
    auto c = starte(satz_->Server);
    ASSERT_TRUE(c);
    // Ownership passes from the unique_ptr to the static raw pointer here; TearDownTestSuite
    // deletes it.
    cloud_ = c.release();
  }
  // The cloud goes first, because it was started with paths taken from satz_ and the folder. The
  // folder goes last and takes along whatever the tests put there, such as the outbox database.
  static void TearDownTestSuite() {
    delete cloud_;
    delete satz_;
    std::filesystem::remove_all(dir_);
  }
  // Tests compare request and handshake counts with absolute numbers, so the shared cloud has to
  // start each of them with empty records.
  void SetUp() override { cloud_->Zuruecksetzen(); }

  // A failure is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
  // value. The caller gets null in that case and has to assert on it. The client CA is the same
  // for every server started here, so servers differ in their own identity and in whether they
  // speak TLS.
  static std::unique_ptr<testcloud::TestCloud> starte(const testcerts::Ausweis& server, bool tls = true) {
    auto c = testcloud::TestCloud::Starte({.Tls = tls,
                                           .CertDatei = server.CertDatei,
                                           .KeyDatei = server.KeyDatei,
                                           .ClientCADatei = satz_->CA.CertDatei});
    EXPECT_TRUE(c) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }
  // Without an argument the settings point at the shared cloud, otherwise at the given one. The
  // result is a fresh value, so a test may change single fields without touching other tests.
  // DevMode is not set here, so tests that need it switch it on themselves.
  static cloudclient::Einstellungen einst(const testcloud::TestCloud* cloud = nullptr) {
    return {.CloudURL = (cloud ? cloud : cloud_)->BasisURL(),
            .CertDatei = satz_->Client.CertDatei,
            .KeyDatei = satz_->Client.KeyDatei,
            .CADatei = satz_->CA.CertDatei,
            .ConnectorVersion = "1.4.2"};
  }
  // Meant for settings that New must accept: a refusal is recorded as a test failure and null is
  // returned. The test that expects refusals calls Client::New directly.
  static std::unique_ptr<Client> neu(const cloudclient::Einstellungen& e, cloudclient::Optionen o = {}) {
    auto c = Client::New(e, std::move(o));
    EXPECT_TRUE(c) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }
  static std::string datei(const std::string& name, const std::string& inhalt) {
    const std::string p = dir_ + "/" + name;
    // The stream is a temporary that is destroyed at the end of this statement, so the text is
    // flushed and the file closed before the path is handed out.
    std::ofstream(p) << inhalt;
    return p;
  }

  // A small but complete upload.
  static model::SaldenUpload probe() {
    model::SaldenUpload u;
    u.SchemaVersion = "1.2.0";
    u.UploadID = "6f1c2a5e-8d3b-4c7a-9e21-0b5d7f3a1c44";
    u.ContentHash = std::string(64, 'a');
    u.ErzeugtUm = "2026-05-01T06:00:00+02:00";
    u.Quelle = {.DBVersion = "3.2", .ExtSchemaVersion = "1.0", .ConnectorVersion = "1.4.2", .Saldocalc = "1",
                .SaldoRichtung = 1, .OwnerTPKey = 1, .GelesenUm = "2026-05-01T06:00:00+02:00"};
    u.Periode = "2026-04";
    u.Stichtag = "2026-04-30";
    // The numbers agree with each other: 40 in minus 12 out gives the balance of 28.
    model::SaldoZeile z{.PartnerTPKey = 17, .LtKey = 3, .Eingang = 40, .Ausgang = 12, .Saldo = 28,
                        .LtPriceSaldo = 196.5};
    // Zeit and ZeitISO name the same moment when the ISO text is read as UTC: 1777550400 seconds
    // after 1970 is 2026-04-30 12:00:00. Change them together.
    z.Buchungen.push_back({.BewegungKey = 99, .KopfKey = 55, .Zeit = 1777550400, .ZeitISO = "2026-04-30T12:00:00",
                           .Belegnr = "LS-4711", .KopfText = "Tausch Übergabe", .OwnerSeite = 1});
    u.Salden.push_back(z);
    return u;
  }
  // Serialises a new probe on each call. Comparing it with a received body or its size works
  // because probe returns the same values every time and has no clock or random part.
  static std::string probeJson() {
    auto j = model::ZuJson(probe());
    EXPECT_TRUE(j);
    return j ? *j : "";
  }

  // Goes through the overload that takes the typed upload and serialises it. The outbox test uses
  // the other overload, which takes finished JSON text.
  static basis::Ergebnis<model::UploadResponse> upload(Client& c,
                                                        const basis::Kontext& ctx = basis::Kontext::Hintergrund()) {
    return c.UploadSalden(ctx, probe());
  }
  static basis::Ergebnis<std::vector<model::Command>> poll(Client& c, int wait, int max,
                                                          const basis::Kontext& ctx = basis::Kontext::Hintergrund()) {
    return c.PollCommands(ctx, wait, max);
  }

  static inline std::string dir_;
  static inline testcerts::Satz* satz_ = nullptr;
  static inline testcloud::TestCloud* cloud_ = nullptr;
};

TEST_F(Cloud, UploadPollUndAckSprechenDenVertrag) {
  auto c = neu(einst());
  ASSERT_TRUE(c);
  auto r = upload(*c);
  ASSERT_TRUE(r) << r.error().Text();
  // Comparing the whole record also proves that ZusammengefasstBis is still empty before the cloud
  // is told to name a day.
  EXPECT_EQ(*r, (model::UploadResponse{.UploadID = probe().UploadID, .Status = "accepted"}));
  cloud_->NenneSchnitt("2026-03-31");
  r = upload(*c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ZusammengefasstBis, "2026-03-31");

  ASSERT_TRUE(cloud_->LegeKommandoAb(R"({"command_id":"k1","type":"stage_hinweis","erzeugt_um":"2026-05-01T08:00:00Z",)"
                                     R"("payload":{"cloud_hinweis_id":"h1","art":"mail_bounce"}})"));
  // This command has no erzeugt_um and an empty payload, and the poll still has to deliver it
  // beside the complete one.
  ASSERT_TRUE(cloud_->LegeKommandoAb(R"({"command_id":"k2","type":"stage_confirmation","payload":{}})"));
  auto p = poll(*c, 0, 100);
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_EQ(p->size(), 2u);
  EXPECT_EQ((*p)[0].CommandID, "k1");
  EXPECT_EQ((*p)[0].ErzeugtUm, "2026-05-01T08:00:00Z");
  // The payload is kept as text exactly as the cloud queued it, with cloud_hinweis_id before art.
  // AlsStageHinweis then decodes that text on demand.
  EXPECT_EQ((*p)[0].Payload.text, R"({"cloud_hinweis_id":"h1","art":"mail_bounce"})");
  auto h = (*p)[0].AlsStageHinweis();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Art, "mail_bounce");

  auto a = c->AckCommands(basis::Kontext::Hintergrund(),
                          {{.CommandID = "k1", .Status = "processed", .VerarbeitetUm = "2026-05-01T10:00:00+02:00"},
                           {.CommandID = "k2", .Status = "failed", .Fehler = "unbekannter Partner",
                            .VerarbeitetUm = "2026-05-01T10:00:00+02:00"}});
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(*a, 2);
  // The members arrive in alphabetical order, with fehler before status, although the Ack above is
  // filled with Status before Fehler. This literal depends on that order.
  EXPECT_EQ(cloud_->Acks().at(1),
            R"({"command_id":"k2","fehler":"unbekannter Partner","status":"failed","verarbeitet_um":"2026-05-01T10:00:00+02:00"})");
  p = poll(*c, 0, 100);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->empty());

  // The five requests are upload, upload, poll, ack, poll, so index 0 is the first upload, 2 the
  // first poll and 3 the ack. Adding a call further up shifts these indexes.
  const auto anfragen = cloud_->Anfragen();
  ASSERT_EQ(anfragen.size(), 5u);
  const auto& post = anfragen[0];
  EXPECT_EQ(post.Methode, "POST");
  EXPECT_EQ(post.Ziel, "/v1/salden");
  EXPECT_EQ(post.Body, probeJson());
  EXPECT_EQ(post.KopfWert("Accept"), "application/json");
  EXPECT_EQ(post.KopfWert("User-Agent"), "vtro-connector/1.4.2");
  EXPECT_EQ(post.KopfWert("Content-Type"), "application/json");
  // libcurl can add "Expect: 100-continue" to a request with a body and then wait for the server's
  // go-ahead. The header must not appear at all.
  EXPECT_EQ(post.KopfAnzahl("Expect"), 0);
  // The name comes from the client certificate, so this shows that the client presented it in the
  // handshake and not just that the server was accepted.
  EXPECT_EQ(post.ClientCN, "mandant-4711");
  const auto& get = anfragen[2];
  EXPECT_EQ(get.Ziel, "/v1/commands?wait=0&max=100");
  EXPECT_EQ(get.KopfWert("Accept"), "application/json");
  EXPECT_EQ(get.KopfAnzahl("Content-Type"), 0);
  EXPECT_EQ(get.Body, "");
  EXPECT_EQ(anfragen[3].Ziel, "/v1/commands/ack");
  EXPECT_EQ(anfragen[3].Body.rfind(R"({"acks":[{"command_id":"k1","status":"processed",)", 0), 0u);
}

// A 200 answer is read as the operation's record: members it lacks stay empty, a body that is
// not that record is a failure with Status 200.
TEST_F(Cloud, AntwortMit200MussDenErwartetenDatensatzTragen) {
  auto c = neu(einst());
  ASSERT_TRUE(c);
  const auto ctx = basis::Kontext::Hintergrund();
  struct Fall {
    const char* pfad;
    std::string body;
    bool lesbar;
  };
  // Each operation gets bodies that fail as JSON or have a member of the wrong type, and one
  // object without the expected member. The last kind is readable: "{}" for an ack means 0
  // accepted, and a poll answer with a foreign member means no commands.
  const std::vector<Fall> faelle = {
      {"/v1/salden", "<html>ok</html>", false},
      {"/v1/salden", R"({"upload_id":17})", false},
      {"/v1/salden", "{}", true},
      {"/v1/commands", "", false},
      {"/v1/commands", R"({"commands":{}})", false},
      {"/v1/commands", R"({"weiteres":1})", true},
      {"/v1/commands/ack", "accepted: 2", false},
      {"/v1/commands/ack", R"({"accepted":"2"})", false},
      {"/v1/commands/ack", "{}", true},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(std::string(f.pfad) + " " + f.body);
    cloud_->Reagiere({.Pfad = f.pfad, .Status = 200, .Body = f.body});
    // The three operations return different result types. Collecting their error here lets the
    // checks after the branches treat them alike; an empty optional means the call succeeded.
    std::optional<basis::Error> fehler;
    const std::string pfad = f.pfad;
    if (pfad == "/v1/salden") {
      auto r = c->UploadSalden(ctx, probe());
      if (r) EXPECT_EQ(*r, model::UploadResponse{});
      else fehler = r.error();
    } else if (pfad == "/v1/commands") {
      auto r = c->PollCommands(ctx, 0, 10);
      if (r) EXPECT_TRUE(r->empty());
      else fehler = r.error();
    } else {
      auto r = c->AckCommands(ctx, {{.CommandID = "k1", .Status = "processed"}});
      if (r) EXPECT_EQ(*r, 0);
      else fehler = r.error();
    }
    ASSERT_EQ(!fehler, f.lesbar);
    if (!fehler) continue;
    const Fehler* fe = fehlerIn(*fehler);
    ASSERT_NE(fe, nullptr);
    EXPECT_EQ(fe->Art, cloudclient::ArtSonstig);
    EXPECT_EQ(fe->Status, 200);
    EXPECT_EQ(fe->Nachricht, "Antwort der Cloud nicht lesbar");
    // Bytes stays 0 here even for the upload, which did send a body. The size is reported for
    // answers with a status other than 200, as the test of error answers shows.
    EXPECT_EQ(fe->Bytes, 0);
    ASSERT_TRUE(fe->Ursache);
    EXPECT_EQ(fehler->Text(), "Cloud-Aufruf fehlgeschlagen (HTTP 200): Antwort der Cloud nicht lesbar: " + fe->Ursache->Text());
  }
}

TEST_F(Cloud, NichtSerialisierbarerRequestWirdNichtGesendet) {
  auto c = neu(einst());
  ASSERT_TRUE(c);
  auto u = probe();
  // JSON has no notation for NaN, so serialising fails before a connection is used. That is why
  // the error carries Status 0 together with ArtUngueltig, a kind that otherwise comes with a 400
  // or 422 answer.
  u.Salden[0].LtPriceSaldo = std::numeric_limits<double>::quiet_NaN();
  auto r = c->UploadSalden(basis::Kontext::Hintergrund(), u);
  ASSERT_FALSE(r);
  const Fehler* f = fehlerIn(r.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Art, cloudclient::ArtUngueltig);
  EXPECT_EQ(f->Status, 0);
  EXPECT_EQ(f->Nachricht, "Request nicht serialisierbar");
  ASSERT_TRUE(f->Ursache);
  EXPECT_EQ(r.error().Text(), "Cloud-Aufruf fehlgeschlagen: Request nicht serialisierbar: " + f->Ursache->Text());

  // The byte 0xff cannot occur in UTF-8, so this command ID cannot be written as JSON text either.
  // The ack has to fail in the same way as the upload.
  auto a = c->AckCommands(basis::Kontext::Hintergrund(), {{.CommandID = "k\xff", .Status = "processed"}});
  ASSERT_FALSE(a);
  EXPECT_EQ(fehlerIn(a.error())->Art, cloudclient::ArtUngueltig);
  EXPECT_TRUE(cloud_->Anfragen().empty());
}

// Slashes at the end of the base address are dropped while a path inside it is kept:
// "/mandant/7///" becomes "/mandant/7", and the upload goes to "/mandant/7/v1/salden". Without the
// trimming the target would contain a double slash.
TEST_F(Cloud, BasisadresseOhneSchraegstricheAmEndeUndMitPfadpraefix) {
  for (const auto& [endung, ziel] : std::vector<std::pair<std::string, std::string>>{
           {"//", "/v1/salden"}, {"/", "/v1/salden"}, {"/mandant/7///", "/mandant/7/v1/salden"}}) {
    SCOPED_TRACE(endung);
    // The loop expects exactly one request per ending, so the record is cleared each time. The
    // outcome of the upload itself is ignored; what counts is the target the cloud saw.
    cloud_->Zuruecksetzen();
    auto e = einst();
    e.CloudURL += endung;
    auto c = neu(e);
    ASSERT_TRUE(c);
    EXPECT_NE(c->Basis().back(), '/');
    (void)upload(*c);
    ASSERT_EQ(cloud_->Anfragen().size(), 1u);
    EXPECT_EQ(cloud_->Anfragen()[0].Ziel, ziel);
  }
}

// Error answers of every kind, as the cloud may send them.
TEST_F(Cloud, FehlerantwortenWerdenNachArtEingeordnet) {
  // An empty text means that the full wording is not compared for that case. The content type
  // comes last with a default, so that just the HTML case has to name one.
  struct Fall {
    const char* name;
    int status;
    std::string body;
    cloudclient::Art art;
    std::string code, nachricht, schnitt, text;
    std::string contentType = "application/json";
  };
  // The white space around the document is there to show that the client trims the body before
  // using it as Nachricht.
  const std::string html = "\n  <html><body><h1>Interner Serverfehler</h1></body></html>\n\n";
  // The code schnitt_unplausibel decides the kind under 409 and 422 alike. schnitt_abweichend
  // needs a real calendar day in the form YYYY-MM-DD beside it: "2026-02-30" and "30.04.2026" both
  // fall back to ArtSonstig with an empty Schnitt. A valid day is kept whatever the code, as in
  // the 400 case with wrongly typed members. Nachricht is the message if that is a non-empty
  // string, otherwise the trimmed body. Success codes other than 200, such as 201 and 204, count
  // as failures too.
  const std::vector<Fall> faelle = {
      {"401 leer", 401, "", cloudclient::ArtZertifikat, "", "", "", "Cloud-Aufruf fehlgeschlagen (HTTP 401)"},
      {"409 Version", 409, R"({"code":"db_version","message":"Datenbankversion 3.1 wird nicht unterstützt"})",
       cloudclient::ArtVersion, "db_version", "Datenbankversion 3.1 wird nicht unterstützt", "",
       "Cloud-Aufruf fehlgeschlagen (HTTP 409, db_version): Datenbankversion 3.1 wird nicht unterstützt"},
      {"409 Schnitt guter Tag", 409,
       R"({"code":"schnitt_abweichend","message":"anderer Schnitt","zusammengefasst_bis":"2026-04-30"})",
       cloudclient::ArtSchnittAbweichend, "schnitt_abweichend", "anderer Schnitt", "2026-04-30",
       "Cloud-Aufruf fehlgeschlagen (HTTP 409, schnitt_abweichend): anderer Schnitt"},
      {"409 Schnitt null", 409, R"({"code":"schnitt_abweichend","message":"m","zusammengefasst_bis":null})",
       cloudclient::ArtSonstig, "schnitt_abweichend", "m", "", "Cloud-Aufruf fehlgeschlagen (HTTP 409, schnitt_abweichend): m"},
      {"409 Schnitt Zahl", 409, R"({"code":"schnitt_abweichend","message":"m","zusammengefasst_bis":20260430})",
       cloudclient::ArtSonstig, "schnitt_abweichend", "m", "", ""},
      {"409 Schnitt deutsches Datum", 409, R"({"code":"schnitt_abweichend","message":"m","zusammengefasst_bis":"30.04.2026"})",
       cloudclient::ArtSonstig, "schnitt_abweichend", "m", "", ""},
      {"409 Schnitt 30. Februar", 409, R"({"code":"schnitt_abweichend","message":"m","zusammengefasst_bis":"2026-02-30"})",
       cloudclient::ArtSonstig, "schnitt_abweichend", "m", "", ""},
      {"409 mit schnitt_unplausibel: der Code entscheidet", 409,
       R"({"code":"schnitt_unplausibel","message":"m","zusammengefasst_bis":"2024-02-29"})",
       cloudclient::ArtSchnittUnplausibel, "schnitt_unplausibel", "m", "2024-02-29", ""},
      {"422 mit schnitt_unplausibel ohne Tag", 422, R"({"code":"schnitt_unplausibel"})",
       cloudclient::ArtSchnittUnplausibel, "schnitt_unplausibel", R"({"code":"schnitt_unplausibel"})", "", ""},
      {"400", 400, R"({"code":"payload_invalid","message":"salden fehlt"})", cloudclient::ArtUngueltig,
       "payload_invalid", "salden fehlt", "", "Cloud-Aufruf fehlgeschlagen (HTTP 400, payload_invalid): salden fehlt"},
      {"422", 422, R"({"message":"stichtag ist kein Monatsende"})", cloudclient::ArtUngueltig, "",
       "stichtag ist kein Monatsende", "", "Cloud-Aufruf fehlgeschlagen (HTTP 422): stichtag ist kein Monatsende"},
      {"413", 413, "", cloudclient::ArtZuGross, "", "", "", "Cloud-Aufruf fehlgeschlagen (HTTP 413)"},
      {"201", 201, R"({"upload_id":"x"})", cloudclient::ArtSonstig, "", R"({"upload_id":"x"})", "",
       R"(Cloud-Aufruf fehlgeschlagen (HTTP 201): {"upload_id":"x"})"},
      {"204", 204, "", cloudclient::ArtSonstig, "", "", "", "Cloud-Aufruf fehlgeschlagen (HTTP 204)"},
      {"404", 404, "404 page not found\n", cloudclient::ArtSonstig, "", "404 page not found", "",
       "Cloud-Aufruf fehlgeschlagen (HTTP 404): 404 page not found"},
      {"429", 429, R"({"code":"rate_limited","message":"zu viele Anfragen"})", cloudclient::ArtSonstig,
       "rate_limited", "zu viele Anfragen", "", ""},
      {"500 HTML", 500, html, cloudclient::ArtSonstig, "",
       "<html><body><h1>Interner Serverfehler</h1></body></html>", "",
       "Cloud-Aufruf fehlgeschlagen (HTTP 500): <html><body><h1>Interner Serverfehler</h1></body></html>", "text/html"},
      {"Glieder falschen Typs", 400, R"({"code":5,"message":["x"],"zusammengefasst_bis":"2026-04-30"})",
       cloudclient::ArtUngueltig, "", R"({"code":5,"message":["x"],"zusammengefasst_bis":"2026-04-30"})", "2026-04-30", ""},
      {"leere message", 409, R"( {"code":"db_version","message":""} )", cloudclient::ArtVersion, "db_version",
       R"({"code":"db_version","message":""})", "", ""},
      {"JSON, aber kein Objekt", 400, R"(["schnitt_abweichend"])", cloudclient::ArtUngueltig, "",
       R"(["schnitt_abweichend"])", "", ""},
  };
  auto c = neu(einst());
  ASSERT_TRUE(c);
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    // The scripted answer is used up by the next call to this path, so each case sets its own
    // before uploading.
    cloud_->Reagiere({.Pfad = "/v1/salden", .Status = f.status, .Body = f.body, .ContentType = f.contentType});
    auto r = upload(*c);
    ASSERT_FALSE(r);
    // The record is found through any wrapping.
    const basis::Error aussen = basis::Error::Umhuellen("Outbox: ", r.error());
    const Fehler* fe = fehlerIn(aussen);
    ASSERT_NE(fe, nullptr) << r.error().Text();
    EXPECT_EQ(fe->Art, f.art);
    EXPECT_EQ(fe->Status, f.status);
    EXPECT_EQ(fe->Code, f.code);
    EXPECT_EQ(fe->Nachricht, f.nachricht);
    EXPECT_EQ(fe->Schnitt, f.schnitt);
    // Bytes is the size of the body that went out.
    EXPECT_EQ(fe->Bytes, static_cast<int64_t>(probeJson().size()));
    EXPECT_EQ(fe->Bytes, static_cast<int64_t>(cloud_->Anfragen().back().Body.size()));
    // The cloud did answer, so there is no underlying cause to keep. A cause is expected where no
    // answer came or a 200 body could not be read.
    EXPECT_FALSE(fe->Ursache.has_value());
    EXPECT_EQ(r.error().Text(), fe->Text());
    if (!f.text.empty()) {
      EXPECT_EQ(r.error().Text(), f.text);
    }
  }
  // Without a request body Bytes stays 0.
  cloud_->Reagiere({.Status = 413});
  // The scripted 413 names no path and therefore meets this poll as well. The kind follows from
  // the status alone, although a GET has no body that could be too large.
  auto r = poll(*c, 0, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(fehlerIn(r.error())->Art, cloudclient::ArtZuGross);
  EXPECT_EQ(fehlerIn(r.error())->Bytes, 0);
}

TEST_F(Cloud, AusDerOutboxGehenDieGespeichertenBytesUnveraendertHinaus) {
  // Two uploads through the state file's outbox: one with every optional member present and
  // texts that need escapes, one with the optional members absent.
  auto mitAllem = probe();
  mitAllem.Quelle.Saldocalc = "Zeile 1\nZeile 2\t\"zitiert\" \\ \x01\x1f \xe2\x80\xa8 </script> Größe — ✓";
  mitAllem.Salden[0].Buchungen[0].Bemerkung = "Bemerkung mit \"Anführung\" und \\Rückstrich\\";
  // Very large and very small numbers, here and in the row with 1e-7, are usually written with an
  // exponent. They check that a number keeps its value and its text through storing, decoding and
  // serialising again.
  mitAllem.Salden[0].LtPriceSaldo = 1.5e21;
  mitAllem.Salden[0].Uebertrag = model::Uebertrag{.Anzahl = 2, .Eingang = 5, .Ausgang = 1, .Veingang = 5, .Vausgang = 1};
  mitAllem.Salden.push_back({.PartnerTPKey = 18, .LtKey = 3, .LtPriceSaldo = 1e-7});
  mitAllem.Stammdaten.Tauschpartner = {{.Key = 17, .Kurzbez = "K&S \"Nord\"", .EditTime = 1700000000}};
  mitAllem.Stammdaten.Ladungstraeger = {{.Key = 3, .Kurzbez = "EUR", .Weight = 25.5}};
  mitAllem.Importstand = model::Importstand{.Offen = 3, .AeltesteOffenSeit = "2026-04-29T10:00:00+02:00"};
  mitAllem.ZusammengefasstBis = "2026-03-31";
  auto ohne = probe();
  ohne.Periode = "2026-03";
  ohne.Stichtag = "2026-03-31";
  ohne.Salden[0].LtPriceSaldo.reset();
  ohne.Salden[0].Buchungen[0].KopfText.clear();
  // These two checks guard the premise of the second upload: if probe ever gained one of these
  // members, the case of absent members would no longer be tested.
  ASSERT_FALSE(ohne.Importstand.has_value());
  ASSERT_TRUE(ohne.ZusammengefasstBis.empty());

  const std::string ordner = dir_ + "/outbox";
  auto st = state::State::Open(ordner + "/state.db");
  ASSERT_TRUE(st) << st.error().Text();
  const auto jetzt = timeutil::ParseInstant("2026-05-01T06:00:00+02:00").value();
  ASSERT_TRUE((*st)->Einreihen(mitAllem, jetzt));
  ASSERT_TRUE((*st)->Einreihen(ohne, jetzt));

  auto c = neu(einst());
  ASSERT_TRUE(c);
  const auto ctx = basis::Kontext::Hintergrund();
  // The order is that of queueing. Faellig hands out one entry at a time, and Erledigt at the end
  // of the loop body makes way for the next, so the second round sees the second upload.
  for (const model::SaldenUpload* original : {&mitAllem, &ohne}) {
    SCOPED_TRACE(original->Periode);
    auto e = (*st)->Faellig(jetzt);
    ASSERT_TRUE(e) << e.error().Text();
    ASSERT_TRUE(e->has_value());
    // A reference into e, which lives until the end of this round. Both attempts send this text
    // through the string_view overload, so nothing is serialised between the outbox and the wire.
    const std::string& bytes = (*e)->UploadJson;
    // A rejected attempt reports the size of exactly these bytes.
    cloud_->Reagiere({.Pfad = "/v1/salden", .Status = 413});
    auto abgewiesen = c->UploadSalden(ctx, std::string_view(bytes));
    ASSERT_FALSE(abgewiesen);
    ASSERT_NE(fehlerIn(abgewiesen.error()), nullptr);
    EXPECT_EQ(fehlerIn(abgewiesen.error())->Art, cloudclient::ArtZuGross);
    EXPECT_EQ(fehlerIn(abgewiesen.error())->Bytes, static_cast<int64_t>(bytes.size()));

    // The 413 was used up by the first attempt, so the same bytes now get the cloud's normal
    // answer. A rejected attempt leaves the stored entry as it was.
    auto r = c->UploadSalden(ctx, std::string_view(bytes));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->UploadID, original->UploadID);
    ASSERT_FALSE(cloud_->Uploads().empty());
    const std::string empfangen = cloud_->Uploads().back();
    // What arrives is the stored text, which is what serialising the decoded upload gives, which
    // is the upload that was queued.
    EXPECT_TRUE(empfangen == bytes);
    auto dekodiert = model::AusJson<model::SaldenUpload>(bytes);
    ASSERT_TRUE(dekodiert) << dekodiert.error().Text();
    EXPECT_TRUE(model::ZuJson(*dekodiert).value() == empfangen);
    EXPECT_TRUE(*dekodiert == *original);
    const auto anfrage = cloud_->Anfragen().back();
    EXPECT_EQ(anfrage.KopfWert("Content-Type"), "application/json");
    EXPECT_EQ(anfrage.KopfWert("Accept"), "application/json");
    EXPECT_EQ(anfrage.KopfWert("User-Agent"), "vtro-connector/1.4.2");
    ASSERT_TRUE((*st)->Erledigt((*e)->ID));
  }
  EXPECT_NE(cloud_->Uploads().front().find(R"("saldocalc":"Zeile 1\nZeile 2\t\"zitiert\" \\ \u0001\u001f)"),
            std::string::npos);
  EXPECT_EQ(cloud_->Uploads().back().find("importstand"), std::string::npos);
  ASSERT_TRUE((*st)->Close());
}

// Calls that get no answer: Status 0, kind ArtSonstig, the cause kept in the chain.
template <class T>
void erwarteOhneAntwort(const basis::Ergebnis<T>& r, const std::string& ursacheEnthaelt) {
  // A failing ASSERT leaves just this helper; the calling test carries on with its next line.
  ASSERT_FALSE(r);
  const Fehler* f = fehlerIn(r.error());
  ASSERT_NE(f, nullptr) << r.error().Text();
  EXPECT_EQ(f->Art, cloudclient::ArtSonstig);
  EXPECT_EQ(f->Status, 0);
  // Bytes is 0 even when the call was an upload, because the size is reported with an answer from
  // the cloud and none came.
  EXPECT_EQ(f->Bytes, 0);
  ASSERT_TRUE(f->Ursache.has_value());
  EXPECT_EQ(r.error().Text(), "Cloud-Aufruf fehlgeschlagen: " + f->Ursache->Text());
  EXPECT_NE(f->Ursache->Text().find(ursacheEnthaelt), std::string::npos) << f->Ursache->Text();
}

// Both servers accept the same client CA as the shared cloud, so the server's own identity is the
// one thing that differs. The client has to stop in the handshake: no request, and so none of the
// upload's data, may reach such a server.
TEST_F(Cloud, ServerzertifikatAusFremderCAOderFuerAnderenNamenWirdAbgelehnt) {
  for (const auto* server : {&satz_->FremdServer, &satz_->ServerFalscherName}) {
    SCOPED_TRACE(server->CertDatei);
    auto andere = starte(*server);
    ASSERT_TRUE(andere);
    auto c = neu(einst(andere.get()));
    ASSERT_TRUE(c);
    erwarteOhneAntwort(upload(*c), "SSL");
    EXPECT_TRUE(andere->Anfragen().empty());
  }
}

TEST_F(Cloud, OhneCADateiGiltNurDieEingebetteteCA) {
  // The test CA is offered through every environment variable OpenSSL and libcurl look at for
  // a default trust store; the client must not take it from there.
  const std::string ca = satz_->CA.CertDatei;
  plattform::UmgebungSetzen("SSL_CERT_FILE", ca.c_str());
  plattform::UmgebungSetzen("SSL_CERT_DIR", dir_.c_str());
  plattform::UmgebungSetzen("CURL_CA_BUNDLE", ca.c_str());
  auto e = einst();
  e.CADatei = "";
  auto c = neu(e);
  ASSERT_TRUE(c);
  erwarteOhneAntwort(upload(*c), "certificate");

  // With the test CA standing in for the embedded one, the same setup works.
  auto mitTestCA = neu(e, {.eingebetteteCA = satz_->CA.CertPem});
  ASSERT_TRUE(mitTestCA);
  EXPECT_TRUE(upload(*mitTestCA));
  // The environment belongs to the whole process, so the variables are emptied again before later
  // tests create clients.
  plattform::UmgebungSetzen("SSL_CERT_FILE", "");
  plattform::UmgebungSetzen("SSL_CERT_DIR", "");
  plattform::UmgebungSetzen("CURL_CA_BUNDLE", "");
  // The one request is the second client's. The first client broke off before it sent anything.
  EXPECT_EQ(cloud_->Anfragen().size(), 1u);
}

// Every refusal must end without a request being recorded. Which error the client sees depends on
// timing: under TLS 1.3 the client finishes its side of the handshake before the server has judged
// its certificate, so the alert may arrive only while the request is being sent or the answer
// awaited.
TEST_F(Cloud, ClientzertifikatOhneClientAuthAbgelaufenFremdOderFehlendWeistDieCloudAb) {
  const testcerts::Ausweis keiner;  // development mode: no certificate is shown at all
  for (const testcerts::Ausweis* ausweis : std::initializer_list<const testcerts::Ausweis*>{&satz_->ClientOhneEKU, &satz_->ClientNurServer, &satz_->ClientAbgelaufen,
                                            &satz_->FremdClient, &keiner}) {
    SCOPED_TRACE(ausweis->CertDatei);
    // The refusal count is expected to be exactly 1 in each round, so it has to start from zero.
    cloud_->Zuruecksetzen();
    auto e = einst();
    e.CertDatei = ausweis->CertDatei;
    e.KeyDatei = ausweis->KeyDatei;
    // Client::New refuses settings without certificate and key unless development mode is on. This
    // case needs it to get as far as the handshake.
    e.DevMode = ausweis == &keiner;
    auto c = neu(e);
    ASSERT_TRUE(c);
    const auto r = upload(*c);
    ASSERT_FALSE(r);
    const Fehler* f = fehlerIn(r.error());
    ASSERT_NE(f, nullptr) << r.error().Text();
    EXPECT_EQ(f->Status, 0);
    ASSERT_TRUE(f->Ursache.has_value());
    // When the client reads the cloud's alert, the refusal is known as one; when the cloud has
    // closed the connection before the client's request went out, only the send fails.
    const std::string ursache = f->Ursache->Text();
    EXPECT_EQ(f->Art, ursache.find(" alert ") != std::string::npos ? cloudclient::ArtZertifikat
                                                                   : cloudclient::ArtSonstig)
        << ursache;
    // The cloud counts its refusal right after sending the alert the client reacts to.
    for (int i = 0; i < 100 && cloud_->AbgelehnteClients() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(cloud_->AbgelehnteClients(), 1);
    EXPECT_TRUE(cloud_->Anfragen().empty());
  }
}

TEST(Handshake, NurAlarmeDerGegenseiteZumClientzertifikatSindEineAbweisung) {
  // Two things have to come together for a refusal: the text reports an alert, and that alert is
  // about the certificate or access. "certificate verify failed" lacks the alert and is the
  // client's own finding, while "alert handshake failure" is an alert that does not name the
  // certificate.
  const struct {
    const char* text;
    bool abgewiesen;
  } faelle[] = {
      {"OpenSSL SSL_read: OpenSSL/3.0.19: error:0A000418:SSL routines::tlsv1 alert unknown ca, errno 0", true},
      {"OpenSSL/3.0.19: error:0A000412:SSL routines::sslv3 alert bad certificate", true},
      {"error:0A000415:SSL routines::sslv3 alert certificate expired", true},
      {"error:0A000414:SSL routines::sslv3 alert certificate revoked", true},
      {"error:0A000416:SSL routines::sslv3 alert certificate unknown", true},
      {"error:0A000413:SSL routines::sslv3 alert unsupported certificate", true},
      {"error:0A00045C:SSL routines::tlsv13 alert certificate required", true},
      {"error:0A000419:SSL routines::tlsv1 alert access denied", true},
      // The client's own verdict on the server, and alerts about other things.
      {"SSL certificate problem: unable to get local issuer certificate", false},
      {"error:0A000086:SSL routines::certificate verify failed", false},
      {"error:0A000410:SSL routines::sslv3 alert handshake failure", false},
      {"error:0A00042E:SSL routines::tlsv1 alert protocol version", false},
      {"Failed sending data to the peer (getpeername() failed with errno 107: Transport endpoint is not connected)",
       false},
      {"", false},
  };
  for (const auto& f : faelle) EXPECT_EQ(cloudclient::ZertifikatAbgewiesenImHandshake(f.text), f.abgewiesen) << f.text;
}

// New checks the files before there is any connection, so an address with nothing behind it will
// do. A missing certificate or key gives the same long hint. A file that exists but does not fit
// gets a message naming the path concerned.
TEST_F(Cloud, NewMeldetFehlendeOderUnbrauchbareZertifikate) {
  const std::string leer = datei("leer.pem", "nur Text, kein PEM\n");
  const std::string fehlt = dir_ + "/gibt-es-nicht.pem";
  const std::string mtls =
      "mTLS ist nicht eingerichtet: VTRO_CERT_DATEI und VTRO_KEY_DATEI fehlen. Zuerst `vtro-connector csr` "
      "ausfuehren, das vom Betreiber ausgestellte Zertifikat mit `vtro-connector zertifikat-einlegen` ablegen, "
      "oder fuer den lokalen Test-Stack VTRO_DEV_MODE=1 setzen";
  struct Fall {
    const char* name;
    std::string cert, key, ca;
    std::string text;  // whole text, or its start when it ends in "…"
  };
  const auto& s = *satz_;
  // Paths quoted as the client quotes them; a missing file ends in the system's own words.
  const auto q = [](const std::string& p) { return basis::Quote(p); };
  const std::vector<Fall> faelle = {
      {"ohne Zertifikat", "", s.Client.KeyDatei, "", mtls},
      {"ohne Schlüssel", s.Client.CertDatei, "", "", mtls},
      {"Zertifikatsdatei fehlt", fehlt, s.Client.KeyDatei, "",
       "Client-Zertifikat nicht ladbar: " + fehlt + ": …"},
      {"Schlüssel passt nicht", s.Client.CertDatei, s.FremdClient.KeyDatei, "",
       "Client-Zertifikat nicht ladbar: der private Schlüssel in " + q(s.FremdClient.KeyDatei) +
           " passt nicht zum Zertifikat in " + q(s.Client.CertDatei)},
      {"Schlüssel statt Zertifikat", s.Client.KeyDatei, s.Client.KeyDatei, "",
       "Client-Zertifikat nicht ladbar: kein Zertifikat (PEM) in " + q(s.Client.KeyDatei)},
      {"CA-Datei fehlt", s.Client.CertDatei, s.Client.KeyDatei, fehlt,
       "CA-Datei nicht lesbar: " + fehlt + ": …"},
      {"CA-Datei ohne Zertifikat", s.Client.CertDatei, s.Client.KeyDatei, leer,
       "CA-Kette (" + leer + ") enthält kein verwertbares Zertifikat"},
      {"CA-Datei mit nur einem Schlüssel", s.Client.CertDatei, s.Client.KeyDatei, s.CA.KeyDatei,
       "CA-Kette (" + s.CA.KeyDatei + ") enthält kein verwertbares Zertifikat"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    auto c = Client::New({.CloudURL = "https://127.0.0.1:1", .CertDatei = f.cert, .KeyDatei = f.key, .CADatei = f.ca});
    ASSERT_FALSE(c);
    if (f.text.ends_with("…")) {
      // The ellipsis takes several bytes in UTF-8, so its byte length is cut off the expected
      // text, not one character. What remains must be the start of the message; the system's own
      // wording after it is not compared.
      EXPECT_TRUE(c.error().Text().starts_with(f.text.substr(0, f.text.size() - std::string_view("…").size())))
          << c.error().Text();
    } else {
      EXPECT_EQ(c.error().Text(), f.text);
    }
    // Problems with the setup are plain errors. A Fehler stands for a failed call to the cloud, so
    // code that looks for one must not find it here.
    EXPECT_EQ(c.error().Als<Fehler>(), nullptr);
  }
  // The embedded source is named as such.
  auto c = Client::New({.CloudURL = "https://127.0.0.1:1", .CertDatei = s.Client.CertDatei, .KeyDatei = s.Client.KeyDatei},
                       {.eingebetteteCA = "-----BEGIN CERTIFICATE-----\nkaputt\n-----END CERTIFICATE-----\n"});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "CA-Kette (eingebettet) enthält kein verwertbares Zertifikat");
  // The built-in operator CA is usable.
  EXPECT_TRUE(Client::New({.CloudURL = "https://127.0.0.1:1", .CertDatei = s.Client.CertDatei, .KeyDatei = s.Client.KeyDatei}));
}

TEST_F(Cloud, AbbruchBeendetEinenLaufendenLongPollSofort) {
  auto c = neu(einst());
  ASSERT_TRUE(c);
  auto [ctx, abbrechen] = basis::Kontext::Hintergrund().MitAbbruch();
  // The thread gets its own copy of the cancel function. It waits until the poll has reached the
  // cloud and then a little longer, so that the cancellation hits a call that is already waiting
  // and not one still connecting.
  std::thread t([&, ab = abbrechen] {
    ASSERT_TRUE(cloud_->WarteAufAnfragen(1, 5s));
    std::this_thread::sleep_for(100ms);
    ab();
  });
  const auto start = Uhr::now();
  auto r = poll(*c, 25, 100, ctx);
  const auto dauer = Uhr::now() - start;
  // Joined before any check, since a failing ASSERT would leave the test and destroying a thread
  // that was not joined ends the process.
  t.join();
  erwarteOhneAntwort(r, "GET " + cloud_->BasisURL() + "/v1/commands?wait=25&max=100: abgebrochen");
  // The cancellation can be recognised through the wrapping Fehler, so callers can tell it from a
  // network failure without reading the text. The 2 s bound below is far under the 25 s the poll
  // asked for.
  EXPECT_TRUE(r.error().Ist(basis::ErrAbgebrochen));
  EXPECT_LT(dauer, 2s);

  // An already cancelled context sends nothing.
  cloud_->Zuruecksetzen();
  erwarteOhneAntwort(upload(*c, ctx), "abgebrochen");
  EXPECT_TRUE(cloud_->Anfragen().empty());
}

TEST_F(Cloud, PollGibtNachWartezeitPlusZuschlagAuf) {
  cloudclient::Optionen o;
  // The time limit of a poll is the requested wait plus this margin: 1 s plus 300 ms gives the
  // lower bound of 1300 ms checked below. The cloud holds its answer back for 10 s, so the client
  // has to be the one that gives up.
  o.grenzen.PollZuschlag = 300ms;
  auto c = neu(einst(), o);
  ASSERT_TRUE(c);
  cloud_->Reagiere({.Pfad = "/v1/commands", .Verzoegerung = 10s});
  const auto start = Uhr::now();
  auto r = poll(*c, 1, 100);
  const auto dauer = Uhr::now() - start;
  erwarteOhneAntwort(r, "Zeitlimit überschritten");
  EXPECT_TRUE(r.error().Ist(basis::ErrFristAbgelaufen));
  EXPECT_GE(dauer, 1300ms);
  EXPECT_LT(dauer, 3s);

  // The caller's own deadline bounds the call as well.
  cloud_->Reagiere({.Pfad = "/v1/salden", .Verzoegerung = 10s});
  // The context allows 200 ms, much less than the cloud's delay, and expiry is reported with the
  // same words as the client's own limit.
  auto r2 = upload(*c, basis::Kontext::Hintergrund().MitZeitlimit(200ms));
  erwarteOhneAntwort(r2, "Zeitlimit überschritten");
}

TEST_F(Cloud, AntwortWirdNach8MiBAbgeschnitten) {
  auto c = neu(einst());
  ASSERT_TRUE(c);
  // 8388608 bytes. The first answer is 4096 bytes longer and is cut without an error: Nachricht
  // has exactly the limit as its length and no cause is recorded, so a reader cannot tell from the
  // error that something is missing.
  const size_t max = 8 * 1024 * 1024;
  cloud_->Reagiere({.Pfad = "/v1/salden", .Status = 500, .Body = std::string(max + 4096, 'x'), .ContentType = "text/plain"});
  auto r = upload(*c);
  ASSERT_FALSE(r);
  ASSERT_NE(fehlerIn(r.error()), nullptr);
  EXPECT_EQ(fehlerIn(r.error())->Nachricht.size(), max);
  EXPECT_FALSE(fehlerIn(r.error())->Ursache.has_value());

  // Exactly the limit is read whole; a 200 answer is handed over as it came.
  const std::string body = "{}";
  cloud_->Reagiere({.Pfad = "/v1/salden", .Status = 200, .Body = std::string(max, 'y')});
  // Called directly because UploadSalden would try to read the body as a record and fail on this
  // text. Rufe returns the body of a 200 answer uninterpreted, which lets the test measure its
  // length.
  auto voll = c->Rufe(basis::Kontext::Hintergrund(), "POST", "/v1/salden", &body, 5s);
  ASSERT_TRUE(voll) << voll.error().Text();
  EXPECT_EQ(voll->Body.size(), max);
}

TEST_F(Cloud, ProxyAusDerUmgebungWirdNichtBenutzt) {
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    plattform::UmgebungSetzen(v, "http://127.0.0.1:9");
  plattform::UmgebungSetzen("NO_PROXY", "");
  auto c = neu(einst());
  ASSERT_TRUE(c);
  auto r = upload(*c);
  // The variables are reset before the result is checked, so they are gone for later tests
  // whatever the outcome.
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "NO_PROXY"}) plattform::UmgebungSetzen(v, "");
  EXPECT_TRUE(r) << r.error().Text();
  EXPECT_EQ(cloud_->Anfragen().size(), 1u);
}

TEST_F(Cloud, VerbindungenWerdenWiederverwendetHoechstensVierBleibenOffen) {
  auto c = neu(einst());
  ASSERT_TRUE(c);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(upload(*c));
  ASSERT_TRUE(poll(*c, 0, 10));
  // Three uploads and a poll shared one connection, so reuse works across different operations and
  // methods.
  EXPECT_EQ(cloud_->Handshakes(), 1);

  // Six calls at once need six connections; afterwards four stay open for reuse, so six more
  // calls at once need two new handshakes.
  auto sechsGleichzeitig = [&] {
    // One delayed answer is queued per call. The delay of 1 s keeps all six calls open together,
    // so none can take over a connection that another has just finished with.
    for (int i = 0; i < 6; ++i) cloud_->Reagiere({.Pfad = "/v1/salden", .Verzoegerung = 1s});
    std::vector<std::thread> ts;
    std::atomic<int> ok{0};
    for (int i = 0; i < 6; ++i) ts.emplace_back([&] { ok += upload(*c) ? 1 : 0; });
    for (auto& t : ts) t.join();
    EXPECT_EQ(ok.load(), 6);
  };
  // This clears the handshake count but leaves the client's idle connection open. Hence six calls
  // give 6 - 1 = 5 handshakes, and with four connections kept the next six add 6 - 4 = 2, which
  // makes 7.
  cloud_->Zuruecksetzen();
  sechsGleichzeitig();
  EXPECT_EQ(cloud_->Handshakes(), 5);  // the idle connection is reused, five are new
  sechsGleichzeitig();
  EXPECT_EQ(cloud_->Handshakes(), 7);  // four idle ones are reused, two are new
}

TEST_F(Cloud, LeerlaufendeVerbindungenWerdenNachDerFristGeschlossen) {
  cloudclient::Optionen o;
  // The first two uploads follow each other well within this second and share a connection. The
  // pause of 1200 ms then exceeds it, so the third upload has to make a second handshake.
  o.grenzen.Leerlauf = 1s;
  auto c = neu(einst(), o);
  ASSERT_TRUE(c);
  ASSERT_TRUE(upload(*c));
  ASSERT_TRUE(upload(*c));
  EXPECT_EQ(cloud_->Handshakes(), 1);
  std::this_thread::sleep_for(1200ms);
  ASSERT_TRUE(upload(*c));
  EXPECT_EQ(cloud_->Handshakes(), 2);
}

TEST_F(Cloud, AbgebrocheneVerbindungUndVerzoegerung) {
  auto c = neu(einst());
  ASSERT_TRUE(c);
  // The cloud takes the request, waits 200 ms and drops the connection without an answer. The
  // lower time bound below shows that the client really waited for the answer before it failed.
  cloud_->Reagiere({.Pfad = "/v1/salden", .Verzoegerung = 200ms, .Abbrechen = true});
  const auto start = Uhr::now();
  erwarteOhneAntwort(upload(*c), "POST " + cloud_->BasisURL() + "/v1/salden: ");
  EXPECT_GE(Uhr::now() - start, 200ms);
  // The request was made once: no retry behind the caller's back.
  EXPECT_EQ(cloud_->Anfragen().size(), 1u);
  // The scripted break applied to one call, and the same client recovers from it without being
  // rebuilt.
  EXPECT_TRUE(upload(*c));
}

TEST_F(Cloud, NichtErreichbar) {
  auto e = einst();
  e.CloudURL = "https://127.0.0.1:1";
  auto c = neu(e);
  ASSERT_TRUE(c);
  // New accepted the address without trying it, so an unreachable cloud shows up with the first
  // call. The message names method and full address ahead of libcurl's own words.
  erwarteOhneAntwort(upload(*c), "POST https://127.0.0.1:1/v1/salden: Couldn't connect to server");
}

TEST_F(Cloud, EntwicklungsmodusSprichtHttpOhneClientzertifikat) {
  auto plain = starte(satz_->Server, /*tls=*/false);
  ASSERT_TRUE(plain);
  // rfind with position 0 can match only at the start, so this tests for the prefix.
  ASSERT_EQ(plain->BasisURL().rfind("http://", 0), 0u);
  // With development mode on, New accepts settings that name neither certificate, key nor CA.
  auto c = neu({.CloudURL = plain->BasisURL(), .DevMode = true, .ConnectorVersion = "0.0.0-dev"});
  ASSERT_TRUE(c);
  auto r = upload(*c);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(plain->Anfragen().at(0).KopfWert("User-Agent"), "vtro-connector/0.0.0-dev");

  // Outside development mode plain http is never spoken, even to a willing server.
  auto e = einst();
  e.CloudURL = plain->BasisURL();
  auto streng = neu(e);
  ASSERT_TRUE(streng);
  erwarteOhneAntwort(upload(*streng), "Unsupported protocol");
  // Still the one request from the development client: the strict client refused the address
  // before it sent anything.
  EXPECT_EQ(plain->Anfragen().size(), 1u);
}

TEST_F(Cloud, ZweiThreadsRufenGleichzeitig) {
  auto c = neu(einst());
  ASSERT_TRUE(c);
  // A long poll waits in one thread while the other uploads; a command queued afterwards
  // ends the poll.
  std::atomic<bool> pollFertig{false};
  // Needs some value before the thread replaces it. The test reads it after join, and the atomic
  // flag is what it may look at while the thread is still running.
  basis::Ergebnis<std::vector<model::Command>> pollErgebnis = std::vector<model::Command>{};
  std::thread poller([&] {
    pollErgebnis = poll(*c, 10, 100);
    pollFertig = true;
  });
  // The uploads start once the poll has arrived at the cloud; otherwise they could be over before
  // the poll began and the overlap would go untested.
  ASSERT_TRUE(cloud_->WarteAufAnfragen(1, 5s));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(upload(*c));
  // The poll is still waiting after three uploads through the same client, so a waiting call does
  // not block the others and they do not end it.
  EXPECT_FALSE(pollFertig.load());
  ASSERT_TRUE(cloud_->LegeKommandoAb(R"({"command_id":"k1","type":"stage_hinweis","erzeugt_um":"","payload":{}})"));
  poller.join();
  ASSERT_TRUE(pollErgebnis) << pollErgebnis.error().Text();
  ASSERT_EQ(pollErgebnis->size(), 1u);
  EXPECT_EQ(pollErgebnis->at(0).CommandID, "k1");
  EXPECT_EQ(cloud_->Uploads().size(), 3u);
}

}  // namespace
