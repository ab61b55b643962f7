/*
 * Checks the time conversions against fixed texts and numbers, with emphasis on the edges:
 * readings before 1970, both clock changes of 2026, leap years and malformed input. Small helpers
 * turn parse errors into test failures and build expected wall-clock seconds. The first test must
 * stay first, since the zone is loaded once per process and only the earliest call can exercise a
 * concurrent load.
 */
#include "timeutil/timeutil.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

using namespace vtro::timeutil;

namespace {

Zone berlin() {
  auto z = Zeitzone();
  if (!z) ADD_FAILURE() << z.error().Text();
  return *z;
}

// A parse error is recorded as a failure and the epoch is returned, so the calling test runs on to
// its remaining checks.
Zeitpunkt parse(std::string_view s) {
  auto t = ParseInstant(s);
  if (!t) ADD_FAILURE() << t.error().Text();
  return t.value_or(Zeitpunkt{});
}

Datum datum(int j, unsigned m, unsigned t) { return std::chrono::year(j) / m / t; }

// Expected values rest on TageSeitEpoche, the day count under test; the comparisons with literal
// ISO texts below tie that count to real dates.
int64_t wand(int64_t j, int mo, int t, int h, int mi, int s) {
  return TageSeitEpoche(j, mo, t) * 86400 + h * 3600 + mi * 60 + s;
}

}  // namespace

