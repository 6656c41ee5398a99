/*
 * Checks how Uuid reads its text forms, how it words its failures, and what new_v4 produces.
 * Accepted spellings are compared through hyphenated() and simple(), which give lower case
 * whatever the input used. Failure messages are compared word for word, so a change of wording has
 * to be made here too.
 */
#include "core/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace rudivir::core {
namespace {

TEST(Uuid, ParseForms) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // The same id in lower case, in upper case, without hyphens, in braces and with the urn prefix.
  // They must all parse to one value.
  for (std::string_view text :
       {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8", "67e5504410b1426f9247bb680e5fe0c8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto u = Uuid::parse(text);
    ASSERT_TRUE(u) << text << ": " << u.error().message;
    EXPECT_EQ(u->hyphenated(), canonical);
    EXPECT_EQ(u->simple(), "67e5504410b1426f9247bb680e5fe0c8");
  }
  // Empty, one digit short, a wrong separator, a digit that is not hex, and a brace left open.
  for (std::string_view bad : {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044x10b1-426f-9247-bb680e5fe0c8",
                               "g7e55044-10b1-426f-9247-bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
  }
  // Every digit place takes any hex digit and refuses anything else, a hyphen included.
  for (std::size_t i = 0; i < canonical.size(); ++i) {
    // Positions 8, 13, 18 and 23 hold the hyphens. The version digit at 14 and the variant digit
    // at 19 are not skipped: parsing takes any hex digit there too.
    if (canonical[i] == '-') continue;
    // The first and last character of each accepted range.
    for (char c : {'0', '9', 'a', 'f', 'A', 'F'}) {
      std::string text = canonical;
      text[i] = c;
      auto u = Uuid::parse(text);
      ASSERT_TRUE(u) << text;
      // Upper case comes back lowered: 'F' - 'A' + 'a' is 'f'.
      EXPECT_EQ(u->hyphenated()[i], c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c) << text;
    }
    // Includes the direct neighbours of the accepted ranges: '/' and ':' around the decimal
    // digits, '@' and 'G' around A-F, '`' and 'g' around a-f.
    for (char c : {'g', 'G', '-', ' ', '\0', '\xff', '/', ':', '@', '`'}) {
      std::string text = canonical;
      text[i] = c;
      EXPECT_FALSE(Uuid::parse(text)) << i;
    }
  }
  EXPECT_EQ(Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0cx").error().message,
            "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `x` at 36");
}

TEST(Uuid, ParseFailuresSayWhatIsWrong) {
  // Positions in messages count from 1 and include an opening brace, while groups count from 0.
  // The first bad group is the one named: with lengths 7 and 5 in groups 0 and 1, group 0 is
  // reported. A foreign character wins over a wrong shape, so the text with `x` for a hyphen is
  // not reported as having four groups.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"12345", "invalid length: expected length 32 for simple format, found 5"},
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
      {"{67e55044-10b1-426f-9247}", "invalid group count: expected 5, found 4"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
      {"67e55044-10b1-426f-92471-bb680e5fe0c", "invalid group length in group 3: expected 4, found 5"},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c", "invalid group length in group 4: expected 12, found 11"},
      {"67e55044x10b1-426f-9247-bb680e5fe0c8",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `x` at 9"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0cé}",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `é` at 37"},
  };
  for (const auto& [text, message] : cases) {
    auto u = Uuid::parse(text);
    ASSERT_FALSE(u.has_value()) << text;
    EXPECT_EQ(u.error().message, message) << text;
  }
}

TEST(Uuid, RandomV4) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto u = Uuid::new_v4();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->version(), 4u);
    // The top two bits of byte 8 hold the variant and must be binary 10.
    EXPECT_EQ(u->bytes()[8] & 0xC0, 0x80);
    std::string s = u->hyphenated();
    EXPECT_EQ(s.size(), 36u);
    // Index 14 is the first digit of the third group, after 8 + 1 + 4 + 1 characters, and shows
    // the version.
    EXPECT_EQ(s[14], '4');
    seen.insert(s);
  }
  // With 122 random bits in each id, a repeat among 100 means a broken source of randomness.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace rudivir::core
