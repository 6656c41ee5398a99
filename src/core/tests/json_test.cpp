/*
 * Exercises the JSON writer and reader for Value, separately and against each other, down to exact
 * bytes, messages and error positions. Tables cover numbers, escapes, containers and malformed
 * text, and loops then move special bytes through many offsets because strings are scanned in
 * blocks. Writing and reading back does not restore every value: bytes return as a base64 string
 * and non-finite floats as null. Skipping a value must reach the same verdict as reading it, and
 * nesting is accepted up to 127 levels.
 */
#include "core/json.h"
#include "core/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace rudivir::core {
namespace {

// An unexpected success comes back as "ok: " and the value, so a failed comparison shows what was
// read.
std::string err(std::string_view text) {
  auto r = read_json_value(text);
  if (r) return "ok: " + r->debug();
  return r.error().to_string();
}

// A float stays recognizable in the text: 2.0 is written as 2.0, not 2. In these cases 1e15 is
// still written in full and 1e16 gets an exponent; on the small side 1e-5 is 0.00001 and 1e-6 gets
// one. Positive exponents carry a plus sign. JSON has no number for NaN or the infinities, so they
// become null.
TEST(JsonWrite, Scalars) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Value v;
    std::string json;
  };
  Case cases[] = {
      {Value(), "null"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
      {Value(0.0), "0.0"},
      {Value(-0.0), "-0.0"},
      {Value(2.0), "2.0"},
      {Value(0.1), "0.1"},
      {Value(123.456), "123.456"},
      {Value(1e16), "1e+16"},
      {Value(1e15), "1000000000000000.0"},
      {Value(1e-5), "0.00001"},
      {Value(1e-6), "1e-6"},
      {Value(1.5e-7), "1.5e-7"},
      {Value(2.5e20), "2.5e+20"},
      {Value(-1.5), "-1.5"},
      {Value(5e-324), "5e-324"},
      {Value(std::numeric_limits<double>::quiet_NaN()), "null"},
      {Value(inf), "null"},
      {Value(-inf), "null"},
      {Value("line\nquote\"ctl\x01"), R"("line\nquote\"ctl\u0001")"},
      {Value("\b\f\r\t\\/\x1f\u00e9"), "\"\\b\\f\\r\\t\\\\/\\u001f\u00e9\""},
      {Value::from_bytes(std::string_view("abc")), R"("YWJj")"},
      {Value::from_bytes(std::string_view("ab")), R"("YWI=")"},
      {Value::from_bytes(std::string_view("a")), R"("YQ==")"},
      {Value::from_bytes(std::string_view("")), R"("")"},
      {Value::empty_array(), "[]"},
      {Value::empty_object(), "{}"},
      {Value::array({1, Value::array({}), ValueMap{{"b", 1}, {"a", nullptr}}}), R"([1,[],{"a":null,"b":1}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.v), c.json) << c.v.debug();
}

TEST(JsonWrite, StringBytesAtEveryOffset) {
  struct Case {
    std::string_view raw;      // the string's bytes
    std::string_view written;  // as the writer must escape them
  };
  // The writer does not check the encoding: 0xFF is copied as it stands, and so is 0x7F. The NUL
  // case passes its length explicitly, because a view built from the bare literal would end at the
  // first zero byte and be empty.
  const Case cases[] = {
      {"\"", R"(\")"},       {"\\", R"(\\)"},    {"\n", R"(\n)"},
      {"\x01", R"(\u0001)"}, {"\x1f", R"(\u001f)"}, {std::string_view("\0", 1), R"(\u0000)"},
      {" ", " "},             {"\x7f", "\x7f"},     {"\xc3\xa9", "\xc3\xa9"},
      {"\xff", "\xff"},        {"/", "/"},           {"\"\"", R"(\"\")"},
  };
  // Around and across the eight- and sixteen-byte blocks the writer scans, next to high bytes too.
  for (std::string_view fill : {"a", "\xe2"}) {
    // Prefix lengths 0 to 39 put the special byte at each position of a sixteen-byte block at
    // least twice.
    for (std::size_t before = 0; before < 40; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9, 17, 33}) {
        for (const auto& c : cases) {
          std::string raw, expected = "\"";
          for (std::size_t i = 0; i < before; ++i) raw += fill;
          // The filler is added to the expected text before the special byte joins raw, since only
          // the special byte may be escaped.
          expected += raw;
          raw += c.raw;
          expected += c.written;
          for (std::size_t i = 0; i < after; ++i) raw += 'b';
          expected += std::string(after, 'b') + '"';
          std::string out;
          write_json_string(out, raw);
          EXPECT_EQ(out, expected) << before << " " << after << " " << c.written;
        }
      }
    }
  }
}

