/*
 * Pins a canonical JSON form (sorted keys, no spaces, ASCII output), the size limits for digests,
 * and the rules for identifiers. Two shortcuts, canonicalize_written and
 * writer_text_within_digest_limits, are run beside the full road on the same text and must agree
 * with it. The helpers turn a failure into text, so an error shows up as a failed comparison with
 * its message.
 */
#include "qorv/canonical.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rudivir::qorv {
namespace {

// A parse failure is recorded but does not stop the test. The default value then flows on, so a
// later mismatch may be only the echo of this expectation.
core::JsonText parse(std::string_view json) {
  auto v = core::JsonText::parse(json);
  EXPECT_TRUE(v.has_value()) << json;
  return v ? *v : core::JsonText();
}

// No JSON text starts with '<', so a wrapped error cannot be taken for canonical output.
std::string canonical(std::string_view json) {
  auto text = canonicalize(parse(json));
  return text ? *text : "<error: " + text.error().to_string() + ">";
}

std::string limits(const std::string& json) {
  auto ok = check_digest_limits(parse(json));
  return ok ? "ok" : ok.error().to_string();
}

// Numbers keep their kind, so 1 and 1.0 stay different texts. Large floats are written out up to
// 1e15 and switch to an exponent with a plus sign at 1e16; small ones stay decimal at 0.00001 and
// switch at 1e-6, without a padding zero.
TEST(CanonicalJsonTest, Forms) {
  struct Case {
    std::string_view in, out;
  };
  const std::vector<Case> cases{
      {R"({"b":1,"a":2,"B":3})", R"({"B":3,"a":2,"b":1})"},
      {R"({"ab":1,"a":2})", R"({"a":2,"ab":1})"},
      {"1", "1"},
      {"1.0", "1.0"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1e16", "1e+16"},
      {"1.5e16", "1.5e+16"},
      {"1e15", "1000000000000000.0"},
      {"0.00001", "0.00001"},
      {"1e-6", "1e-6"},
      {"1.5e-7", "1.5e-7"},
      {"5e-324", "5e-324"},
      {"-0.0", "-0.0"},
      {"12.5", "12.5"},
      {"\"\u00e9/\x7f\"", R"("\u00e9/\u007f")"},
      {R"("\t\f\u0001\b\n\r\"\\")", R"("\t\f\u0001\b\n\r\"\\")"},
      {"\"\U0001F600\"", R"("\ud83d\ude00")"},
      {"\"\ufeff\"", R"("\ufeff")"},
      {"{}", "{}"},
      {"[]", "[]"},
      {"\"\"", "\"\""},
      {R"({ "k" : [ 1 , true , null , "x" ] })", R"({"k":[1,true,null,"x"]})"},
      // Keys order by UTF-8 bytes: U+1F600 after U+FFFD.
      {"{\"\U0001F600\":1,\"\ufffd\":2}", R"({"\ufffd":2,"\ud83d\ude00":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical(c.in), c.out) << c.in;
}

// Long strings are copied eight bytes at a time; a character that needs an escape must be
// found at every offset of such a word.
TEST(CanonicalJsonTest, EscapesAtEveryOffsetOfALongString) {
  // `in_json` is the spelling inside the JSON source and `out` the canonical one. They differ for
  // raw characters: a two-byte é goes in and six ASCII characters come out.
  struct Special {
    std::string in_json, out;
  };
  const std::vector<Special> specials{{"\\\"", "\\\""}, {"\\\\", "\\\\"}, {"\\u0001", "\\u0001"},
                                      {"\x7f", "\\u007f"}, {"\u00e9", "\\u00e9"}, {"\\n", "\\n"},
                                      {"\U0001F600", "\\ud83d\\ude00"}};
  for (const auto& sp : specials) {
    // The filler adds up to 19 characters, so the special one visits offsets 0 to 19: each
    // position of an eight-byte word at least twice, and also the shorter tail at the end.
    for (std::size_t at = 0; at < 20; ++at) {
      const std::string before(at, 'a'), after(19 - at, 'b');
      EXPECT_EQ(canonical("\"" + before + sp.in_json + after + "\""), "\"" + before + sp.out + after + "\"")
          << sp.out << " at " << at;
    }
  }
}

TEST(CanonicalJsonTest, DropsNamedTopLevelMembers) {
  // The "]" inside a string would end the skipped member too early if brackets were counted
  // without regard to strings. The inner "signature" under z must stay, since only top-level names
  // are dropped, and removing first or last members must leave no stray comma.
  const auto v = parse(R"({"a":1,"signature":"x","signed_at":{"n":[1,{"q":"]"}]},"z":{"signature":2}})");
  EXPECT_EQ(*canonicalize_without(v, {"signature", "signed_at"}), R"({"a":1,"z":{"signature":2}})");
  EXPECT_EQ(*canonicalize_without(v, {"a", "z"}), R"({"signature":"x","signed_at":{"n":[1,{"q":"]"}]}})");
  EXPECT_EQ(*canonicalize_without(parse(R"({"a":1})"), {"a"}), "{}");
}

std::string nested(std::size_t levels, std::string_view inner);

// Text the writer wrote in key order takes the short road; what the reader would refuse or
// change must come out as reading it first gives.
TEST(CanonicalJsonTest, WrittenTextAgreesWithReadingItFirst) {
  // The reference road. A reader error is wrapped as a serialization error so that its text can
  // equal what canonicalize_written reports.
  auto through_reader = [](const std::string& text) -> std::string {
    auto value = core::JsonText::parse(text);
    if (!value) return "<error: " + QorvError::serialization(value.error().to_string()).to_string() + ">";
    auto out = canonicalize(*value);
    return out ? *out : "<error: " + out.error().to_string() + ">";
  };
  auto written = [](const std::string& text) {
    auto out = canonicalize_written(text);
    return out ? *out : "<error: " + out.error().to_string() + ">";
  };
  // No expected texts are listed, since both roads must give the same result or the same error.
  // The nested arrays sit inside an object, so each case is one level deeper than its number.
  const std::vector<std::string> cases{
      R"({"a":"\u00e9\n","b":[1,18446744073709551615,-0.0],"c":{"d":null,"e":true}})",
      "{\"a\":\"\xc3\xa9\U0001F600\x7f\"}",
      "{\"a\":\"\xff\xfe\"}",  // not UTF-8: the reader's error
      "{\"a\":\"\xed\xa0\x80\"}",  // an encoded surrogate
      "{\"a\":" + nested(98, "1") + "}",
      "{\"a\":" + nested(99, "1") + "}",
      "{\"a\":" + nested(300, "1") + "}",  // past the reader's nesting limit
  };
  for (const auto& text : cases) EXPECT_EQ(written(text), through_reader(text)) << text.substr(0, 40);
}

std::string nested(std::size_t levels, std::string_view inner) {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

TEST(DigestLimitsTest, Bounds) {
  // The outermost value is level 1, so 49 arrays put the number at level 50, which is still
  // allowed. The limits in this test are inclusive.
  EXPECT_EQ(limits(nested(49, "1")), "ok");  // the number sits at level 50
  EXPECT_EQ(limits(nested(50, "1")), "resource limit exceeded: digest_depth (limit: 50, used: 51)");

  auto array_of = [](std::size_t n) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) s += i ? ",0" : "0";
    return s + "]";
  };
  EXPECT_EQ(limits(array_of(500)), "ok");
  EXPECT_EQ(limits(array_of(501)), "resource limit exceeded: digest_container_children (limit: 500, used: 501)");
  std::string object = "{";
  // Numbered keys keep the members distinct. The count is 501 and not 1,002, so a key and its
  // value make one child.
  for (int i = 0; i < 501; ++i) object += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  object += "}";
  EXPECT_EQ(limits(object), "resource limit exceeded: digest_container_children (limit: 500, used: 501)");

  // 200 arrays of 499 numbers plus the top array and its 200 children: 100,001 values.
  auto tree = [&](std::size_t leaves_in_last) {
    std::string s = "[";
    for (int i = 0; i < 200; ++i) {
      if (i) s += ',';
      // Only the last array varies, which moves the total by single values while each array stays
      // under the 500-children limit.
      s += array_of(i == 199 ? leaves_in_last : 499);
    }
    return s + "]";
  };
  EXPECT_EQ(limits(tree(498)), "ok");  // 1 + 200 + 199*499 + 498 = 100,000
  EXPECT_EQ(limits(tree(499)), "resource limit exceeded: digest_total_nodes (limit: 100000, used: 100001)");

  // Exactly at the limit for string bytes. The count runs over the whole document and includes
  // keys, so one more byte in a second string or in the key "k" goes past it.
  const std::string big(10'000'000, 'x');
  EXPECT_EQ(limits("\"" + big + "\""), "ok");
  EXPECT_EQ(limits("[\"" + big + "\",\"y\"]"),
            "resource limit exceeded: digest_string_bytes (limit: 10000000, used: 10000001)");
  EXPECT_EQ(limits("{\"k\":\"" + big + "\"}"),
            "resource limit exceeded: digest_string_bytes (limit: 10000000, used: 10000001)");
  // An escaped character counts its UTF-8 bytes, not its escape.
  EXPECT_EQ(limits("[\"" + std::string(9'999'998, 'x') + "\",\"\\u00e9\"]"), "ok");
}

// The one-pass check of compact writer output says "within" exactly when the full check
// passes, at each limit's edge on both sides, and leaves text the reader refuses or
// that is not compact to the full check.
TEST(DigestLimitsTest, OnePassCheckAgreesAtEveryEdge) {
  auto array_of = [](std::size_t n) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) s += i ? ",0" : "0";
    return s + "]";
  };
  auto object_of = [](std::size_t n) {
    std::string s = "{";
    for (std::size_t i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":{}";
    return s + "}";
  };
  auto tree = [&](std::size_t leaves_in_last) {
    std::string s = "[";
    for (int i = 0; i < 200; ++i) {
      if (i) s += ',';
      s += array_of(i == 199 ? leaves_in_last : 499);
    }
    return s + "]";
  };
  const std::string big(9'999'990, 'x');
  const std::vector<std::string> texts{
      nested(49, "1"), nested(50, "1"), nested(49, "[]"), nested(50, "[]"), nested(48, R"({"k":"v"})"),
      nested(49, R"({"k":"v"})"), array_of(500), array_of(501), object_of(500), object_of(501),
      tree(498), tree(499), R"({"a":[1,{"b":null,"c":[true,false]}],"d":"\u00e9\"]"})",
      "[\"" + big + "\",\"" + std::string(10, 'y') + "\"]",
      "[\"" + big + "\",\"" + std::string(11, 'y') + "\"]",
      "{\"" + big + "\":\"" + std::string(10, 'y') + "\"}",
      "{\"" + big + "\":\"" + std::string(11, 'y') + "\"}",
      "[\"" + big + "\",\"\\u00e9" + std::string(8, 'y') + "\"]",
      "[\"" + big + "\",\"\\u00e9" + std::string(9, 'y') + "\"]",
  };
  for (const std::string& text : texts) {
    // The full check supplies the expected answer, so these rows need no change if a limit moves,
    // though they would then no longer sit at its edges.
    EXPECT_EQ(writer_text_within_digest_limits(text), limits(text) == "ok") << text.substr(0, 80);
  }
  // False does not mean "over the limit". The text "[1, 2]" is tiny and still gets false, so a
  // caller must follow a false with the full check.
  EXPECT_FALSE(writer_text_within_digest_limits("[\"\xff\"]"));  // not UTF-8: the reader refuses it
  EXPECT_FALSE(writer_text_within_digest_limits("[1, 2]"));       // not compact
  EXPECT_TRUE(writer_text_within_digest_limits("[1,2]"));
}

