/*
 * Checks the hash taken over the canonical text of a JSON value, in which object keys are sorted
 * and spaces dropped while list order and number kinds are kept. Tests parse a text and compare
 * its hash with the SHA-256 of a form written out by hand, or compare two hashes with each other.
 * Short record ids are cut from the same hash.
 */
#include "trust_directory/canonical.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "crypto/sha.h"

namespace rudivir::trust_directory {
namespace {

core::Value parse(std::string_view text) { return core::read_json_value(text).value(); }

TEST(CanonicalHash, HashesTheCanonicalTextOfTheValue) {
  struct Case {
    const char* json;
    const char* canonical;
  };
  const Case cases[] = {
      {"{}", "{}"},
      {R"({"b":1,"a":{"d":null,"c":[true,false]}})", R"({"a":{"c":[true,false],"d":null},"b":1})"},
      {R"({"s":"caf\u00e9 / \ud83d\ude00"})", R"({"s":"caf\u00e9 / \ud83d\ude00"})"},
      {R"({"f":10.0,"i":10})", R"({"f":10.0,"i":10})"},
      {R"({"t":"tab\there"})", R"({"t":"tab\there"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::string hash = canonical_hash(parse(c.json));
    EXPECT_EQ(hash, crypto::sha256_hex(std::string_view(c.canonical)));
    ASSERT_EQ(hash.size(), 64u);
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_EQ(canonical_hash(parse("{}")), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
}

TEST(CanonicalHash, KeyOrderDoesNotMatterButListOrderAndNumberKindsDo) {
  EXPECT_EQ(canonical_hash(parse(R"({"a":1,"b":[1,2]})")), canonical_hash(parse(R"({"b":[1,2],"a":1})")));
  EXPECT_NE(canonical_hash(parse(R"({"b":[1,2]})")), canonical_hash(parse(R"({"b":[2,1]})")));
  EXPECT_NE(canonical_hash(parse(R"({"x":10})")), canonical_hash(parse(R"({"x":10.0})")));
  EXPECT_NE(canonical_hash(parse(R"({"p":null})")), canonical_hash(parse(R"({"p":""})")));
}

TEST(CanonicalHash, FallibleFormReportsNestingPastTheLimit) {
  core::Value deep;
  // Each round wraps the value in one more list, and 300 levels exceed the limit of 256.
  for (int i = 0; i < 300; ++i) deep = core::Value(core::ValueArray{std::move(deep)});
  auto hash = try_canonical_hash(deep);
  ASSERT_FALSE(hash.has_value());
  EXPECT_EQ(hash.error().message, "serialization error: canonical sort_keys: max depth exceeded (256)");
  EXPECT_EQ(try_canonical_hash(parse("{}")).value(), canonical_hash(parse("{}")));
}

TEST(DerivedId, PrefixAndTwelveHashCharacters) {
  // The id is the prefix followed by the first 12 of the 64 hash characters.
  std::string hash = canonical_hash(parse("{}"));
  EXPECT_EQ(derived_id("dec-", hash), "dec-44136fa355b3");
  EXPECT_EQ(derived_id("anc-posture-", hash), "anc-posture-44136fa355b3");
}

}  // namespace
}  // namespace rudivir::trust_directory