// Each level indents by two spaces and each element has its own line, but an empty container stays
// closed on one line.
TEST(JsonWrite, Pretty) {
  Value v(ValueMap{{"a", Value::array({1, 2})}, {"b", Value::empty_object()}, {"c", "x"}});
  EXPECT_EQ(to_json_pretty(v),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"b\": {},\n"
            "  \"c\": \"x\"\n"
            "}");
}

TEST(JsonRead, Values) {
  struct Case {
    std::string_view text;
    Value expected;
  };
  // An integer text stays an integer while it fits in 64 signed bits: 9223372036854775807 does,
  // and one more becomes a float, as do 1.0 and 1e0. Underflow is not an error, so 1e-400 reads as
  // 0.0, and a zero stays zero however large its exponent. A repeated key keeps its last value.
  // Text that looks like base64 stays a string.
  Case cases[] = {
      {"null", Value()},
      {" true ", Value(true)},
      {"1", Value(1)},
      {"0", Value(0)},
      {"1.0", Value(1.0)},
      {"1e0", Value(1.0)},
      {"9223372036854775807", Value(std::numeric_limits<std::int64_t>::max())},
      {"9223372036854775808", Value(9223372036854775808.0)},
      {"18446744073709551615", Value(18446744073709551615.0)},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"123456789012345678901234567890", Value(123456789012345678901234567890.0)},
      {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"1e-400", Value(0.0)},
      {"0e99999999999", Value(0.0)},
      {"1.7976931348623157e308", Value(1.7976931348623157e308)},
      {R"("a\u00e9\ud83d\ude00\n\/")", Value("a\u00e9\U0001F600\n/")},
      {R"("YWJj")", Value("YWJj")},
      {R"({"a":1,"a":2})", Value(ValueMap{{"a", 2}})},
      {R"({"b":1,"a":[true,{}]})", Value(ValueMap{{"a", Value::array({true, Value::empty_object()})}, {"b", 1}})},
  };
  for (const auto& c : cases) {
    auto v = read_json_value(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().to_string();
    EXPECT_EQ(*v, c.expected) << c.text << " read as " << v->debug();
    // Comparing the kind as well keeps an integer 1 from passing for a float 1.0, whatever
    // equality says about the two.
    EXPECT_EQ(v->kind(), c.expected.kind()) << c.text;
  }
  // An integer cannot hold a negative zero, so -0 must read as a float. The sign bit is tested
  // because -0.0 and 0.0 compare equal.
  auto neg_zero = read_json_value("-0");
  ASSERT_TRUE(neg_zero && neg_zero->is_float());
  EXPECT_TRUE(std::signbit(*neg_zero->as_float()));
  EXPECT_EQ(to_json(*neg_zero), "-0.0");
}

TEST(JsonRead, RoundTrip) {
  // Finite floats must return exactly, so the writer needs enough digits to identify each double.
  // The list includes the smallest subnormal, 5e-324, and the largest finite value.
  for (double d : {0.1, 1e16, 1e-6, 1e-5, 123.456, 5e-324, 1.7976931348623157e308, -2.5e20, 1e15}) {
    auto v = read_json_value(to_json(Value(d)));
    ASSERT_TRUE(v);
    EXPECT_EQ(*v->as_float(), d);
  }
  for (double d : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(*read_json_value(to_json(Value(d))), Value());
  }
  // The text has nothing that marks base64, so the reader can only return the string.
  EXPECT_EQ(*read_json_value(to_json(Value::from_bytes(std::string_view("abc")))), Value("YWJj"));
}

TEST(JsonRead, Errors) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n ", "EOF while parsing a value at line 2 column 1"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 7"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"1e99999999999", "number out of range at line 1 column 12"},
      {"[1,\n  x]", "expected value at line 2 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(c.text), c.message) << c.text;
}