// Runs first so that the threads race for the very first load.
TEST(Zeitzone, ParallelerErsterAufrufLiefertDieselbeZone) {
  // The vector has its full size before the threads start and each thread writes only its own
  // element, so no lock is needed. The checks run after the joins.
  std::vector<std::thread> th;
  std::vector<int32_t> offsets(8);
  for (int i = 0; i < 8; ++i)
    th.emplace_back([&, i] {
      auto z = Zeitzone();
      // The instant lies in July 2026, so Berlin must report summer time, 7200. A failed load is
      // stored as -1 and fails the comparison.
      offsets[i] = z ? z->OffsetBei(1'783'000'000) : -1;
    });
  for (auto& t : th) t.join();
  for (int32_t o : offsets) EXPECT_EQ(o, 7200);
}

TEST(Zeitzone, UnbekannteZoneIstFehlerStattEtcUnknown) {
  for (const char* id : {"Mars/Olympus_Mons", "", "Europe/Berlinx"}) {
    auto z = LadeZone(id);
    ASSERT_FALSE(z.has_value()) << id;
    EXPECT_NE(z.error().Text().find("kennen"), std::string::npos) << z.error().Text();
  }
  // A zone the data does know loads (the Windows build maps only the zones the connector names).
  auto utc = LadeZone("UTC");
  ASSERT_TRUE(utc.has_value()) << utc.error().Text();
  EXPECT_EQ(utc->OffsetBei(parse("2026-07-03T12:00:00Z").sekunden), 0);
}

TEST(Wanduhr, KodierungWieDieDesktopAnwendung) {
  Zone z = berlin();
  // 1970-01-01 00:00:00 read in any offset encodes as 0, one second later as 1.
  EXPECT_EQ(EncodeWanduhr(parse("1970-01-01T00:00:00+01:00")), 0);
  // The instant is 27000 seconds after the epoch and the offset is -27000, so the two cancel out.
  EXPECT_EQ(EncodeWanduhr(parse("1970-01-01T00:00:00-07:30")), 0);
  EXPECT_EQ(EncodeWanduhr(parse("1970-01-01T00:00:01Z")), 1);
  // The example of the desktop application: 2026-07-03 09:12:40 in Berlin.
  EXPECT_EQ(InstantNachWanduhr(parse("2026-07-03T07:12:40Z"), z), wand(2026, 7, 3, 9, 12, 40));
  // Right after the change to summer time.
  EXPECT_EQ(InstantNachWanduhr(parse("2026-03-29T01:30:00Z"), z), wand(2026, 3, 29, 3, 30, 0));
  // Fractions are cut off, also before 1970.
  EXPECT_EQ(EncodeWanduhr(parse("2026-07-03T10:00:00.9Z")), EncodeWanduhr(parse("2026-07-03T10:00:00Z")));
  // Stored as second -1 plus half a second; rounding towards zero would give 0 instead.
  EXPECT_EQ(EncodeWanduhr(parse("1969-12-31T23:59:59.5Z")), -1);
  EXPECT_EQ(ISO(0), "1970-01-01T00:00:00");
  EXPECT_EQ(ISO(-1), "1969-12-31T23:59:59");
  // The last second whose year still has four digits.
  EXPECT_EQ(ISO(253402300799), "9999-12-31T23:59:59");
  EXPECT_EQ(ISO(wand(2024, 2, 29, 23, 5, 9)), "2024-02-29T23:05:09");
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(DecodeWanduhr(wand(2026, 7, 3, 9, 12, 40)), (Wanduhr{2026, 7, 3, 9, 12, 40}));
}

TEST(Wanduhr, RueckwegUeberDieZone) {
  Zone z = berlin();
  // Import time 0 is 1969-12-31T23:00:00Z, written in Berlin as 1970-01-01T00:00:00+01:00.
  Zeitpunkt t = WanduhrNachZeitpunkt(0, z);
  // Berlin was at +01:00 at that time, so the reading 0 lies 3600 seconds before the epoch.
  EXPECT_EQ(t.sekunden, -3600);
  EXPECT_EQ(RFC3339(t), "1970-01-01T00:00:00+01:00");
  EXPECT_EQ(RFC3339(WanduhrNachZeitpunkt(wand(2026, 7, 3, 9, 12, 40), z)), "2026-07-03T09:12:40+02:00");
  // Every reading the clock shows exactly once survives the round trip, across both changes.
  for (int64_t w = wand(2026, 3, 28, 0, 0, 0); w < wand(2026, 10, 27, 0, 0, 0); w += 1799) {
    // The step of 1799 seconds is one short of half an hour, so the samples drift through
    // different minutes and seconds instead of hitting the same two each hour.
    const Wanduhr r = DecodeWanduhr(w);
    // On 29 March the clock jumps from 02:00 to 03:00, and on 25 October the hour from 02:00 runs
    // twice. Readings in those hours have no unique instant, so the round trip is not required of
    // them.
    const bool luecke = r.monat == 3 && r.tag == 29 && r.stunde == 2;
    const bool doppelt = r.monat == 10 && r.tag == 25 && r.stunde == 2;
    if (luecke || doppelt) continue;
    ASSERT_EQ(InstantNachWanduhr(WanduhrNachZeitpunkt(w, z), z), w) << ISO(w);
  }
  // A skipped reading gets one of the two offsets around the change.
  Zeitpunkt l = WanduhrNachZeitpunkt(wand(2026, 3, 29, 2, 30, 0), z);
  // 02:30 read at +01:00 is 01:30Z, and read at +02:00 it is 00:30Z.
  EXPECT_TRUE(l.sekunden == parse("2026-03-29T01:30:00Z").sekunden ||
              l.sekunden == parse("2026-03-29T00:30:00Z").sekunden);
  // Absurd readings neither crash nor overflow.
  (void)WanduhrNachZeitpunkt(INT64_MAX, z);
  (void)WanduhrNachZeitpunkt(INT64_MIN, z);
  (void)ISO(INT64_MIN);
}

TEST(Stichtag, CutoffIstDerFolgetag) {
  // The same day leads to 1 March in 2026 but to 29 February in the leap year 2024.
  EXPECT_EQ(StichtagCutoff(datum(2026, 2, 28)), wand(2026, 3, 1, 0, 0, 0));
  EXPECT_EQ(StichtagCutoff(datum(2024, 2, 28)), wand(2024, 2, 29, 0, 0, 0));
  EXPECT_EQ(StichtagCutoff(datum(2024, 12, 31)), wand(2025, 1, 1, 0, 0, 0));
  EXPECT_EQ(DatumText(datum(2026, 3, 1)), "2026-03-01");
  EXPECT_EQ(MonatText(datum(2026, 3, 31)), "2026-03");
  EXPECT_EQ(LetzterTagDesMonats(datum(2024, 2, 1)), (datum(2024, 2, 29)));
  // 1900 is divisible by 100 but not by 400, so it is not a leap year.
  EXPECT_EQ(LetzterTagDesMonats(datum(1900, 2, 10)), (datum(1900, 2, 28)));
  // In UTC this instant is already 1 April at 00:30; the day must come from the offset of the
  // text.
  EXPECT_EQ(TagVon(parse("2026-03-31T23:30:00-01:00")), (datum(2026, 3, 31)));
  EXPECT_EQ(MitternachtUTC(datum(1970, 1, 2)).sekunden, 86400);
  // 31 days of January and 28 of February make 59, so the 60th day is 1 March.
  EXPECT_EQ(PlusTage(datum(2024, 12, 31), 60), datum(2025, 3, 1));
  // Uses whole microseconds, which system clocks coarser than a nanosecond can also hold, so the
  // way back below can be compared exactly.
  const auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(1'782'983'560) + std::chrono::microseconds(5));
  const Zeitpunkt z = AusSystemzeit(sys, berlin());
  EXPECT_EQ(RFC3339Nano(z), "2026-07-02T11:12:40.000005+02:00");
  EXPECT_EQ(Systemzeit(z), sys);
}

TEST(Stichtag, ParseStichtagNurEchteKalendertage) {
  auto d = ParseStichtag("2024-02-29");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, (datum(2024, 2, 29)));
  struct Fall {
    const char* text;
    const char* fehler;
  };
  // The full message is compared, so rewording a cause in the parser means changing it here too.
  // "30.04.2026" has the right length and fails on its digits, while the date with a trailing
  // space fails on length alone.
  for (const Fall& f : {
           Fall{"2026-9-30", "kein Datum YYYY-MM-DD \"2026-9-30\": erwartet wird die Form JJJJ-MM-TT"},
           Fall{"2026-02-30", "kein Datum YYYY-MM-DD \"2026-02-30\": Tag außerhalb des gültigen Bereichs"},
           Fall{"2025-02-29", "kein Datum YYYY-MM-DD \"2025-02-29\": Tag außerhalb des gültigen Bereichs"},
           Fall{"2026-13-01", "kein Datum YYYY-MM-DD \"2026-13-01\": Monat außerhalb des gültigen Bereichs"},
           Fall{"", "kein Datum YYYY-MM-DD \"\": erwartet wird die Form JJJJ-MM-TT"},
           Fall{"2026-02-28 ", "kein Datum YYYY-MM-DD \"2026-02-28 \": erwartet wird die Form JJJJ-MM-TT"},
           Fall{"30.04.2026", "kein Datum YYYY-MM-DD \"30.04.2026\": erwartet wird die Form JJJJ-MM-TT"},
       }) {
    auto r = ParseStichtag(f.text);
    ASSERT_FALSE(r.has_value()) << f.text;
    EXPECT_EQ(r.error().Text(), f.fehler);
  }
}

TEST(Instant, ParseUndSchreiben) {
  Zeitpunkt t = parse("2026-07-03T09:12:40.5+02:00");
  EXPECT_EQ(t.sekunden, parse("2026-07-03T07:12:40Z").sekunden);
  EXPECT_EQ(t.nanos, 500'000'000);
  EXPECT_EQ(t.offset, 7200);
  EXPECT_EQ(RFC3339Nano(t), "2026-07-03T09:12:40.5+02:00");
  EXPECT_EQ(RFC3339(t), "2026-07-03T09:12:40+02:00");
  EXPECT_EQ(RFC3339NanoUTC(t), "2026-07-03T07:12:40.5Z");
  EXPECT_EQ(RFC3339NanoUTC(parse("2025-03-01T00:30:00+01:00")), "2025-02-28T23:30:00Z");
  EXPECT_EQ(RFC3339Nano(parse("2025-03-01T00:30:00.000000001-05:30")), "2025-03-01T00:30:00.000000001-05:30");
  // The value is preserved but not the spelling: a trailing zero in the fraction is not written
  // back.
  EXPECT_EQ(RFC3339Nano(parse("2025-03-01T00:30:00.120Z")), "2025-03-01T00:30:00.12Z");
  EXPECT_EQ(RFC3339(InZone(parse("2026-01-10T12:00:00Z"), berlin())), "2026-01-10T13:00:00+01:00");
  // Comparison is by instant.
  EXPECT_EQ(parse("2026-07-03T09:12:40+02:00"), parse("2026-07-03T07:12:40Z"));
  // Both fall into the same second, so the nanoseconds decide.
  EXPECT_LT(parse("2026-07-03T09:12:40+02:00"), parse("2026-07-03T07:12:40.1Z"));

  // Among the rejected forms are a missing zone, an offset without a colon, hour 24, second 60, an
  // empty fraction, a tenth fractional digit and a lower-case t.
  for (const char* falsch : {"2026-07-03 09:12:40", "2026-07-03T09:12:40", "2026-07-03T09:12:40+0200",
                             "2026-07-03T24:00:00Z", "2026-07-03T09:12:60Z", "2026-02-30T09:12:40Z",
                             "2026-07-03T09:12:40.Z", "2026-07-03T09:12:40.1234567891Z", "2026-07-03t09:12:40Z",
                             "2026-07-03T09:12:40+24:00", "2026-07-03T09:12:40Zx", ""}) {
    auto r = ParseInstant(falsch);
    ASSERT_FALSE(r.has_value()) << falsch;
    // rfind with position 0 tests for a prefix; the cause after the colon is left open here.
    EXPECT_EQ(r.error().Text().rfind("kein RFC-3339-Zeitpunkt \"" + std::string(falsch) + "\": ", 0), 0u)
        << r.error().Text();
  }
}

TEST(Instant, JetztTraegtDenBerlinerOffset) {
  Zone z = berlin();
  Zeitpunkt t = Jetzt(z);
  // The expected offset is looked up for the same instant rather than fixed, so the test holds in
  // summer and in winter.
  EXPECT_EQ(t.offset, z.OffsetBei(t.sekunden));
  EXPECT_GT(t.sekunden, parse("2024-01-01T00:00:00Z").sekunden);
}
