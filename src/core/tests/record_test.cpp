#include "core/record.h"

#include <gtest/gtest.h>

#include "core/duration.h"

namespace rudivir::core {
namespace {

enum class Mode { Fast, Safe };

struct Inner {
  std::string name;
  std::uint32_t count = 0;
};

struct Outer {
  std::string version;
  std::vector<Inner> items;
  std::optional<std::uint64_t> budget;
  bool enabled = false;
  Mode mode = Mode::Fast;
  ValueMap config;
  std::vector<std::string> tags{"default"};
};

struct Strict {
  std::int8_t small = 0;
  double ratio = 0;
};

struct Fixed {
  Duration delay;
};
struct Linear {
  Duration increment;
  Duration cap;
};
struct Never {};
using Backoff = std::variant<Fixed, Linear, Never>;

}  // namespace

template <>
struct EnumTraits<Mode> {
  static constexpr std::string_view name = "Mode";
  static constexpr std::array variants{std::pair{Mode::Fast, std::string_view("fast")},
                                       std::pair{Mode::Safe, std::string_view("safe")}};
};

template <>
struct RecordTraits<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::make_tuple(field("name", &Inner::name), field("count", &Inner::count));
};

template <>
struct RecordTraits<Outer> {
  static constexpr std::string_view name = "Outer";
  static constexpr auto fields = std::make_tuple(
      field("version", &Outer::version), field("items", &Outer::items), field("budget", &Outer::budget),
      field("enabled", &Outer::enabled), field("mode", &Outer::mode), field("config", &Outer::config),
      field_default("tags", &Outer::tags));
};

template <>
struct RecordTraits<Strict> {
  static constexpr std::string_view name = "Strict";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::make_tuple(field("small", &Strict::small), field("ratio", &Strict::ratio));
  static JsonResult finish(JsonReader& r, Strict& s) {
    if (s.ratio < 0) return std::unexpected(r.data_error(invalid_value_message("a negative ratio", "ratio >= 0")));
    return {};
  }
};

template <>
struct RecordTraits<Fixed> {
  static constexpr std::string_view name = "Fixed";
  static constexpr auto fields = std::make_tuple(field("delay", &Fixed::delay));
};
template <>
struct RecordTraits<Linear> {
  static constexpr std::string_view name = "Linear";
  static constexpr auto fields =
      std::make_tuple(field("increment", &Linear::increment), field("cap", &Linear::cap));
};
template <>
struct RecordTraits<Never> {
  static constexpr std::string_view name = "Never";
  static constexpr auto fields = std::tuple<>{};
};
template <>
struct TaggedTraits<Backoff> {
  static constexpr std::string_view name = "Backoff";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 3> tags{"fixed", "linear", "never"};
  static constexpr std::array<std::string_view, 3> variant_names{"Fixed", "Linear", "Never"};
};

namespace {

template <class T>
std::string read_error(std::string_view text) {
  auto r = record_from_json<T>(text);
  if (r) return "ok";
  return r.error().to_string();
}

TEST(Record, WritesFieldsInOrderAndLeavesOutAbsentOptionals) {
  Outer o;
  o.version = "1.0";
  o.items = {{"a", 1}};
  o.config.insert("z", 1);
  o.config.insert("a", Value::array({}));
  EXPECT_EQ(record_to_json(o),
            R"({"version":"1.0","items":[{"name":"a","count":1}],"enabled":false,"mode":"fast",)"
            R"("config":{"a":[],"z":1},"tags":["default"]})");
  o.budget = std::numeric_limits<std::uint64_t>::max();
  o.mode = Mode::Safe;
  o.items.clear();
  o.tags.clear();
  o.config.clear();
  EXPECT_EQ(record_to_json_pretty(o),
            "{\n"
            "  \"version\": \"1.0\",\n"
            "  \"items\": [],\n"
            "  \"budget\": 18446744073709551615,\n"
            "  \"enabled\": false,\n"
            "  \"mode\": \"safe\",\n"
            "  \"config\": {},\n"
            "  \"tags\": []\n"
            "}");
}

TEST(Record, PrettyValuesInsideRecordsFollowTheRecordsIndent) {
  Outer o;
  o.version = "1";
  o.config.insert("a", Value::array({1, ValueMap{{"b", nullptr}}}));
  o.tags.clear();
  EXPECT_EQ(record_to_json_pretty(o),
            "{\n"
            "  \"version\": \"1\",\n"
            "  \"items\": [],\n"
            "  \"enabled\": false,\n"
            "  \"mode\": \"fast\",\n"
            "  \"config\": {\n"
            "    \"a\": [\n"
            "      1,\n"
            "      {\n"
            "        \"b\": null\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"tags\": []\n"
            "}");
}

TEST(Record, ReadsObjectAndArrayForms) {
  auto o = record_from_json<Outer>(
      R"( {"mode":"safe","extra":[1,{"x":null}],"config":{"k":1,"k":2},"enabled":true,
          "items":[["n",4294967295]],"version":"v","budget":null} )");
  ASSERT_TRUE(o) << o.error().to_string();
  EXPECT_EQ(o->version, "v");
  ASSERT_EQ(o->items.size(), 1u);
  EXPECT_EQ(o->items[0].count, 4294967295u);
  EXPECT_FALSE(o->budget.has_value());
  EXPECT_TRUE(o->enabled);
  EXPECT_EQ(o->mode, Mode::Safe);
  EXPECT_EQ(*o->config.get("k"), Value(2));
  EXPECT_EQ(o->tags, std::vector<std::string>{"default"});

