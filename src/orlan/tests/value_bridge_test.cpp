/*
 * Exercises the conversion between JSON values and handler values in both directions. Inbound
 * checks feed parsed text or built values to the converters and look at the resulting map or at
 * the error's message, kind, unit or limit; they cover body shape, depth, width and reserved key
 * names. Outbound checks cover values that JSON cannot hold, a caller-given width limit, and
 * agreement between the walk of a borrowed value and the walk of a temporary. Some refusals are
 * also logged, so those tests open a log capture before the call they examine.
 */
#include "orlan/value_bridge.h"

#include "core/json.h"
#include "core/log.h"

#include <gtest/gtest.h>

#include <cmath>

namespace rudivir::orlan {
namespace {

using core::Value;

// A parse failure is recorded without ending the test, and a default value is returned so that the
// empty result is never dereferenced.
Value json(std::string_view text) {
  auto v = core::read_json_value(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : Value();
}

// Returns depth + 1 arrays, since depth 0 is already one empty array: nested_arrays(2) is [[[]]].
// Building from the inside out with moves avoids recursion and copies of the growing value.
Value nested_arrays(std::size_t depth) {
  Value v = Value::empty_array();
  for (std::size_t i = 0; i < depth; ++i) {
    core::ValueArray a;
    a.push_back(std::move(v));
    v = Value(std::move(a));
  }
  return v;
}

TEST(ValueBridgeTest, BodyToInputMap) {
  EXPECT_TRUE(json_to_value_map(Value())->empty());
  for (const char* bad : {"[1]", "\"s\"", "3", "true"}) {
    auto r = json_to_value_map(json(bad));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "invalid input: request body must be a JSON object");
  }
  // The value of "big" is 2^64 - 1, which does not fit a signed 64-bit integer, so it arrives as a
  // float.
  auto m = json_to_value_map(json(R"({"big":18446744073709551615,"neg":-1,"f":1.5,"z":-0,"s":"x"})"));
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->get("big")->is_float());
  EXPECT_EQ(m->get("neg")->as_integer(), -1);
  EXPECT_EQ(m->get("f")->as_float(), 1.5);
  EXPECT_EQ(m->get("s")->as_str(), "x");
}

TEST(ValueBridgeTest, CeilingsInbound) {
  auto make = [](std::size_t n) {
    core::ValueArray a(n, Value(1));
    return Value(std::move(a));
  };
  EXPECT_TRUE(json_value_to_value(make(1024), 0).has_value());
  auto wide = json_value_to_value(make(1025), 0);
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().message(), "fanout exceeded (1024 array elements) while walking MCP/HTTP arguments");

  core::ValueMap keys;
  for (int i = 0; i < 1025; ++i) keys.insert(std::to_string(i), Value(i));
  auto wide_obj = json_value_to_value(Value(keys), 0);
  ASSERT_FALSE(wide_obj.has_value());
  EXPECT_EQ(wide_obj.error().unit(), FanoutUnit::ObjectKeys);

  // A scalar at depth 256 is refused; the member of a body is at depth 1.
  EXPECT_EQ(json_value_to_value(Value(1), 256).error().message(),
            "nesting depth exceeded (256) while walking MCP/HTTP arguments");
  // With the walk starting at 0, the innermost array of nested_arrays(255) sits at depth 255 and
  // passes; one more level puts it at 256, which is refused.
  EXPECT_TRUE(json_value_to_value(nested_arrays(255), 0).has_value());
  EXPECT_FALSE(json_value_to_value(nested_arrays(256), 0).has_value());
  core::ValueMap body;
  body.insert("deep", nested_arrays(254));
  EXPECT_TRUE(json_to_value_map(Value(body)).has_value());
  // The member starts at depth 1, so 254 further levels end at 255 and pass, while 255 end at 256.
  // This insert relies on replacing the earlier "deep" entry.
  body.insert("deep", nested_arrays(255));
  EXPECT_EQ(json_to_value_map(Value(body)).error().kind(), OrlanErrorKind::DepthExceeded);

  // Members are visited in key order: the earlier, too wide member is reported.
  core::ValueMap order;
  order.insert("a", make(1025));
  order.insert("b", nested_arrays(300));
  EXPECT_EQ(json_to_value_map(Value(order)).error().kind(), OrlanErrorKind::FanoutExceeded);
}

TEST(ValueBridgeTest, HostileDepthDoesNotRecurseFar) {
  // Far deeper than the ceiling: refused at 256 without walking the rest.
  Value deep = nested_arrays(100000);
  core::ScopedLogCapture capture;
  auto r = json_value_to_value(deep, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().limit(), 256u);
  auto events = capture.events();
  // One refusal gives one event, however many levels the walk has to unwind.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "depth-exceeded rejection");
  EXPECT_EQ(events[0].field("walker"), "extract::value_bridge::json_value_to_value");
  // Tear the value down level by level so the test itself does not recurse deeply.
  while (auto* a = deep.as_array()) {
    if (a->empty()) break;
    // The child is moved into a local first because it lives inside the array that the assignment
    // to deep destroys. That array then holds only a moved-from element.
    Value inner = std::move(a->front());
    deep = std::move(inner);
  }
}

