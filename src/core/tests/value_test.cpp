#include "core/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "core/json.h"

namespace rudivir::core {
namespace {

TEST(Value, KindsAndNames) {
  struct Case {
    Value v;
    ValueKind kind;
    std::string_view name;
  };
  Case cases[] = {
      {Value(), ValueKind::Null, "null"},
      {Value(true), ValueKind::Bool, "bool"},
      {Value(7), ValueKind::Integer, "integer"},
      {Value(1.5), ValueKind::Float, "float"},
      {Value("x"), ValueKind::String, "string"},
      {Value::from_bytes(std::string_view("ab")), ValueKind::Bytes, "bytes"},
      {Value::empty_array(), ValueKind::Array, "array"},
      {Value::empty_object(), ValueKind::Object, "object"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.kind(), c.kind);
    EXPECT_EQ(c.v.kind_name(), c.name);
  }
  // A u64 above the signed range becomes the nearest Float.
  EXPECT_TRUE(Value(std::numeric_limits<std::uint64_t>::max()).is_float());
  EXPECT_TRUE(Value(std::uint64_t{5}).is_integer());
}

TEST(Value, CopySharesTextAndCopiesContainers) {
  Value s("shared text");
  Value s2 = s;
  EXPECT_TRUE(s.as_string()->same_buffer(*s2.as_string()));

  Value b = Value::from_bytes(std::string_view("\x01\x02"));
  Value b2 = b.clone();
  EXPECT_TRUE(b.as_bytes()->same_buffer(*b2.as_bytes()));

  ValueMap m;
  m.insert("k", s);
  m.insert("list", Value::array({1, 2}));
  Value obj(m);
  Value copy = obj;
  EXPECT_EQ(copy.as_object()->get("list")->as_array()->capacity(), 2u);
  copy.as_object()->get("list")->as_array()->push_back(3);
  EXPECT_EQ(obj.as_object()->get("list")->as_array()->size(), 2u);
  EXPECT_EQ(copy.as_object()->get("list")->as_array()->size(), 3u);
  // Keys are shared between the copies.
  EXPECT_EQ(obj.as_object()->begin()->first.data(), copy.as_object()->begin()->first.data());
}

TEST(Value, Equality) {
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_NE(Value("1"), Value(1));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Value n(nan);
  EXPECT_NE(n, n);
  EXPECT_NE(n, n.clone());
  EXPECT_EQ(Value(0.0), Value(-0.0));
  EXPECT_EQ(Value(), Value());
  EXPECT_EQ(Value::from_bytes(std::string_view("ab")), Value::from_bytes(std::string_view("ab")));
  EXPECT_NE(Value::from_bytes(std::string_view("ab")), Value("ab"));

  ValueMap ba, ab;
  ba.insert("b", 1);
  ba.insert("a", 2);
  ab.insert("a", 2);
  ab.insert("b", 1);
  EXPECT_EQ(Value(ba), Value(ab));
  EXPECT_EQ(to_json(ba), R"({"a":2,"b":1})");
  EXPECT_EQ(Value::array({1, 2}), Value::array({1, 2}));
  EXPECT_NE(Value::array({1, 2}), Value::array({1, 2, 3}));
}

TEST(Value, Ordering) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  using PO = std::partial_ordering;
  struct Case {
    Value a;
    Value b;
    PO expected;
  };
  ValueMap only_a{{"a", 1}};
  ValueMap a_and_b{{"a", 1}, {"b", 2}};
  Case cases[] = {
      {Value(5), Value(1.0), PO::less},
      {Value(5), Value("0"), PO::less},
      {Value(), Value(false), PO::less},
      {Value(false), Value(true), PO::less},
      {Value(nan), Value(1.0), PO::unordered},
      {Value(nan), Value(nan), PO::unordered},
      {Value(nan), Value(std::int64_t{9}), PO::greater},
      {Value(nan), Value(""), PO::less},
      {Value(0.0), Value(-0.0), PO::equivalent},
      {Value("a"), Value("ab"), PO::less},
      {Value("B"), Value("a"), PO::less},
      {Value::from_bytes(std::string_view("\xff")), Value::from_bytes(std::string_view("\x01")), PO::greater},
      {Value::array({1, 2}), Value::array({1, 2, 0}), PO::less},
      {Value::array({1, 2}), Value::array({1, 3}), PO::less},
      {Value::array({Value(nan)}), Value::array({Value(1.0)}), PO::unordered},
      {Value(only_a), Value(a_and_b), PO::less},
      {Value(ValueMap{{"b", 0}}), Value(ValueMap{{"a", 9}}), PO::greater},
      {Value::empty_array(), Value::empty_object(), PO::less},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a <=> c.b, c.expected) << c.a.debug() << " vs " << c.b.debug();
  }
}

