/*
 * Exercises the store against real files: sequence numbers must survive deletions, failed changes
 * and a reopen, and the memory map must grow for values larger than itself. Each test works
 * through handles from Datenbanken, changes data in Schreibe callbacks and carries results out
 * through captured locals. Both tests close the first Speicher by ending its scope before they
 * open the same path again, since an open store holds the exclusive lock on its file.
 */
#include "state/speicher.h"

#include <gtest/gtest.h>
#include <lmdb.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "plattform/datei.h"

namespace vtro::state::intern {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SpeicherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto o = plattform::TempOrdnerAnlegen("vtro-speicher.");
    ASSERT_TRUE(o) << o.error().Text();
    ordner_ = *o;
    pfad_ = ordner_ + "/s.db";
  }
  // Runs after the test body has ended, so the Speicher objects local to it are already destroyed
  // when their file is deleted.
  void TearDown() override { fs::remove_all(ordner_); }

  // Returns null after recording a failure, because EXPECT does not stop the test; callers
  // therefore need ASSERT_TRUE on the result before using it.
  std::unique_ptr<Speicher> oeffne() {
    auto s = Speicher::Oeffnen(pfad_, 100ms, nullptr);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
    return s ? std::move(*s) : nullptr;
  }

  std::string ordner_, pfad_;
};

// Big-endian keys make LMDB's byte order match numeric order: be(41) is seven zero bytes followed
// by 0x29.
std::string be(std::uint64_t n) {
  std::string k(8, '\0');
  for (int i = 7; i >= 0; --i, n >>= 8) k[i] = static_cast<char>(n & 0xff);
  return k;
}

TEST_F(SpeicherTest, SequenzSteigtUeberLoeschenUndNeuoeffnenUndFolgtDemGroesstenSchluessel) {
  {
    auto s = oeffne();
    ASSERT_TRUE(s);
    auto dbs = s->Datenbanken({"a", "b"});
    ASSERT_TRUE(dbs.has_value());
    const auto a = (*dbs)[0], b = (*dbs)[1];
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(s->Schreibe(0, [&](Txn& tx) -> basis::Status {
        auto n = tx.NaechsteSequenz(a);
        if (!n) return n.error();
        ids.push_back(*n);
        return tx.Lege(a, be(*n), "x");
      }));
    }
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3}));
    // Each database counts for itself.
    std::uint64_t erstesB = 0;
    ASSERT_TRUE(s->Schreibe(0, [&](Txn& tx) -> basis::Status {
      auto n = tx.NaechsteSequenz(b);
      if (!n) return n.error();
      erstesB = *n;
      return basis::Ok();
    }));
    EXPECT_EQ(erstesB, 1u);
    // A failed change hands out nothing: the next id is the same as without it.
    auto fehl = s->Schreibe(0, [&](Txn& tx) -> basis::Status {
      auto n = tx.NaechsteSequenz(a);
      if (!n) return n.error();
      return basis::Error("absichtlich");
    });
    EXPECT_FALSE(fehl);
    ASSERT_TRUE(s->Schreibe(0, [&](Txn& tx) -> basis::Status {
      for (std::uint64_t i = 1; i <= 3; ++i)
        if (auto st = tx.Loesche(a, be(i)); !st) return st;
      return basis::Ok();
    }));
  }
  auto s = oeffne();
  ASSERT_TRUE(s);
  auto dbs = s->Datenbanken({"a", "sequenzen"});
  ASSERT_TRUE(dbs.has_value());
  const auto a = (*dbs)[0], seq = (*dbs)[1];
  std::uint64_t n4 = 0;
  ASSERT_TRUE(s->Schreibe(0, [&](Txn& tx) -> basis::Status {
    auto n = tx.NaechsteSequenz(a);
    if (!n) return n.error();
    n4 = *n;
    return tx.Lege(a, be(*n), "x");
  }));
  // Ids 1 to 3 were drawn and their entries deleted, and the failed change rolled its draw back.
  // With the database empty after the reopen, 4 can only come from the stored counter.
  EXPECT_EQ(n4, 4u);

  // A counter that went missing or was damaged never hands out an id that is still in use,
  // also when a key of another length sorts behind the largest id.
  std::uint64_t nach = 0;
  ASSERT_TRUE(s->Schreibe(0, [&](Txn& tx) -> basis::Status {
    if (auto st = tx.Lege(a, be(41), "x"); !st) return st;
    // This one-byte key sorts after be(41), whose first byte is 0, so the last key in the database
    // is not an id.
    if (auto st = tx.Lege(a, "\xff", "kaputt"); !st) return st;
    return tx.Lege(seq, "a", "kaputt");
  }));
  ASSERT_TRUE(s->Schreibe(0, [&](Txn& tx) -> basis::Status {
    auto n = tx.NaechsteSequenz(a);
    if (!n) return n.error();
    nach = *n;
    return basis::Ok();
  }));
  // The damaged counter gives no usable value, so the largest 8-byte key, 41, sets the floor and
  // the next id is 42.
  EXPECT_EQ(nach, 42u);
}

TEST_F(SpeicherTest, KarteWaechstMitGrossenWertenUndBleibtNachNeuoeffnenLesbar) {
  const std::string gross(100u << 20, 'g');  // larger than the initial map
  {
    auto s = oeffne();
    ASSERT_TRUE(s);
    auto dbs = s->Datenbanken({"a"});
    ASSERT_TRUE(dbs.has_value());
    const auto a = (*dbs)[0];
    const auto vorher = s->Kartengroesse();
    // Without this premise the first write could fit into the existing map and the growth path
    // would go untested.
    ASSERT_LT(vorher, gross.size());
    // Announcing nothing forces the map to grow on MDB_MAP_FULL and the change to repeat.
    ASSERT_TRUE(s->Schreibe(0, [&](Txn& tx) { return tx.Lege(a, "k1", gross); }));
    // Announced: grows before the first try.
    ASSERT_TRUE(s->Schreibe(gross.size(), [&](Txn& tx) { return tx.Lege(a, "k2", gross); }));
    EXPECT_GT(s->Kartengroesse(), vorher);
  }
  auto s = oeffne();
  ASSERT_TRUE(s);
  auto dbs = s->Datenbanken({"a"});
  ASSERT_TRUE(dbs.has_value());
  const auto a = (*dbs)[0];
  ASSERT_TRUE(s->Lies([&](Txn& tx) -> basis::Status {
    for (const char* k : {"k1", "k2"}) {
      auto v = tx.Hole(a, k);
      if (!v) return v.error();
      EXPECT_TRUE(v->has_value());
      if (*v) {
        // Compared inside the callback because the view ends with the transaction; a mismatch
        // prints the key, not two 100 MiB strings.
        EXPECT_TRUE(**v == gross) << k;
      }
    }
    return basis::Ok();
  }));
}

}  // namespace
}  // namespace vtro::state::intern
