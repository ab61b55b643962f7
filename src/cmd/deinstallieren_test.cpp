// The command's argument rule (the pass itself is tested in wartung/deinstallation_test.cpp).
#include "cmd/deinstallieren.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vtro::cmd {
namespace {

// An extra argument ends the command before any operation of the record is used: the record
// here has none, so any use would throw.
TEST(Deinstallieren, ZusaetzlicheAngabeAendertNichts) {
  std::ostringstream aus;
  Abbau a;
  a.aufruferWartet = true;
  a.aus = &aus;
  const basis::Status s = Deinstallieren({"--jetzt"}, a);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "unerwartete Angabe \"--jetzt\"");
  EXPECT_EQ(aus.str(), "");
}

}  // namespace
}  // namespace vtro::cmd