// The letter-or-digit rule is tried first: "\x01" and the two zero-width characters contain
// invisibles, yet report the missing letter. Letters and digits are not limited to ASCII, as
// U+0663, an Arabic digit, passes alone. The invisible set is specific too: U+2069 is refused
// while U+2065 is accepted.
TEST(ValidateIdentifierTest, LettersAndInvisibles) {
  const std::string no_letter =
      "must contain at least one letter or digit (an identifier that is empty, whitespace-only, "
      "punctuation-only, or made only of invisible characters attributes the action to nobody)";
  const std::string invisible =
      "contains a control or invisible formatting character, so the recorded identifier would render as a "
      "principal other than the one it names";
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases{
      {"", no_letter},
      {"   ", no_letter},
      {"---", no_letter},
      {"\x01", no_letter},
      {"\u200b\u2060", no_letter},
      {"a\u200bb", invisible},
      {"alice\x7f", invisible},
      {"bob\u00ad", invisible},
      {"x\u202e", invisible},
      {"x\ufeff", invisible},
      {"x\u2069", invisible},
      {"\u00c4rzte-Team 7", ""},
      {"\u0663", ""},
      {"x\u2065", ""},
      {"agent:ops/1 (night)", ""},
  };
  for (const auto& c : cases) {
    auto r = validate_identifier(c.text);
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace rudivir::qorv
