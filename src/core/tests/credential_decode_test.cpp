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

TEST(CredentialDecode, FormDecodesComponents) {
  struct Case {
    std::string raw;
    std::string decoded;
  };
  const Case cases[] = {
      {"a+b%20c", "a b c"}, {"%41%62", "Ab"},      {"100%", "100%"},   {"%4", "%4"},
      {"%zz", "%zz"},       {"%%41", "%A"},        {"%C3%A9", "\xC3\xA9"},
      {"", ""},             {"%2B", "+"},          {"%4g", "%4g"},     {"%", "%"},
      {"\xC3\xA9", "\xC3\xA9"},  // raw UTF-8 passes through unchanged
  };
  for (const auto& c : cases) {
    auto got = decode_url_component(c.raw);
    ASSERT_TRUE(got.has_value()) << "raw: " << c.raw;
    EXPECT_EQ(*got, c.decoded) << "raw: " << c.raw;
  }
}

TEST(CredentialDecode, RefusesNulAndInvalidUtf8) {
  struct Case {
    std::string raw;
    CredentialDecodeError error;
  };
  const Case cases[] = {
      {"%00", CredentialDecodeError::NulByte},
      {"a%00b", CredentialDecodeError::NulByte},
      {"a\0b"s, CredentialDecodeError::NulByte},
      // A NUL wins over bad UTF-8 in the same component.
      {"%ff%00", CredentialDecodeError::NulByte},
      {"%ff", CredentialDecodeError::InvalidUtf8},
      {"%C3", CredentialDecodeError::InvalidUtf8},          // truncated sequence
      {"%C0%AF", CredentialDecodeError::InvalidUtf8},       // overlong "/"
      {"%ED%A0%80", CredentialDecodeError::InvalidUtf8},    // surrogate
      {"%F4%90%80%80", CredentialDecodeError::InvalidUtf8}, // above U+10FFFF
  };
  for (const auto& c : cases) {
    auto got = decode_url_component(c.raw);
    ASSERT_FALSE(got.has_value()) << "raw: " << c.raw;
    EXPECT_EQ(got.error(), c.error) << "raw: " << c.raw;
  }
  auto four_byte = decode_url_component("%F0%9F%98%80");
  ASSERT_TRUE(four_byte.has_value());
  EXPECT_EQ(*four_byte, "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace rudivir::core
