#include "dudirar_evuvozaz/caller_clearance.h"

#include <gtest/gtest.h>

#include <thread>

namespace rudivir::dudirar_evuvozaz {
namespace {

using core::Value;

TEST(CallerClearanceTest, EachThreadStartsWithoutAndScopesRestore) {
  EXPECT_EQ(thread_clearance(), kNoClearance);
  EXPECT_EQ(current_clearance_verdict(), ClearanceVerdict::absent());
  {
    ScopedThreadClearance outer(3);
    EXPECT_EQ(current_clearance_verdict(), ClearanceVerdict::verified(3));
    std::uint8_t other = 0;
    std::thread([&] { other = thread_clearance(); }).join();
    EXPECT_EQ(other, kNoClearance);
    {
      ScopedThreadClearance inner(kNoClearance);
      EXPECT_EQ(current_clearance_verdict().resolved_rank(), 0);
    }
    EXPECT_EQ(thread_clearance(), 3);
  }
  EXPECT_EQ(thread_clearance(), kNoClearance);
}

TEST(CallerClearanceTest, VerifierDecidesTheVerdict) {
  ScopedThreadClearance scope(5);
  {
    ScopedClearanceVerifier seam(std::make_shared<const PinnedClearanceVerdict>(ClearanceVerdict::unverified()));
    EXPECT_EQ(current_clearance_verdict().state(), ClearanceVerdict::State::Unverified);
  }
  EXPECT_EQ(current_clearance_verdict().rank(), 5);
}

TEST(CallerClearanceTest, MaskTextByStrategy) {
  struct Case {
    std::string_view text;
    MaskingStrategy strategy;
    std::string expected;
  };
  const Case cases[] = {
      {"4111111111111234", MaskingStrategy::LastFour, "************1234"},
      {"\xc3\xa9\xc3\xa8\xc3\xaa\xc3\xab\xc3\xa0\xc3\xa2", MaskingStrategy::LastFour, "**\xc3\xaa\xc3\xab\xc3\xa0\xc3\xa2"},
      {"abcd", MaskingStrategy::LastFour, "abcd"},
      {"", MaskingStrategy::Hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"x", MaskingStrategy::Redact, "[REDACTED]"},
      {"x", MaskingStrategy::Encrypt, "[ENCRYPTED]"},
      {"x", MaskingStrategy::None, "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_text(c.text, c.strategy), c.expected) << c.text;
  EXPECT_NE(mask_text("", MaskingStrategy::Hash, std::string_view()), mask_text("", MaskingStrategy::Hash));
}

TEST(CallerClearanceTest, ValuesMaskOnlyAboveTheClearance) {
  EXPECT_EQ(mask_value_at_level(Value(12345), DataClassification::PII, MaskingStrategy::LastFour, kNoClearance),
            Value("*2345"));
  EXPECT_EQ(mask_value_at_level(Value(12345), DataClassification::PII, MaskingStrategy::LastFour, 3), Value(12345));
  EXPECT_EQ(mask_value_at_level(Value("s"), DataClassification::Public, MaskingStrategy::Redact, kNoClearance),
            Value("s"));
  EXPECT_EQ(mask_value_at_level(Value("s"), DataClassification::GDPR, MaskingStrategy::None, 0), Value("s"));
}

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz
