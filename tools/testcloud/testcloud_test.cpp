// The test cloud's own contract, spoken in plain HTTP (development mode) with a bare client.
#include "testcloud/testcloud.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vtro::testcloud::TestCloud;
using Uhr = std::chrono::steady_clock;

// Leaves Port at 0, so each cloud gets a free port. A failed start is only a non-fatal failure
// here and yields nullptr, so callers check the pointer with ASSERT_TRUE before using it.
std::unique_ptr<TestCloud> starte(int steuerPort = -1) {
  auto c = TestCloud::Starte({.Tls = false, .SteuerPort = steuerPort});
  EXPECT_TRUE(c) << c.error().Text();
  return c ? std::move(*c) : nullptr;
}

// Keeps the order of the answer, so the comparisons below also check the order in which commands
// are handed out. A body without "commands" makes at() throw, which fails the test.
std::vector<std::string> ids(const std::string& body) {
  std::vector<std::string> out;
  const json j = json::parse(body);
  for (const auto& k : j.at("commands")) out.push_back(k.at("command_id"));
  return out;
}

TEST(TestCloud, KommandosBleibenBisZurQuittungAbholbar) {
  auto cloud = starte();
  ASSERT_TRUE(cloud);
  for (const char* id : {"k1", "k2", "k3"})
    ASSERT_TRUE(cloud->LegeKommandoAb(json{{"command_id", id}, {"type", "stage_hinweis"}, {"payload", json::object()}}.dump()));
  // A command without command_id is refused and must not enter the queue; the later polls would
  // show it.
  EXPECT_FALSE(cloud->LegeKommandoAb(R"({"type":"ohne id"})"));

  httplib::Client http("127.0.0.1", cloud->Port());
  auto r = http.Get("/v1/commands?wait=0&max=2");
  ASSERT_TRUE(r);
  EXPECT_EQ(ids(r->body), (std::vector<std::string>{"k1", "k2"}));
  r = http.Get("/v1/commands?wait=5&max=2");  // not acknowledged: handed out again, at once
  EXPECT_EQ(ids(r->body), (std::vector<std::string>{"k1", "k2"}));

  // k9 was never queued, so it is recorded among the three acks but not counted in accepted. The
  // status makes no difference: "failed" takes k2 off the queue just as "processed" does k1.
  const std::string acks = R"({"acks":[{"command_id":"k1","status":"processed","verarbeitet_um":"2026-05-02T10:00:00+02:00"},)"
                           R"({"command_id":"k2","status":"failed","fehler":"x","verarbeitet_um":"2026-05-02T10:00:00+02:00"},)"
                           R"({"command_id":"k9","status":"processed","verarbeitet_um":"2026-05-02T10:00:00+02:00"}]})";
  r = http.Post("/v1/commands/ack", acks, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"accepted":2})");
  EXPECT_EQ(cloud->Acks().size(), 3u);
  EXPECT_EQ(cloud->OffeneKommandos(), std::vector<std::string>{"k3"});
  r = http.Get("/v1/commands?wait=0&max=100");
  EXPECT_EQ(ids(r->body), std::vector<std::string>{"k3"});
}

TEST(TestCloud, LongPollWartetBisWaitOderBisEinKommandoKommt) {
  auto cloud = starte();
  ASSERT_TRUE(cloud);
  httplib::Client http("127.0.0.1", cloud->Port());
  auto start = Uhr::now();
  auto r = http.Get("/v1/commands?wait=1&max=10");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"commands":[]})");
  // With nothing queued the poll is held for the full second and then answers 200-style with an
  // empty list, not with an error.
  EXPECT_GE(Uhr::now() - start, 1s);

  // The count of 2 includes the finished poll above, so the thread goes on once the second poll
  // has arrived. The extra 100 ms let that poll start waiting, so the command has to wake it
  // instead of being found at once.
  std::thread t([&] {
    cloud->WarteAufAnfragen(2, 5s);
    std::this_thread::sleep_for(100ms);
    (void)cloud->LegeKommandoAb(R"({"command_id":"spaet"})");
  });
  start = Uhr::now();
  r = http.Get("/v1/commands?wait=20&max=10");
  // Joined before the ASSERT: a failing ASSERT returns from the test, and destroying a joinable
  // std::thread terminates the process.
  t.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(ids(r->body), std::vector<std::string>{"spaet"});
  // Far below wait=20, so the arriving command ended the poll and not its timeout.
  EXPECT_LT(Uhr::now() - start, 5s);

  // In turn: wait is no number, wait is above the accepted range, max is below it, and wait is
  // missing.
  for (const char* falsch : {"/v1/commands?wait=x&max=1", "/v1/commands?wait=61&max=1", "/v1/commands?wait=0&max=0",
                             "/v1/commands?max=1"}) {
    SCOPED_TRACE(falsch);
    r = http.Get(falsch);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(json::parse(r->body).at("code"), "ungueltig");
  }
}

TEST(TestCloud, UploadsWerdenBehaltenUndMitDemGenanntenSchnittBeantwortet) {
  auto cloud = starte();
  ASSERT_TRUE(cloud);
  httplib::Client http("127.0.0.1", cloud->Port());
  const std::string upload = R"({"upload_id":"u-1","periode":"2026-04"})";
  auto r = http.Post("/v1/salden", upload, "application/json");
  ASSERT_TRUE(r);
  // Compared as raw text, which also pins the key order and the explicit null before NenneSchnitt
  // is called.
  EXPECT_EQ(r->body, R"({"status":"accepted","upload_id":"u-1","zusammengefasst_bis":null})");
  cloud->NenneSchnitt("2026-03-31");
  // The same upload_id again is accepted and kept a second time; there is no duplicate check.
  r = http.Post("/v1/salden", upload, "application/json");
  EXPECT_EQ(json::parse(r->body).at("zusammengefasst_bis"), "2026-03-31");
  r = http.Post("/v1/salden", "kein json", "application/json");
  EXPECT_EQ(r->status, 400);
  // The body that is no JSON counts as a request but not as an upload: three requests, two
  // uploads.
  EXPECT_EQ(cloud->Uploads(), (std::vector<std::string>{upload, upload}));
  EXPECT_EQ(cloud->Anfragen().size(), 3u);
  r = http.Get("/v2/unbekannt");
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(cloud->Anfragen().back().Ziel, "/v2/unbekannt");
}

TEST(TestCloud, SteuerApiAufZweitemPort) {
  auto cloud = starte(/*steuerPort=*/0);
  ASSERT_TRUE(cloud);
  ASSERT_GT(cloud->SteuerPort(), 0);
  httplib::Client steuer("127.0.0.1", cloud->SteuerPort());
  httplib::Client http("127.0.0.1", cloud->Port());

  // With anzahl 2 the reaction answers two uploads with 409; the third gets the usual answer.
  auto s = steuer.Post("/steuerung/reaktion",
                       R"({"pfad":"/v1/salden","status":409,"body":"{\"code\":\"db_version\"}","anzahl":2})",
                       "application/json");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, 200);
  ASSERT_EQ(steuer.Post("/steuerung/kommando", R"({"command_id":"k7"})", "application/json")->status, 200);
  ASSERT_EQ(steuer.Post("/steuerung/schnitt", R"({"zusammengefasst_bis":"2026-04-30"})", "application/json")->status, 200);
  EXPECT_EQ(steuer.Post("/steuerung/kommando", R"({"ohne":"id"})", "application/json")->status, 400);

  const std::string upload = R"({"upload_id":"u-2"})";
  EXPECT_EQ(http.Post("/v1/salden", upload, "application/json")->status, 409);
  EXPECT_EQ(http.Post("/v1/salden", upload, "application/json")->status, 409);
  auto ok = http.Post("/v1/salden", upload, "application/json");
  EXPECT_EQ(json::parse(ok->body).at("zusammengefasst_bis"), "2026-04-30");
  EXPECT_EQ(ids(http.Get("/v1/commands?wait=0&max=5")->body), std::vector<std::string>{"k7"});

  auto e = steuer.Get("/steuerung/empfangen");
  ASSERT_TRUE(e);
  const json j = json::parse(e->body);
  // Three uploads and one poll; calls to the control port are not recorded. The poll came last,
  // hence index 3.
  EXPECT_EQ(j.at("anfragen").size(), 4u);
  EXPECT_EQ(j.at("anfragen")[3].at("ziel"), "/v1/commands?wait=0&max=5");
  // u-2 was sent three times but appears once, because uploads answered by a reaction are not
  // kept.
  EXPECT_EQ(j.at("uploads"), json::parse("[" + upload + "]"));
  // Being handed out does not close k7; only an acknowledgement would.
  EXPECT_EQ(j.at("offene_kommandos"), json::parse(R"(["k7"])"));

  ASSERT_EQ(steuer.Post("/steuerung/zuruecksetzen", "", "application/json")->status, 200);
  EXPECT_TRUE(cloud->Anfragen().empty());
}

}  // namespace
