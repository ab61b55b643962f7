// A 200 MB upload goes through the outbox: queued, failed once, read back after a restart.
#include <gtest/gtest.h>

#include <filesystem>

#include "plattform/datei.h"
#include "state/state.h"
#include "state/testdaten.h"

namespace vtro::state {
namespace {

namespace fs = std::filesystem;

TEST(StateGross, Upload200MBWirdEingereihtUndGelesen) {
  auto o = plattform::TempOrdnerAnlegen("vtro-gross.");
  ASSERT_TRUE(o) << o.error().Text();
  const std::string muster = *o;
  const std::string pfad = muster + "/state.db";
  const auto jetzt = *timeutil::ParseInstant("2025-03-01T08:00:00+01:00");
  const auto spaeter = *timeutil::ParseInstant("2025-03-01T20:00:00+01:00");

  const auto gross = testdaten::Beispielupload("2025-02", "2025-02-28", "gross", std::size_t{210} << 20);
  {
    auto st = State::Open(pfad);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    auto r = (*st)->Einreihen(testdaten::Beispielupload("2025-01", "2025-01-31", "klein"), jetzt);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    r = (*st)->Einreihen(gross, jetzt);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_TRUE((*st)->Erledigt(1));
    // The failed attempt rewrites the whole entry.
    auto fehl = (*st)->FehlversuchMitGrund(2, spaeter, "Upload ist zu groß für die Cloud (209715200 Bytes, Periode 2025-02)");
    ASSERT_TRUE(fehl.has_value()) << fehl.error().Text();
  }
  {
    testdaten::RohDatei roh(pfad);
    auto wert = roh.Hole("outbox", testdaten::IdSchluessel(2));
    ASSERT_TRUE(wert.has_value());
    EXPECT_GE(wert->size(), 200000000u);  // 200 MB
  }
  auto st = State::Open(pfad);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  auto k = (*st)->Faellig(spaeter);  // due again once its wait is over
  ASSERT_TRUE(k.has_value()) << k.error().Text();
  ASSERT_TRUE(k->has_value());
  EXPECT_EQ((*k)->Versuche, 1);
  EXPECT_EQ((*k)->NaechsterVersuch, spaeter);
  EXPECT_EQ((*k)->Upload.ContentHash, "gross");
  EXPECT_EQ((*k)->Upload.SaldoZeilen, gross.Salden.size());
  // Written in place, the bytes are those of the record's own JSON form.
  EXPECT_TRUE((*k)->UploadJson == model::ZuJson(gross).value());
  auto zurueck = UploadAus(**k);
  ASSERT_TRUE(zurueck.has_value()) << zurueck.error().Text();
  EXPECT_TRUE(*zurueck == gross);
  ASSERT_TRUE((*st)->Erledigt(2));
  EXPECT_EQ((*st)->OutboxAnzahl().value(), 0u);
  ASSERT_TRUE((*st)->Close());
  fs::remove_all(muster);
}

}  // namespace
}  // namespace vtro::state