TEST(ValueBridgeTest, Outbound) {
  core::ValueMap m;
  m.insert("nan", Value(std::nan("")));
  m.insert("inf", Value(INFINITY));
  m.insert("bytes", Value::from_bytes(std::string_view("hi!")));
  auto out = value_to_json_with_fanout(Value(m), 0, 3);
  ASSERT_TRUE(out.has_value());
  // NaN and infinity have no JSON form and become null, and bytes become base64. Three keys
  // exactly meet the limit of 3; the fourth key added below exceeds it.
  EXPECT_EQ(core::to_json(*out), R"({"bytes":"aGkh","inf":null,"nan":null})");
  m.insert("four", Value(4));
  auto wide = value_to_json_with_fanout(Value(m), 0, 3);
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().message(), "fanout exceeded (3 object keys) while walking handler response");
}

TEST(ValueBridgeTest, OutboundInPlaceMatchesTheCopyingWalk) {
  // Rewrites deep inside arrays and objects; the walk of a borrowed value leaves it as it was.
  core::ValueArray inner;
  inner.push_back(Value(-INFINITY));
  // The explicit length keeps the leading zero byte, which would otherwise end the string at once.
  inner.push_back(Value::from_bytes(std::string_view("\x00\xff", 2)));
  inner.push_back(Value("text"));
  core::ValueMap leaf;
  leaf.insert("f", Value(2.5));
  leaf.insert("list", Value(std::move(inner)));
  core::ValueMap top;
  top.insert("leaf", Value(std::move(leaf)));
  top.insert("nan", Value(std::nan("")));
  const Value source{std::move(top)};
  const std::string before = core::to_json(source);
  auto copied = value_to_json_with_fanout(source, 0, 8);
  // The temporary copy selects the walk that may rewrite its argument, while the const source
  // above selects the copying one.
  auto moved = value_to_json_with_fanout(Value(source), 0, 8);
  ASSERT_TRUE(copied.has_value() && moved.has_value());
  EXPECT_EQ(core::to_json(*copied), R"({"leaf":{"f":2.5,"list":[null,"AP8=","text"]},"nan":null})");
  EXPECT_EQ(core::to_json(*moved), core::to_json(*copied));
  EXPECT_EQ(core::to_json(source), before);
  // Too deep or too wide below the top: both walks refuse with the same error.
  for (std::uint64_t fanout : {std::uint64_t{2}, std::uint64_t{1}}) {
    // A limit of 2 admits both objects and fails on the three-element list; a limit of 1 already
    // fails on the two keys at the top.
    auto a = value_to_json_with_fanout(source, 0, fanout);
    auto b = value_to_json_with_fanout(Value(source), 0, fanout);
    ASSERT_FALSE(a.has_value() || b.has_value());
    EXPECT_EQ(a.error().message(), b.error().message());
  }
  EXPECT_EQ(value_to_json_with_fanout(Value(source), 255, 8).error().kind(), OrlanErrorKind::DepthExceeded);
}

TEST(ValueBridgeTest, ReservedKeys) {
  struct Case {
    std::string key;
    bool reserved;
  } cases[] = {{"_____", true}, {"____", false}, {"__a-b__", false}, {"__run_id__", true},
               {"_x__", false}, {"__x_", false},  {"__é__", false},  {"plain", false}};
  // The cases show the rule: two underscores at each end, at least five characters, and no hyphen
  // or non-ASCII letter between them.
  for (const Case& c : cases) EXPECT_EQ(is_reserved_input_key(c.key), c.reserved) << c.key;

  auto only = json_to_value_map(json(R"({"__tenant__": null})"));
  ASSERT_FALSE(only.has_value());
  EXPECT_EQ(only.error().code(), "RESERVED_INPUT_KEY");
  // Only the body's own keys are checked, so the same name one level down is accepted.
  EXPECT_TRUE(json_to_value_map(json(R"({"a": {"__tenant__": 1}})")).has_value());

  std::string long_key(70, 'k');
  long_key[0] = long_key[1] = long_key[68] = long_key[69] = '_';
  core::ScopedLogCapture capture;
  core::ValueMap m;
  m.insert(long_key, Value(1));
  auto r = check_reserved_input_map_keys("http.handler", m);
  ASSERT_FALSE(r.has_value());
  // The error keeps just the first 64 characters of the key, while the log event reports the full
  // length of 70.
  EXPECT_EQ(r.error().text(), long_key.substr(0, 64));
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("key_len"), "70");
  EXPECT_EQ(events[0].field("ingress"), "http.handler");
}

}  // namespace
}  // namespace rudivir::orlan
