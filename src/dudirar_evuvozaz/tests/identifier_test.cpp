/*
 * Checks the rule for names usable as SQL identifiers and the fingerprint that stands in for a
 * text. Both tests walk a table that pairs an input with its expected result and print the input
 * on a mismatch. The fingerprint is a byte count joined to eight digits of hash, which the last
 * checks take apart.
 */
#include "dudirar_evuvozaz/identifier.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rudivir::dudirar_evuvozaz {
namespace {

TEST(SqlIdentifierTest, CharacterRule) {
  using namespace std::string_view_literals;
  // The NUL case needs the sv literal: a view built from a plain char pointer would stop at the
  // NUL and hold "a", a valid name.
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"_", true},        {"_1", true},        {"a", true},      {"Tenant_ID9", true},
      {"", false},        {"1a", false},       {"a-b", false},   {"a b", false},
      {"caf\xc3\xa9", false},                  {"\xc3\xa9t\xc3\xa9", false},
      {"a\0b"sv, false},  {"a;drop", false},   {"a\"b", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(is_valid_sql_identifier(name), valid) << name;
  // The rule has no length limit of its own.
  EXPECT_TRUE(is_valid_sql_identifier(std::string(200, 'x')));
}

TEST(SqlIdentifierTest, FingerprintIsSipHash13WithZeroKeysOverTheTextAndFF) {
  // Reference values from an independent SipHash-1-3 implementation.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", "len=0+h=23c53def"},
      {"abc", "len=3+h=895a251d"},
      {"1abc", "len=4+h=b088ff87"},
      {"_tenant_id", "len=10+h=129863c8"},
  };
  for (const auto& [text, fingerprint] : cases) {
    EXPECT_EQ(classified_fingerprint(text), fingerprint) << text;
    EXPECT_EQ(classified_fingerprint(text), classified_fingerprint(text));
  }
  // Byte length, not characters; never the text itself.
  const std::string fp = classified_fingerprint("\xc3\xa9t\xc3\xa9");
  // Two accented letters of two bytes each and one "t" give 5.
  EXPECT_TRUE(fp.starts_with("len=5+h=")) << fp;
  EXPECT_EQ(fp.size(), std::string_view("len=5+h=").size() + 8);
}

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz
