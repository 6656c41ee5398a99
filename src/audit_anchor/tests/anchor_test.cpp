/*
 * Pins the exact bytes and digests of the audit anchor form, so a change in field order, escaping,
 * number style or timestamp text shows up as a failed comparison. Most tests start from
 * base_vector, change one or two fields and compare the pre-image, its hash or an error message
 * with a literal. The reading tests feed JSON text through the readers and hash the result, tying
 * both input forms to the same digests. The helpers json and metadata turn text into values and
 * report a parse failure without ending the test.
 */
#include "audit_anchor/anchor.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json.h"

namespace rudivir::audit_anchor {
namespace {

using namespace std::chrono;

// The pinned digests in ConformanceVectors and ReadsBothJsonFormsOfTheInput depend on these exact
// values, and the latter test spells them out again in JSON. A change here therefore has to be
// made there too, with new digests.
ConformanceVectorInput base_vector() {
  ConformanceVectorInput input;
  input.anchor_id = "a-1";
  input.sequence = 7;
  input.previous_hash = std::string(kGenesisPreviousHash);
  input.agent_id = "agent-1";
  input.action = "read";
  input.verification_level = "AUTO_APPROVED";
  input.envelope_id = "";
  input.result = "success";
  input.timestamp = "2024-01-01T00:00:00.000000+00:00";
  return input;
}

// A bad text is recorded with EXPECT, because the ASSERT macros of GoogleTest return without a
// value and can't be used in a function that returns one. The caller then goes on with a default
// Value.
core::Value json(std::string_view text) {
  auto value = core::read_json_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : core::Value();
}

// On a parse failure the default JsonText stands in, which the anchor code treats as JSON null, so
// later comparisons then run as if there were no metadata.
core::JsonText metadata(std::string_view text) {
  auto value = core::JsonText::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : core::JsonText();
}

TEST(AnchorTest, ConformanceVectors) {
  ConformanceVectorInput input = base_vector();
  auto preimage = canonical_anchor_preimage("v1", input);
  ASSERT_TRUE(preimage);
  // The empty envelope_id leaves nothing between its two separators, hence the double colon before
  // "success". With no metadata the text ends at the timestamp, without a trailing colon.
  EXPECT_EQ(*preimage, "a-1:7:" + std::string(kGenesisPreviousHash) +
                           ":agent-1:read:AUTO_APPROVED::success:2024-01-01T00:00:00.000000+00:00");
  // A literal digest catches a change that alters the pre-image and the hash together, which
  // comparing two computed values would miss.
  EXPECT_EQ(canonical_anchor_hash("v1", input).value(),
            "c7459a2f02f268f0ee3e1f7d3cc7363b3a405237439557acd25f4671cca73f83");

  // JSON null metadata is the same as none.
  input.metadata = core::JsonText();
  EXPECT_EQ(canonical_anchor_preimage("v1", input).value(), *preimage);

  input.metadata = metadata(R"({"k":"v"})");
  auto with_metadata = canonical_anchor_preimage("v1", input);
  ASSERT_TRUE(with_metadata);
  EXPECT_EQ(*with_metadata, *preimage + R"(:{"k":"v"})");
  EXPECT_EQ(canonical_anchor_hash("v1", input).value(),
            "e002137bbb93a70d76011d5a787439003f2da2ea678eb53e41a5da08ad757eac");

  // An empty object is still metadata: it adds ":{}" and so gives a different hash from absent or
  // null metadata.
  input.metadata = metadata("{}");
  EXPECT_EQ(canonical_anchor_preimage("v1", input).value(), *preimage + ":{}");
}

// The texts cover no metadata, JSON null, an empty object and a nested object that needs sorting
// and escaping. For the first two the metadata part is empty, so the fields part alone must equal
// the pre-image.
TEST(AnchorTest, TheTwoPartsMakeThePreimage) {
  for (std::string_view text : {"", "null", "{}", R"({"b":[1,{"z":"\u00e9"}],"a":18446744073709551615})"}) {
    ConformanceVectorInput input = base_vector();
    if (!text.empty()) input.metadata = metadata(text);
    auto part = canonical_anchor_metadata_part("p", input.metadata);
    ASSERT_TRUE(part) << text;
    // The fields part ignores the metadata it is given.
    ConformanceVectorInput without = input;
    without.metadata.reset();
    EXPECT_EQ(canonical_anchor_fields_part(input), canonical_anchor_fields_part(without));
    EXPECT_EQ(canonical_anchor_fields_part(input) + *part, canonical_anchor_preimage("p", input).value()) << text;
  }
  // Called on its own, the metadata part applies the same refusal as the whole pre-image and puts
  // the caller's label in the message.
  auto refused = canonical_anchor_metadata_part("vec-3", metadata("[1]"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "vector vec-3: metadata must be null or a JSON object, found array");
}

TEST(AnchorTest, FieldsAreWrittenAsTheyAre) {
  ConformanceVectorInput input = base_vector();
  // This is 2^64 - 1, the largest sequence the field can hold; passing through a signed type would
  // print it as -1.
  input.sequence = 18446744073709551615ull;
  input.agent_id = " a:b ";
  input.result = "";
  // Spaces and the colon in agent_id come out untrimmed and unescaped. Envelope and result are
  // both empty here, so three colons stand in a row before the timestamp.
  EXPECT_EQ(canonical_anchor_preimage("x", input).value(),
            "a-1:18446744073709551615:" + std::string(kGenesisPreviousHash) +
                ": a:b :read:AUTO_APPROVED:::2024-01-01T00:00:00.000000+00:00");
}

TEST(AnchorTest, MetadataOfAnotherKindFails) {
  struct Case {
    std::string_view metadata;
    std::string_view kind;
  };
  // Integers and fractions share the kind "number", so 1 and 1.5 must give the same message.
  for (const Case& c : {Case{"[1]", "array"}, Case{"\"s\"", "string"}, Case{"1", "number"},
                        Case{"1.5", "number"}, Case{"true", "boolean"}}) {
    ConformanceVectorInput input = base_vector();
    input.metadata = metadata(c.metadata);
    auto result = canonical_anchor_preimage("vec-9", input);
    ASSERT_FALSE(result) << c.metadata;
    EXPECT_EQ(result.error().kind, ConformanceVectorError::Kind::MetadataNotObject);
    EXPECT_EQ(result.error().to_string(),
              "vector vec-9: metadata must be null or a JSON object, found " + std::string(c.kind));
  }
}

// Members sort by key bytes at every depth: "B" (0x42) comes before "a" (0x61), and "a" before the
// longer "ab". Array elements keep their order.
TEST(AnchorTest, CanonicalJson) {
  struct Case {
    core::Value value;
    std::string_view expected;
  };
  // U+1F600 lies above U+FFFF and becomes the surrogate pair d83d, de00. A float keeps its ".0"
  // where the integer 100 has none, and negative zero keeps its sign. The lowest 64-bit integer is
  // written as a subtraction because 9223372036854775808 doesn't fit a signed literal. Byte 0x7f
  // is ASCII and stays unescaped; it sits in a separate ordinary literal because a raw string
  // doesn't read escapes.
  const Case cases[] = {
      {json(R"({"b":1,"a":"é"})"), R"({"a":"\u00e9","b":1})"},
      {json(R"({"e":"😀"})"), R"({"e":"\ud83d\ude00"})"},
      {json(R"({"ab":1,"b":2,"a":3,"B":4})"), R"({"B":4,"a":3,"ab":1,"b":2})"},
      {json(R"({"z":{"y":[true,false,null],"x":{}},"a":[]})"),
       R"({"a":[],"z":{"x":{},"y":[true,false,null]}})"},
      {core::Value(1e16), "1e+16"},
      {core::Value(1e-7), "1e-7"},
      {core::Value(1.5e-7), "1.5e-7"},
      {core::Value(100.0), "100.0"},
      {core::Value(0.00001), "0.00001"},
      {core::Value(0.0), "0.0"},
      {core::Value(-0.0), "-0.0"},
      {core::Value(std::int64_t{100}), "100"},
      {core::Value(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {core::Value("q\"\\/\b\t\n\f\r\x01\x1f\x7f"), R"("q\"\\/\b\t\n\f\r\u0001\u001f)" "\x7f\""},
      {core::Value("\xe4\xb8\xad"), R"("\u4e2d")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(anchor_canonical_json(c.value), c.expected);
  }
}

TEST(AnchorTest, CanonicalTimestamp) {
  struct Case {
    sys_time<nanoseconds> instant;
    std::string_view text;
  };
  // Digits past the sixth are cut, never rounded: 123456789 ns gives .123456, and 999999999 ns
  // stays within 29 February instead of carrying into March. The 1969 case is -999999500 ns from
  // the epoch, so the seconds must be rounded down; rounding toward zero would print 1970.
  const Case cases[] = {
      {sys_days{2024y / 1 / 1}, "2024-01-01T00:00:00.000000+00:00"},
      {sys_days{2026y / 1 / 15} + 10h + 30min + 5s + 123456789ns,
       "2026-01-15T10:30:05.123456+00:00"},
      {sys_days{2024y / 2 / 29} + 23h + 59min + 59s + 999999999ns,
       "2024-02-29T23:59:59.999999+00:00"},
      {sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 500ns, "1969-12-31T23:59:59.000000+00:00"},
  };
  for (const Case& c : cases) {
    std::string text = canonical_anchor_timestamp(c.instant);
    EXPECT_EQ(text, c.text);
    // 19 characters for date and time, 7 for the point and six digits, 6 for the offset.
    EXPECT_EQ(text.size(), 32u);
  }
}

TEST(AnchorTest, ReadsBothJsonFormsOfTheInput) {
  const std::string object = R"({"anchor_id":"a-1","sequence":7,"previous_hash":")" +
                             std::string(kGenesisPreviousHash) +
                             R"(","agent_id":"agent-1","action":"read",)"
                             R"("verification_level":"AUTO_APPROVED","envelope_id":"",)"
                             R"("result":"success","timestamp":"2024-01-01T00:00:00.000000+00:00",)"
                             R"("metadata":{"k":"v"}})";
  auto input = read_conformance_vector_input(object);
  ASSERT_TRUE(input) << input.error().to_string();
  EXPECT_EQ(canonical_anchor_hash("v", *input).value(),
            "e002137bbb93a70d76011d5a787439003f2da2ea678eb53e41a5da08ad757eac");

  // The array form goes by position, so the tenth slot is present and null here. It reads as
  // absent metadata and gives the digest of the vector without any.
  const std::string array = R"(["a-1",7,")" + std::string(kGenesisPreviousHash) +
                            R"(","agent-1","read","AUTO_APPROVED","","success",)"
                            R"("2024-01-01T00:00:00.000000+00:00",null])";
  auto from_array = read_conformance_vector_input(array);
  ASSERT_TRUE(from_array) << from_array.error().to_string();
  EXPECT_FALSE(from_array->metadata.has_value());
  EXPECT_EQ(canonical_anchor_hash("v", *from_array).value(),
            "c7459a2f02f268f0ee3e1f7d3cc7363b3a405237439557acd25f4671cca73f83");

  // Metadata may be left out; its kind is only checked when the pre-image is built.
  std::string without_metadata = object.substr(0, object.find(",\"metadata\"")) + "}";
  auto no_meta = read_conformance_vector_input(without_metadata);
  ASSERT_TRUE(no_meta) << no_meta.error().to_string();
  EXPECT_FALSE(no_meta->metadata.has_value());
  // Cutting at the metadata's opening brace keeps the member name and its colon, so the added text
  // makes the value [1] and closes the object.
  std::string array_metadata = object.substr(0, object.find("{\"k\"")) + "[1]}";
  auto with_array = read_conformance_vector_input(array_metadata);
  ASSERT_TRUE(with_array);
  EXPECT_EQ(canonical_anchor_preimage("v", *with_array).error().found_kind, "array");
}

TEST(AnchorTest, ReadErrorsUseTheReaderMessages) {
  struct Case {
    std::string_view text;
    std::string_view message_prefix;
  };
  // Just the start of a message is compared, so most cases leave out the position that follows.
  // Order matters where several things are wrong: with only anchor_id given, the first absent
  // field, sequence, is the one named. A negative sequence is an invalid value, a quoted one an
  // invalid type.
  const Case cases[] = {
      {"5", "conformance vector JSON parse error: invalid type: integer `5`, expected struct "
            "ConformanceVectorInput at line 1 column"},
      {"\"x\"", "conformance vector JSON parse error: invalid type: string \"x\", expected "
                "struct ConformanceVectorInput"},
      {R"({"anchor_id":"a"})", "conformance vector JSON parse error: missing field `sequence`"},
      {R"({"anchor_id":"a","anchor_id":"b"})",
       "conformance vector JSON parse error: duplicate field `anchor_id`"},
      {R"({"extra":1})", "conformance vector JSON parse error: unknown field `extra`, expected "
                         "one of `anchor_id`, `sequence`"},
      {R"({"sequence":-1})",
       "conformance vector JSON parse error: invalid value: integer `-1`, expected u64"},
      {R"({"sequence":"7"})",
       "conformance vector JSON parse error: invalid type: string \"7\", expected u64"},
      {R"({"anchor_id":7})",
       "conformance vector JSON parse error: invalid type: integer `7`, expected a string"},
      {R"(["a",1])", "conformance vector JSON parse error: invalid length 2, expected struct "
                     "ConformanceVectorInput with 10 elements"},
      {R"({"anchor_id":"a")", "conformance vector JSON parse error: EOF while parsing an object"},
  };
  for (const Case& c : cases) {
    auto result = read_conformance_vector_input(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().kind, ConformanceVectorError::Kind::JsonParse);
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // test.
    EXPECT_EQ(result.error().to_string().rfind(c.message_prefix, 0), 0u)
        << c.text << "\n" << result.error().to_string();
  }
  auto entry = read_canonical_anchor_entry("true");
  ASSERT_FALSE(entry);
  EXPECT_NE(entry.error().to_string().find("expected struct CanonicalAnchorEntry"),
            std::string::npos);
}

TEST(AnchorTest, EntryRoundTripsAndVerifies) {
  CanonicalAnchorEntry entry;
  // Assigning through the base reference fills the inherited fields and leaves hash empty.
  static_cast<ConformanceVectorInput&>(entry) = base_vector();
  entry.metadata = metadata(R"({"note":"é😀","n":[1,2.5]})");
  // The entry is passed as its base type, so its own hash can't enter the pre-image.
  entry.hash = canonical_anchor_hash("e", entry).value();
  EXPECT_TRUE(verify_canonical_anchor_entry("e", entry).value());

  auto read = read_canonical_anchor_entry(to_json(entry));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->hash, entry.hash);
  EXPECT_TRUE(verify_canonical_anchor_entry("e", *read).value());

  // The stored hash stays as it was while a hashed field changes, so verification yields the value
  // false, not an error.
  read->result = "failure";
  EXPECT_FALSE(verify_canonical_anchor_entry("e", *read).value());

  // A missing hash is refused rather than read as empty.
  std::string text = to_json(entry);
  // The cut works only while to_json writes hash as the last member.
  text = text.substr(0, text.find(",\"hash\"")) + "}";
  auto missing = read_canonical_anchor_entry(text);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("missing field `hash`"), std::string::npos);
}

// Integers past the signed 64-bit range stay exact through reading, writing and hashing.
TEST(AnchorTest, UnsignedMetadataIntegersStayExact) {
  // The text is left without its closing brace, which the read call adds. Its empty hash is
  // accepted by the reader, and the real one is filled in further down.
  const std::string object =
      R"({"anchor_id":"a-1","sequence":18446744073709551615,"previous_hash":")" +
      std::string(kGenesisPreviousHash) +
      R"(","agent_id":"agent-1","action":"read","verification_level":"AUTO_APPROVED",)"
      R"("envelope_id":"","result":"success","timestamp":"2024-01-01T00:00:00.000000+00:00",)"
      R"("metadata":{"z":-9223372036854775808,"max":18446744073709551615,"f":1e16},"hash":"")";
  auto entry = read_canonical_anchor_entry(object + "}");
  ASSERT_TRUE(entry) << entry.error().to_string();
  // The members were given as z, max, f with 1e16; reading already stores them sorted and with the
  // float as 1e+16.
  const std::string canonical = R"({"f":1e+16,"max":18446744073709551615,"z":-9223372036854775808})";
  EXPECT_EQ(entry->metadata->text(), canonical);
  EXPECT_EQ(canonical_anchor_preimage("a", *entry).value(),
            "a-1:18446744073709551615:" + std::string(kGenesisPreviousHash) +
                ":agent-1:read:AUTO_APPROVED::success:2024-01-01T00:00:00.000000+00:00:" + canonical);
  entry->hash = canonical_anchor_hash("a", *entry).value();
  auto again = read_canonical_anchor_entry(to_json(*entry));
  ASSERT_TRUE(again) << again.error().to_string();
  // Equality after writing and reading again shows that neither step passes the large integers
  // through a double, which would round them.
  EXPECT_EQ(again->metadata, entry->metadata);
  EXPECT_TRUE(verify_canonical_anchor_entry("a", *again).value());
}

TEST(AnchorTest, Sha256Hex) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace rudivir::audit_anchor
