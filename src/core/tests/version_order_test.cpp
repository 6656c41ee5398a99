/*
 * Checks how version texts are split at dots into numbers and compared piece by piece. A piece
 * that is no number, or does not fit 64 bits, reads as 0, so different texts can be equivalent.
 * The sorting test relies on this to show that VersionLess leaves such texts in their given order.
 */
#include "core/version_order.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace rudivir::core {
namespace {

struct OrderCase {
  const char* a;
  const char* b;
  int expected;  // -1, 0, 1
};

TEST(VersionOrder, ComparesPieceByPiece) {
  // When one list is a prefix of the other, the shorter is less: "1.2" comes before "1.2.0". A
  // closing dot adds an empty piece, so "1." reads as 1, 0 and comes after "1".
  const OrderCase cases[] = {
      {"1.9", "1.10", -1},
      {"1.2", "1.10", -1},
      {"1.99.99", "2", -1},
      {"1.2", "1.2.0", -1},
      {"1.2.0", "1.2.1", -1},
      {"1.x", "1.0", 0},
      {"1.00", "1.0", 0},
      {"v2", "1", -1},
      {"", "0", 0},
      {"", "", 0},
      {"1.", "1.0", 0},
      {"1.", "1", 1},
      {"+3", "3", 0},
      {"+", "0", 0},
      {"-1", "0", 0},
      {"1.+", "1.0", 0},
      {"07", "7", 0},
      {"99999999999999999999", "0", 0},   // beyond 2^64 - 1
      {"18446744073709551615", "18446744073709551614", 1},
      {"1 ", "1", -1},   // a blank is another character: the piece reads as 0
      {"1..2", "1.0.2", 0},
  };
  for (const auto& c : cases) {
    const auto got = compare_versions(c.a, c.b);
    const int sign = got < 0 ? -1 : (got > 0 ? 1 : 0);
    EXPECT_EQ(sign, c.expected) << c.a << " vs " << c.b;
    // The swapped call must give the opposite sign, so each row checks both directions.
    const auto back = compare_versions(c.b, c.a);
    EXPECT_EQ(back < 0 ? -1 : (back > 0 ? 1 : 0), -c.expected) << c.b << " vs " << c.a;
  }
}

TEST(VersionOrder, ParsesPieces) {
  EXPECT_EQ(parse_version(""), (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(parse_version("1.2.10"), (std::vector<std::uint64_t>{1, 2, 10}));
  EXPECT_EQ(parse_version("1."), (std::vector<std::uint64_t>{1, 0}));
  EXPECT_EQ(parse_version("v1.+5.x"), (std::vector<std::uint64_t>{0, 5, 0}));
  // 2^64 is one past the largest value, and the piece falls to 0 without wrapping or being capped.
  EXPECT_EQ(parse_version("18446744073709551616"), (std::vector<std::uint64_t>{0}));
}

TEST(VersionOrder, StableSortKeepsCollectionOrderOfEqualVersions) {
  std::vector<std::pair<std::string, int>> entries = {
      {"1.10", 0}, {"1.0", 1}, {"1.x", 2}, {"1.9", 3}, {"1.00", 4}, {"0.1", 5}};
  std::stable_sort(entries.begin(), entries.end(), [](const auto& l, const auto& r) {
    return VersionLess{}(l.first, r.first);
  });
  std::vector<int> order;
  for (const auto& e : entries) order.push_back(e.second);
  // "1.0", "1.x" and "1.00" all read as 1, 0, so entries 1, 2 and 4 keep their order between "0.1"
  // and "1.9".
  EXPECT_EQ(order, (std::vector<int>{5, 1, 2, 4, 3, 0}));
}

}  // namespace
}  // namespace rudivir::core
