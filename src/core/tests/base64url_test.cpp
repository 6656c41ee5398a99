#include "core/base64url.h"

#include <gtest/gtest.h>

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
  std::string out = "keep";
  EXPECT_FALSE(append_base64url_decoded(out, "Zh"));
  EXPECT_EQ(out, "keep");
}

}  // namespace
}  // namespace rudivir::core
