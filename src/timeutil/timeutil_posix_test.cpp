// The zone of the machine (TZ on Linux) never leaks into a Berlin result.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "timeutil/timeutil.h"

using namespace vtro::timeutil;

namespace {

std::int64_t sek(std::string_view s) {
  auto t = ParseInstant(s);
  EXPECT_TRUE(t.has_value()) << s;
  return t ? t->sekunden : 0;
}

TEST(Zeitzone, BerlinUnabhaengigVomTzDerMaschine) {
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  auto z = Zeitzone();
  ASSERT_TRUE(z.has_value()) << z.error().Text();
  EXPECT_EQ(z->Name(), "Europe/Berlin");
  EXPECT_EQ(z->OffsetBei(sek("2026-01-15T12:00:00Z")), 3600);
  EXPECT_EQ(z->OffsetBei(sek("2026-07-03T12:00:00Z")), 7200);
  // Change to summer time 2026-03-29 at 01:00 UTC, back 2026-10-25 at 01:00 UTC.
  EXPECT_EQ(z->OffsetBei(sek("2026-03-29T00:59:59Z")), 3600);
  EXPECT_EQ(z->OffsetBei(sek("2026-03-29T01:00:00Z")), 7200);
  EXPECT_EQ(z->OffsetBei(sek("2026-10-25T00:59:59Z")), 7200);
  EXPECT_EQ(z->OffsetBei(sek("2026-10-25T01:00:00Z")), 3600);
  unsetenv("TZ");
  tzset();
}

}  // namespace
