#include "core/credential_decode.h"

#include <gtest/gtest.h>

#include <string>

namespace rudivir::core {
namespace {

using namespace std::string_literals;

TEST(CredentialDecode, NulDetectionLooksForLiteralAndPercentZeroZero) {
  struct Case {
    std::string raw;
    bool expected;
  };
  const Case cases[] = {
      {"pa%00ss", true}, {"pa\0ss"s, true}, {"\0"s, true},    {"%00", true},
      {"pa%2500ss", false}, {"%0", false},  {"%0a", false},   {"", false},
      {"secret", false},    {"%", false},   {"%%00", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(contains_nul_or_encoded_nul(c.raw), c.expected) << "raw: " << c.raw;
}

}  // namespace
}  // namespace rudivir::core