// Strings are scanned several bytes at a time: every special byte must be found
// wherever it falls relative to that stride.
TEST(JsonRead, StringBytesAtEveryOffset) {
  struct Case {
    std::string_view inserted;  // as written in the JSON text
    std::string_view decoded;   // empty: the read fails with `message`
    std::string_view message;
  };
  // The two encoding failures differ: 0xFF can never start a character, while 0xC3 starts a
  // two-byte one but is followed here by a filler b or the closing quote.
  const Case cases[] = {
      {R"(\")", "\"", ""},
      {R"(\\)", "\\", ""},
      {R"(\u00e9)", "\xc3\xa9", ""},
      {"\xc3\xa9", "\xc3\xa9", ""},
      {"\xe2\x82\xac", "\xe2\x82\xac", ""},
      {"\x7f", "\x7f", ""},
      {"\x1f", "", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\n", "", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\xff", "", "invalid unicode code point"},
      {"\xc3", "", "invalid unicode code point"},
  };
  for (std::size_t before = 0; before < 40; ++before) {
    for (std::size_t after : {0, 1, 7, 9, 17, 33}) {
      for (const auto& c : cases) {
        const std::string text =
            '"' + std::string(before, 'a') + std::string(c.inserted) + std::string(after, 'b') + '"';
        auto v = read_json_value(text);
        // Empty decoded text can mark failure because no accepted case decodes to nothing.
        if (c.decoded.empty()) {
          ASSERT_FALSE(v) << text;
          // Only the message is compared, without the position, which shifts with the prefix
          // length.
          EXPECT_EQ(v.error().message, c.message) << text;
        } else {
          ASSERT_TRUE(v) << text << ": " << v.error().to_string();
          EXPECT_EQ(*v->as_str(), std::string(before, 'a') + std::string(c.decoded) + std::string(after, 'b'))
              << text;
        }
      }
    }
  }
}

// Skipping a string (raw_value, unknown fields) checks it without decoding it: the same
// verdict, error and position as reading it.
TEST(JsonRead, SkippedStringsFailAsReadOnes) {
  for (std::string_view inserted :
       {R"(\")", R"(\u00e9)", R"(\ud83d\ude00)", "\xc3\xa9", R"(\x)", R"(\u12)", R"(\u12g4)", R"(\udc00)",
        R"(\ud800x)", R"(\ud800\x)", R"(\ud800\u0041)", "\x1f", "\xff", "\xc3", "\xc3\\n", R"(\)"}) {
    for (std::size_t before : {0, 5, 17, 33}) {
      const std::string text = "[\"" + std::string(before, 'a') + std::string(inserted) + "b\"]";
      auto read = read_json_value(text);
      JsonReader r(text);
      auto raw = r.raw_value();
      ASSERT_EQ(read.has_value(), raw.has_value()) << text;
      if (raw) {
        // A skipped value is returned as its source text, with escapes left undecoded.
        EXPECT_EQ(*raw, text) << text;
      } else {
        EXPECT_EQ(raw.error().to_string(), read.error().to_string()) << text;
      }
    }
  }
}

TEST(JsonRead, NestingLimit) {
  for (char open : {'[', '{'}) {
    // Builds the given number of nested containers. The innermost array is empty, while the
    // innermost object needs the 1 as its member's value.
    auto doc = [open](std::size_t depth) {
      std::string s;
      for (std::size_t i = 0; i < depth; ++i) s += open == '[' ? "[" : "{\"k\":";
      s += open == '[' ? "" : "1";
      for (std::size_t i = 0; i < depth; ++i) s += open == '[' ? ']' : '}';
      return s;
    };
    EXPECT_TRUE(read_json_value(doc(127)).has_value());
    auto too_deep = read_json_value(doc(128));
    ASSERT_FALSE(too_deep.has_value());
    EXPECT_EQ(too_deep.error().message, "recursion limit exceeded");
    // The error falls on the opening byte of level 128. For arrays that is column 128; each outer
    // object takes the five bytes {"k": first, so it is 127 * 5 + 1 = 636.
    EXPECT_EQ(too_deep.error().column, open == '[' ? 128u : 127u * 5 + 1);
  }
}

TEST(JsonRead, ValueMap) {
  auto m = read_json_value_map("{}");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->empty());
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Valid JSON of another type is refused too, and for scalars other than null the message quotes
  // the value. A sequence is reported at column 0, a scalar at its last byte, so 1.5e300 gives
  // column 7.
  Case cases[] = {
      {"[1]", "invalid type: sequence, expected a map at line 1 column 0"},
      {"1", "invalid type: integer `1`, expected a map at line 1 column 1"},
      {"\"a\\n\"", "invalid type: string \"a\\n\", expected a map at line 1 column 5"},
      {"null", "invalid type: null, expected a map at line 1 column 4"},
      {"1.5e300", "invalid type: floating point `1.5e300`, expected a map at line 1 column 7"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto r = read_json_value_map(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.message) << c.text;
  }
}

TEST(JsonWrite, TextNestingSkipsBracketsInStrings) {
  EXPECT_EQ(json_text_nesting(R"(1)"), 0u);
  // The depth counts arrays and objects alike: object, array, object, array makes 4.
  EXPECT_EQ(json_text_nesting(R"({"a":[1,{"b":[]}]})"), 4u);
  // The escaped quote must not end the string, or the braces after it would be counted. What
  // remains is the array and the empty object, so 2.
  EXPECT_EQ(json_text_nesting(R"(["[[[\"{{",{}])"), 2u);
}

}  // namespace
}  // namespace rudivir::core