  auto a = record_from_json<Outer>(R"(["v",[],18446744073709551615,false,"fast",{}])");
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->budget, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(a->tags, std::vector<std::string>{"default"});

  // Round trip.
  auto again = record_from_json<Outer>(record_to_json(*o));
  ASSERT_TRUE(again);
  EXPECT_EQ(record_to_json(*again), record_to_json(*o));
}

TEST(Record, ReadErrors) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  Case outer[] = {
      {"{}", "missing field `version` at line 1 column 2"},
      {R"({"version":"1"})", "missing field `items` at line 1 column 15"},
      {R"({"version":"1","version":"2"})", "duplicate field `version` at line 1 column 24"},
      {R"({"version":1})", "invalid type: integer `1`, expected a string at line 1 column 12"},
      {R"({"version":"1","items":null})", "invalid type: null, expected a sequence at line 1 column 27"},
      {R"({"version":"1","items":[{"name":"x","count":-1}]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 46"},
      {R"({"version":"1","items":[{"name":"x","count":4294967296}]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 54"},
      {R"({"version":"1","items":[{"name":"x","count":1.5}]})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 47"},
      {R"({"version":"1","items":[["x"]]})", "invalid length 1, expected struct Inner with 2 elements at line 1 column 29"},
      {R"({"version":"1","items":[["x",1,2]]})", "trailing characters at line 1 column 32"},
      {R"({"version":"1","items":[5]})", "invalid type: integer `5`, expected struct Inner at line 1 column 25"},
      {R"({"version":"1","items":[],"enabled":1})", "invalid type: integer `1`, expected a boolean at line 1 column 37"},
      {R"({"version":"1","items":[],"enabled":true,"mode":"slow"})",
       "unknown variant `slow`, expected `fast` or `safe` at line 1 column 54"},
      {R"({"version":"1","items":[],"enabled":true,"mode":3})", "expected value at line 1 column 49"},
      {R"({"version":"1","items":[],"enabled":true,"mode":"fast","config":[]})",
       "invalid type: sequence, expected a map at line 1 column 64"},
      {R"(["1",[]])", "invalid length 2, expected struct Outer with 7 elements at line 1 column 8"},
      {R"("x")", "invalid type: string \"x\", expected struct Outer at line 1 column 3"},
      {R"(["1",[],null,true,"fast",{}] x)", "trailing characters at line 1 column 30"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"version":"1",)", "EOF while parsing a value at line 1 column 15"},
  };
  for (const auto& c : outer) EXPECT_EQ(read_error<Outer>(c.text), c.message) << c.text;

  Case strict[] = {
      {R"({"small":1,"other":2})", "unknown field `other`, expected `small` or `ratio` at line 1 column 18"},
      {R"({"small":128,"ratio":1})", "invalid value: integer `128`, expected i8 at line 1 column 12"},
      {R"({"small":-129,"ratio":1})", "invalid value: integer `-129`, expected i8 at line 1 column 13"},
      {R"({"small":1,"ratio":"x"})", "invalid type: string \"x\", expected f64 at line 1 column 22"},
      {R"({"small":1,"ratio":-1})", "invalid value: a negative ratio, expected ratio >= 0 at line 1 column 22"},
  };
  for (const auto& c : strict) EXPECT_EQ(read_error<Strict>(c.text), c.message) << c.text;
}

TEST(Record, NestingIsCountedOverTheWholeText) {
  // The record's own object is level 1, so its Value may nest 126 more levels.
  auto ok = record_from_json<Outer>(
      R"({"version":"1","items":[],"enabled":true,"mode":"fast","config":{"a":)" + std::string(125, '[') +
      std::string(125, ']') + "}}");
  EXPECT_TRUE(ok) << ok.error().to_string();
  auto deep = record_from_json<Outer>(
      R"({"version":"1","items":[],"enabled":true,"mode":"fast","config":{"a":)" + std::string(126, '[') +
      std::string(126, ']') + "}}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

TEST(Record, TaggedEnums) {
  auto r = record_from_json<Backoff>(R"({"cap":{"secs":30,"nanos":0},"x":1,"kind":"linear","increment":[1,0]})");
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->index(), 1u);
  EXPECT_EQ(std::get<Linear>(*r).increment, Duration::from_secs(1));
  EXPECT_EQ(std::get<Linear>(*r).cap, Duration::from_secs(30));
  EXPECT_EQ(record_to_json(*r),
            R"({"kind":"linear","increment":{"secs":1,"nanos":0},"cap":{"secs":30,"nanos":0}})");

  auto carried = record_from_json<Backoff>(R"({"kind":"fixed","delay":{"secs":2,"nanos":1500000000}})");
  ASSERT_TRUE(carried);
  EXPECT_EQ(record_to_json(*carried), R"({"kind":"fixed","delay":{"secs":3,"nanos":500000000}})");

  auto arr = record_from_json<Backoff>(R"(["fixed",{"secs":1,"nanos":5}])");
  ASSERT_TRUE(arr) << arr.error().to_string();
  EXPECT_EQ(std::get<Fixed>(*arr).delay, *Duration::from_parts(1, 5));

  EXPECT_EQ(record_to_json(Backoff(Never{})), R"({"kind":"never"})");
  EXPECT_TRUE(record_from_json<Backoff>(R"({"kind":"never","other":1})"));

  struct Case {
    std::string_view text;
    std::string_view message;
  };
  Case cases[] = {
      {R"({"delay":{"secs":1,"nanos":0}})", "missing field `kind` at line 1 column 30"},
      {R"({"kind":"fixed","kind":"fixed"})", "duplicate field `kind` at line 1 column 22"},
      {R"({"kind":"slow"})", "unknown variant `slow`, expected one of `fixed`, `linear`, `never` at line 1 column 14"},
      {R"({"kind":"fixed"})", "missing field `delay` at line 1 column 16"},
      {R"({"kind":"fixed","delay":{"secs":2,"nanos":0,"extra":true}})",
       "unknown field `extra`, expected `secs` or `nanos` at line 1 column 58"},
      {R"(["linear",[1,0]])", "invalid length 1, expected struct variant Backoff::Linear with 2 elements at line 1 column 16"},
      {R"(["fixed",[1,0],[2,0]])", "invalid length 2, expected 1 element in sequence at line 1 column 21"},
      {R"(["never"])", "invalid type: sequence, expected unit variant Backoff::Never at line 1 column 9"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum Backoff at line 1 column 1"},
      {R"({"kind":"fixed","delay":{"secs":18446744073709551615,"nanos":1000000000}})",
       "overflow deserializing Duration at line 1 column 73"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Backoff>(c.text), c.message) << c.text;
}

TEST(Record, DurationForm) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  Case cases[] = {
      {R"({"secs":1})", "missing field `nanos` at line 1 column 10"},
      {R"({"nanos":1})", "missing field `secs` at line 1 column 11"},
      {R"({"secs":1,"nanos":0,"x":1})", "unknown field `x`, expected `secs` or `nanos` at line 1 column 23"},
      {R"({"secs":-1,"nanos":0})", "invalid value: integer `-1`, expected u64 at line 1 column 10"},
      {R"({"secs":1,"nanos":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {R"(1.5)", "invalid type: floating point `1.5`, expected struct Duration at line 1 column 3"},
      {R"([1])", "invalid length 1, expected struct Duration with 2 elements at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Duration>(c.text), c.message) << c.text;
  auto d = record_from_json<Duration>("[18446744073709551615, 999999999]");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, Duration::max());
}

}  // namespace
}  // namespace rudivir::core
