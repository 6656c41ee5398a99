/*
 * Pins the exact texts of the refusal enums and of the recall errors. Both tables stand in
 * enumerator order, because the loops cast an index to an enum value and expect the text at that
 * index, so a reordered enum or table fails here.
 */
#include <gtest/gtest.h>

#include "morvel/memory_refusal.h"

namespace rudivir::morvel {
namespace {

TEST(MemoryRefusalTest, EveryKindAndHostCaseHasItsText) {
  const std::string_view kinds[] = {
      "invalid memory scope input",        "memory scope not admitted",
      "memory scope cannot be resolved",   "memory scope resolution unavailable",
      "memory storage unavailable",        "memory operation refused",
      "invalid memory record",             "unsupported memory schema version",
      "memory idempotency conflict",       "memory revision conflict",
  };
  const std::string_view host_only[] = {
      "memory host authority predicate missing", "memory host denied operation",
      "memory host authority unavailable",       "invalid memory operation binding",
      "memory scope target kind does not match action", "memory admission binding mismatch",
      "memory engine bounds unavailable",
  };
  for (std::size_t i = 0; i < std::size(kinds); ++i) {
    auto kind = static_cast<MemoryRefusalKind>(i);
    EXPECT_EQ(memory_refusal_text(kind), kinds[i]);
    // A kind becomes the host case of the same name, with the same text.
    EXPECT_EQ(memory_refusal_text(to_host_refusal(kind)), kinds[i]);
  }
  // The loop compares texts only; this line also pins the enumerator that the conversion returns.
  EXPECT_EQ(to_host_refusal(MemoryRefusalKind::RevisionConflict), MemoryHostRefusal::RevisionConflict);
  for (std::size_t i = 0; i < std::size(host_only); ++i) {
    // Host-only cases are numbered after the ten shared ones: i = 0 casts to 10 and i = 6 to 16.
    EXPECT_EQ(memory_refusal_text(static_cast<MemoryHostRefusal>(std::size(kinds) + i)), host_only[i]);
  }
  // Ten shared and seven host-only cases end at 16, so a case inserted ahead of this one shifts
  // the value.
  EXPECT_EQ(static_cast<int>(MemoryHostRefusal::EngineBoundsUnavailable), 16);
}

TEST(MemoryRefusalTest, RecallErrorsShowTheirCauseUnchanged) {
  EXPECT_EQ(MemoryRecallError::embed_failed("x").message(), "memory recall could not embed the query: x");
  // An empty cause still leaves the colon and the space after it.
  EXPECT_EQ(MemoryRecallError::embed_failed("").message(), "memory recall could not embed the query: ");
  EXPECT_EQ(MemoryRecallError::refused("{}").message(), "memory recall refused: {}");
  EXPECT_EQ(MemoryRecallError::failed("db down").message(), "memory recall failed: db down");
}

}  // namespace
}  // namespace rudivir::morvel
