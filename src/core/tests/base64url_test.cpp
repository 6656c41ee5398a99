/*
 * Checks the unpadded URL alphabet of Base64 in both directions. Fixed tables cover known texts
 * and the class of each refusal; a generated run then compares the appending decoder with a simple
 * decoder written here. Both must agree on success, on the bytes and on the error class, so a
 * change to the rules has to be made in both places.
 */
#include "core/base64url.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string_view>

namespace rudivir::core {
namespace {

TEST(Base64Url, EncodesWithoutPaddingAndDecodesBack) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64url_encode(bytes), text);
    EXPECT_EQ(base64url_decode(text), bytes) << text;
  }
}

TEST(Base64Url, StrictDecoding) {
  const std::pair<std::string, Base64Error> cases[] = {
      {"Zg==", Base64Error::InvalidPadding},    {"Zh", Base64Error::InvalidPadding},
      {"Zm9", Base64Error::InvalidPadding},     {"Z", Base64Error::InvalidLength},
      {"Zm9vY", Base64Error::InvalidLength},    {"Zm9v+w", Base64Error::InvalidCharacter},
      {"Zm9v/w", Base64Error::InvalidCharacter}, {"Zm 9", Base64Error::InvalidCharacter},
  };
  for (const auto& [text, error] : cases) {
    auto r = base64url_decode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
  // A failed append must leave the caller's text as it was, including bytes decoded before the
  // error was found.
  std::string out = "keep";
  EXPECT_FALSE(append_base64url_decoded(out, "Zh"));
  EXPECT_EQ(out, "keep");
}

// Decodes one character at a time: the reference the decoder is checked against.
std::expected<std::string, Base64Error> decode_slowly(std::string_view text) {
  static const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // One character left over after groups of four carries six bits, too few for a byte. This comes
  // before the character checks, so a bad length wins over a bad character.
  if (text.size() % 4 == 1) return std::unexpected(Base64Error::InvalidLength);
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const std::size_t v = alphabet.find(c);
    if (v == std::string_view::npos) {
      return std::unexpected(c == '=' ? Base64Error::InvalidPadding : Base64Error::InvalidCharacter);
    }
    // Old bits may run off the top of the accumulator, because at most 12 bits are pending here
    // and the rest have already been written out.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero, so that one byte string has one spelling. "Zh" is 011001 100001:
  // the first eight bits give 'f', and the remaining 0001 makes it an error, while "Zg" leaves
  // 0000.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::unexpected(Base64Error::InvalidPadding);
  return out;
}

TEST(Base64Url, DecodingAgreesWithACharacterAtATimeReference) {
  // Mostly alphabet characters, with now and then '=', '+', a space or a high byte.
  std::mt19937 random(7);
  const std::string rare = "=+ \xc3/";
  for (int round = 0; round < 20'000; ++round) {
    std::string text(random() % 23, 'A');
    for (char& c : text) {
      const std::uint32_t pick = random() % 200;
      c = pick < 2 ? rare[random() % rare.size()]
                   : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"[random() % 64];
    }
    const auto expected = decode_slowly(text);
    // Starting from a non-empty text shows that decoding appends, and that an error removes
    // nothing and adds nothing.
    std::string out = "prefix";
    const auto appended = append_base64url_decoded(out, text);
    ASSERT_EQ(appended.has_value(), expected.has_value()) << text;
    if (expected) {
      EXPECT_EQ(out, "prefix" + *expected) << text;
    } else {
      EXPECT_EQ(appended.error(), expected.error()) << text;
      EXPECT_EQ(out, "prefix") << text;
    }
  }
}

}  // namespace
}  // namespace rudivir::core
