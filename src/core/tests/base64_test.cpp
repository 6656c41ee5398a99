/*
 * Checks padded Base64 with tables of inputs. Good texts are encoded and decoded back; bad ones
 * must give a known error, first as a coarse class, then as a message built from the detailed
 * error. Both decoders run on the same bad texts, which keeps their error classes in step.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

namespace rudivir::core {
namespace {

TEST(Base64, EncodeAndDecode) {
  struct Case {
    std::string_view raw;
    std::string_view encoded;
  };
  // The explicit length 4 keeps the trailing zero byte; a view made from the literal alone would
  // stop before it.
  Case cases[] = {{"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {std::string_view("\xff\xfe\xfd\x00", 4), "//79AA=="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.raw), c.encoded);
    auto d = base64_decode(c.encoded);
    ASSERT_TRUE(d);
    EXPECT_EQ(std::string(d->begin(), d->end()), c.raw);
  }
}

TEST(Base64, StrictDecode) {
  struct Case {
    std::string_view text;
    Base64Error error;
  };
  // A text of three characters is a length error even when it ends in '='. In "YR==" the R is 17
  // (010001), and its low four bits, which belong to no byte, are not zero.
  Case cases[] = {
      {"YQ", Base64Error::InvalidLength},     {"YQ=", Base64Error::InvalidLength},
      {"Y Q=", Base64Error::InvalidCharacter}, {"YQ-_", Base64Error::InvalidCharacter},
      {"Y===", Base64Error::InvalidPadding},  {"YR==", Base64Error::InvalidPadding},
      {"YW=I", Base64Error::InvalidPadding},  {"=QQQ", Base64Error::InvalidPadding},
  };
  for (const auto& c : cases) {
    auto d = base64_decode(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error(), c.error) << c.text;
  }
}

TEST(Base64, DetailedFailureNamesSymbolAndOffset) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Offsets count from zero. In "YW=I" the symbol reported is the 'I' (73) that follows the '=',
  // not the '=' itself.
  const Case cases[] = {
      {"!!", "Invalid symbol 33, offset 0."},   {"!!!!", "Invalid symbol 33, offset 0."},
      {"YW=I", "Invalid symbol 73, offset 3."}, {"=QQQ", "Invalid symbol 61, offset 0."},
      {"YWJj=", "Invalid symbol 61, offset 4."}, {"YWJjY", "Invalid input length: 5"},
      {"YR==", "Invalid last symbol 82, offset 1."}, {"aGk", "Invalid padding"},
      {"YQ=", "Invalid padding"},               {"YQ", "Invalid padding"},
  };
  for (const auto& c : cases) {
    auto d = base64_decode_detailed(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(to_string(d.error()), c.message) << c.text;
    // The coarse class stays what base64_decode reports.
    EXPECT_EQ(d.error().error, base64_decode(c.text).error()) << c.text;
  }
  auto hi = base64_decode_detailed("aGk=");
  ASSERT_TRUE(hi);
  EXPECT_EQ(std::string(hi->begin(), hi->end()), "hi");
}

}  // namespace
}  // namespace rudivir::core
