/*
 * Checks that value_at_path walks dotted paths through objects and arrays and gives Null where a
 * step leads nowhere.
 */
#include <gtest/gtest.h>

#include "core/json.h"
#include "core/value_path.h"

namespace rudivir::core {
namespace {

TEST(ValuePathTest, WalksKeysAndIndices) {
  Value v = *read_json_value(R"({"a":[10,{"b":2}],"":{"":"empty"},"s":"text"})");
  // The path "." is two empty keys, which this document has. An index may start with + but not -,
  // and 2^64 does not fit, so it finds nothing.
  struct Case {
    const char* path;
    Value expected;
  } cases[] = {
      {"a.1.b", Value(2)},      {"a.+0", Value(10)},       {"a.-1", Value()},          {"a.5", Value()},
      {"a.x", Value()},         {"a.", Value()},           {"a.+", Value()},           {"missing", Value()},
      {"s.0", Value()},         {"a.1.b.c", Value()},      {".", Value("empty")},
      {"a.18446744073709551616", Value()},
  };
  for (const auto& c : cases) EXPECT_EQ(value_at_path(v, c.path), c.expected) << c.path;
  // Comparing addresses shows that the result refers into v and is no copy.
  EXPECT_EQ(&value_at_path(v, ""), &v);
  EXPECT_EQ(&value_at_path(v, "a.1"), &v.as_object()->get("a")->as_array()->at(1));
}

TEST(ValuePathTest, KindNames) {
  EXPECT_EQ(Value(std::int64_t{1} << 40).kind_name(), "integer");
  EXPECT_EQ(Value(SharedBytes::from_chars("ab")).kind_name(), "bytes");
}

}  // namespace
}  // namespace rudivir::core