TEST(ValueMap, KeyOrderAndReplace) {
  ValueMap m;
  for (const char* k : {"b", "ab", "a", "B"}) m.insert(k, k);
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k.str());
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "ab", "b"}));
  m.insert("a", 42);
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(*m.get("a"), Value(42));
  EXPECT_EQ(m.remove("a"), Value(42));
  EXPECT_FALSE(m.contains("a"));
  EXPECT_EQ(m.get("zz"), nullptr);
}

TEST(Value, Debug) {
  struct Case {
    Value v;
    std::string single;
  };
  ValueMap obj{{"n", 2}, {"k", nullptr}};
  Case cases[] = {
      {Value(), "Null"},
      {Value(true), "Bool(true)"},
      {Value(-5), "Integer(-5)"},
      {Value(1.5), "Float(1.5)"},
      {Value(1.0), "Float(1.0)"},
      {Value(1e16), "Float(1e16)"},
      {Value(1e-5), "Float(1e-5)"},
      {Value(1.5e-7), "Float(1.5e-7)"},
      {Value(std::numeric_limits<double>::quiet_NaN()), "Float(NaN)"},
      {Value(-std::numeric_limits<double>::infinity()), "Float(-inf)"},
      {Value("a\"b"), R"(String("a\"b"))"},
      {Value("it's\t\n\r\\\0x"), R"(String("it's\t\n\r\\"))"},
      {Value(std::string("z\0\x7f\u00e9\u0301", 7)), R"(String("z\0\u{7f}é\u{301}"))"},
      {Value::from_bytes(std::string_view("ab\x01")), R"(Bytes(b"ab\x01"))"},
      {Value::from_bytes(std::string_view("\0\"A\xff", 4)), R"(Bytes(b"\0\"A\xff"))"},
      {Value::array({1, "x"}), R"(Array([Integer(1), String("x")]))"},
      {Value(obj), R"(Object({"k": Null, "n": Integer(2)}))"},
      {Value::empty_array(), "Array([])"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.debug(), c.single);

  Value nested(ValueMap{{"k", nullptr}, {"n", Value::array({2})}});
  EXPECT_EQ(nested.debug(true),
            "Object(\n"
            "    {\n"
            "        \"k\": Null,\n"
            "        \"n\": Array(\n"
            "            [\n"
            "                Integer(\n"
            "                    2,\n"
            "                ),\n"
            "            ],\n"
            "        ),\n"
            "    },\n"
            ")");
  EXPECT_EQ(Value::empty_object().debug(true), "Object(\n    {},\n)");
  EXPECT_EQ((ValueMap{{"a", 1}}.debug()), R"({"a": Integer(1)})");
}

// Builds an array nested `depth` levels deep without recursion.
Value deep_array(std::size_t depth) {
  Value v = Value::empty_array();
  for (std::size_t i = 0; i < depth; ++i) {
    ValueArray outer;
    outer.push_back(std::move(v));
    v = Value(std::move(outer));
  }
  return v;
}

Value deep_object(std::size_t depth) {
  Value v(1);
  for (std::size_t i = 0; i < depth; ++i) {
    ValueMap m;
    m.insert("k", std::move(v));
    v = Value(std::move(m));
  }
  return v;
}

TEST(Value, DeepValuesDoNotExhaustTheStack) {
  constexpr std::size_t kDepth = 200'000;
  for (bool object : {false, true}) {
    Value deep = object ? deep_object(kDepth) : deep_array(kDepth);
    Value copy = deep;
    EXPECT_EQ(copy, deep);
    EXPECT_EQ(copy <=> deep, std::partial_ordering::equivalent);
    std::string json = to_json(deep);
    EXPECT_EQ(json.size(), object ? kDepth * 6 + 1 : kDepth * 2 + 2);
    std::string dbg = deep.debug();
    EXPECT_GT(dbg.size(), kDepth);
    // Reading such a text stops at the nesting limit.
    auto read = read_json_value(json);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, "recursion limit exceeded");
  }
  // Destroying a deep map held directly.
  ValueMap holder;
  holder.insert("deep", deep_object(kDepth));
  ValueMap holder_copy = holder;
  EXPECT_EQ(holder, holder_copy);
}

TEST(Value, CopiesAreSafeAcrossThreads) {
  Value shared(ValueMap{{"text", "shared across threads"}, {"bytes", Value::from_bytes(std::string_view("xyz"))}});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shared] {
      for (int i = 0; i < 10000; ++i) {
        Value c = shared;
        ASSERT_EQ(c.as_object()->get("text")->as_str(), "shared across threads");
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace rudivir::core
