/*
 * Fixes the contract of Value and ValueMap: kinds, equality, ordering, debug text, copying and
 * freezing. Plain copies share text and bytes but duplicate containers, while copies of a frozen
 * value share containers too until one holder asks for mutable access. The freezing tests
 * therefore read through const access, since a mutable accessor on a shared container would itself
 * cause a copy. Values nested 200'000 deep run through the main operations to show that none of
 * them recurses once per level. Two tests use several threads on one shared value.
 */
#include "core/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <utility>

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
  // An unsigned number that fits the signed range stays an Integer.
  EXPECT_TRUE(Value(std::uint64_t{5}).is_integer());
}

// Equality alone could not tell sharing from copying, so this test compares buffers for text,
// bytes and keys, and changes one copy's array to show that containers are separate.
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
  // The copied array has room for just its two elements, so the push below has to grow it.
  EXPECT_EQ(copy.as_object()->get("list")->as_array()->capacity(), 2u);
  copy.as_object()->get("list")->as_array()->push_back(3);
  EXPECT_EQ(obj.as_object()->get("list")->as_array()->size(), 2u);
  EXPECT_EQ(copy.as_object()->get("list")->as_array()->size(), 3u);
  // Keys are shared between the copies.
  EXPECT_EQ(obj.as_object()->begin()->first.data(), copy.as_object()->begin()->first.data());
}

TEST(Value, Equality) {
  // Nothing is converted between kinds: the integer 1 differs from the float 1.0 and from the text
  // "1".
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_NE(Value("1"), Value(1));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Value n(nan);
  // NaN follows the floating-point rule and differs even from itself, so equality must not be
  // shortcut by comparing identity.
  EXPECT_NE(n, n);
  EXPECT_NE(n, n.clone());
  EXPECT_EQ(Value(0.0), Value(-0.0));
  EXPECT_EQ(Value(), Value());
  EXPECT_EQ(Value::from_bytes(std::string_view("ab")), Value::from_bytes(std::string_view("ab")));
  EXPECT_NE(Value::from_bytes(std::string_view("ab")), Value("ab"));

  // The two maps get the same entries in opposite order. They must compare equal, and the JSON
  // text comes out in key order.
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

// Different kinds are ranked by kind alone, in the order Null, Bool, Integer, Float, String,
// Bytes, Array, Object. So Integer 5 is less than Float 1.0, and a NaN still has a place against
// an Integer or a String. It is unordered only against another Float.
TEST(Value, Ordering) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  using PO = std::partial_ordering;
  struct Case {
    Value a;
    Value b;
    PO expected;
  };
  // Containers compare entry by entry and a prefix is less than the longer one. A map's key
  // decides before its value: {"b": 0} is greater than {"a": 9}.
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
  // Each key is stored with its own text as the value.
  for (const char* k : {"b", "ab", "a", "B"}) m.insert(k, k);
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k.str());
  // Keys are kept in byte order, which puts upper case "B" before "a". The extra parentheses keep
  // the macro from splitting the braces at their commas.
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "ab", "b"}));
  // Inserting under an existing key replaces the value, so the size stays at 4.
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
  // Inserted as n, k, but the expected text below lists k first, in key order.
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
  // An empty container keeps its brackets on one line even in the multi-line form.
  EXPECT_EQ(Value::empty_object().debug(true), "Object(\n    {},\n)");
  // A map printed on its own has no Object(...) around it.
  EXPECT_EQ((ValueMap{{"a", 1}}.debug()), R"({"a": Integer(1)})");
}

// Builds an array nested `depth` levels deep without recursion.
Value deep_array(std::size_t depth) {
  // The innermost empty array comes on top of the count, so depth 2 gives [[[]]].
  Value v = Value::empty_array();
  for (std::size_t i = 0; i < depth; ++i) {
    ValueArray outer;
    // Moving keeps each round cheap. Copying would duplicate the whole nest built so far in every
    // round.
    outer.push_back(std::move(v));
    v = Value(std::move(outer));
  }
  return v;
}

// Wraps the number 1 in `depth` maps, each with the single key "k". Depth 2 gives {"k":{"k":1}}.
Value deep_object(std::size_t depth) {
  Value v(1);
  for (std::size_t i = 0; i < depth; ++i) {
    ValueMap m;
    m.insert("k", std::move(v));
    v = Value(std::move(m));
  }
  return v;
}

// Copying, comparing, writing, printing and destroying must all handle the nesting without a call
// per level. The destructors at the end of each loop round are part of what is tested.
TEST(Value, DeepValuesDoNotExhaustTheStack) {
  constexpr std::size_t kDepth = 200'000;
  for (bool object : {false, true}) {
    Value deep = object ? deep_object(kDepth) : deep_array(kDepth);
    Value copy = deep;
    EXPECT_EQ(copy, deep);
    EXPECT_EQ(copy <=> deep, std::partial_ordering::equivalent);
    std::string json = to_json(deep);
    // A map level adds the six characters {"k":} around the 1. An array level adds two brackets,
    // and the innermost empty array accounts for the last two.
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
  // A ValueMap is copied, compared and destroyed here without a Value around it, so its own code
  // has to cope with the depth as well.
  holder.insert("deep", deep_object(kDepth));
  ValueMap holder_copy = holder;
  EXPECT_EQ(holder, holder_copy);
}

// The copies made at the same time share the text and byte buffers, so their bookkeeping is
// updated from four threads at once. The value itself is only read until the threads have been
// joined.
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

// A frozen value's copies share its containers; whichever holder changes one through a
// mutable accessor gets its own copy of that level, and no other holder sees the change.
TEST(Value, FrozenCopiesShareUntilOneChanges) {
  // Builds a new value on each call, so `reference` shares no container with the frozen values it
  // is compared to.
  const auto make = [] {
    return Value(ValueMap{{"doc", Value(ValueMap{{"id", Value(7)}, {"tags", Value::array({"a", "b"})}})},
                          {"list", Value::array({Value::array({1}), Value(ValueMap{{"k", Value("v")}})})}});
  };
  const Value reference = make();
  // Each change is applied twice to the same value, so it must also work when its target has
  // already been changed or moved out. It must leave the value different from `reference`.
  struct Case {
    const char* what;
    void (*change)(Value&);
  };
  const Case cases[] = {
      {"insert at the top", [](Value& v) { v.as_object()->insert("new", Value(1)); }},
      {"replace a nested map", [](Value& v) { *v.as_object()->get("doc") = Value(0); }},
      {"insert into a nested map",
       [](Value& v) { v.as_object()->get("doc")->as_object()->insert("id", Value(8)); }},
      {"push onto a nested array",
       [](Value& v) { v.object_unchecked().get("doc")->object_unchecked().get("tags")->array_unchecked().push_back(1); }},
      {"change in an array's map",
       [](Value& v) { (*v.as_object()->get("list")->as_array())[1].as_object()->insert("k", Value("w")); }},
      {"clear an array's array", [](Value& v) { (*v.as_object()->get("list")->as_array())[0].as_array()->clear(); }},
      {"move a nested map out", [](Value& v) { Value taken = std::move(*v.as_object()->get("doc")); }},
  };
  for (const Case& c : cases) {
    Value frozen = make();
    frozen.freeze();
    EXPECT_TRUE(frozen.is_frozen()) << c.what;
    Value a = frozen;
    Value b = frozen;
    // Access through a const reference. The mutable as_object() would give `a` its own map, and
    // the comparison of addresses would then fail.
    const Value& ca = a;
    EXPECT_EQ(ca.as_object(), std::as_const(frozen).as_object()) << c.what << ": a copy shares the map";
    // Only `a` may change. `frozen` and `b` still hold the old containers, including the nested
    // ones that the change reached through.
    c.change(a);
    EXPECT_NE(a, reference) << c.what;
    EXPECT_EQ(frozen, reference) << c.what;
    EXPECT_EQ(b, reference) << c.what;
    // The changed copy is a value of its own: changing it again reaches no one else.
    Value a_now = a;
    c.change(a);
    EXPECT_EQ(frozen, reference) << c.what;
    EXPECT_EQ(b, reference) << c.what;
    EXPECT_EQ(a_now.kind(), ValueKind::Object) << c.what;
  }
}

TEST(Value, FreezingKeepsEverythingElseAsItWas) {
  // A sole holder changes its frozen container in place, without a copy.
  Value alone(ValueMap{{"k", Value::array({1, 2})}});
  alone.freeze();
  // Remembers the map's address through const access, to show later that the change did not move
  // it.
  const ValueMap* before = std::as_const(alone).as_object();
  alone.as_object()->insert("j", Value(0));
  EXPECT_EQ(std::as_const(alone).as_object(), before);
  // Mutable access thaws the level it touches, here the outer map.
  EXPECT_FALSE(alone.is_frozen());
  // Its nested array is still frozen, and still shared by a copy taken now.
  Value copy = alone;
  // Both sides stay const all the way down, because a mutable as_array() would split the shared
  // array.
  EXPECT_EQ(std::as_const(copy).as_object()->get("k")->as_array(),
            std::as_const(alone).as_object()->get("k")->as_array());

  // Scalars, and freezing twice.
  for (Value v : {Value(), Value(1), Value("text"), Value::from_bytes(std::string_view("b"))}) {
    // Only arrays and objects can be frozen. On other kinds freeze() does nothing, and is_frozen()
    // stays false even for text and bytes.
    v.freeze();
    EXPECT_FALSE(v.is_frozen());
  }
  Value twice = Value::array({Value::empty_object()});
  twice.freeze();
  twice.freeze();
  EXPECT_TRUE(twice.is_frozen());

  // A map's freeze reaches its values, not the map itself: a copy of the map shares them.
  ValueMap map{{"a", Value::array({1})}, {"b", Value(2)}};
  map.freeze();
  ValueMap map_copy = map;
  // Equal addresses show that the array is shared although the two maps are separate.
  EXPECT_EQ(std::as_const(map_copy).get("a")->as_array(), std::as_const(map).get("a")->as_array());
  map_copy.insert("c", Value(3));
  // The mutable as_array() gives map_copy its own array first, so the 2 does not reach `map`.
  map_copy.get("a")->as_array()->push_back(2);
  EXPECT_EQ(map, (ValueMap{{"a", Value::array({1})}, {"b", Value(2)}}));
  EXPECT_EQ(map_copy, (ValueMap{{"a", Value::array({1, 2})}, {"b", Value(2)}, {"c", Value(3)}}));

  // Values of any depth freeze, copy, thaw a level and are released without recursion.
  constexpr std::size_t kDepth = 200'000;
  // Only the outermost level of `changed` is copied by the mutable accessor. The levels below stay
  // shared by the three holders.
  for (bool object : {false, true}) {
    Value deep = object ? deep_object(kDepth) : deep_array(kDepth);
    deep.freeze();
    Value shared = deep;
    Value changed = deep;
    if (object) {
      changed.as_object()->insert("extra", Value(1));
    } else {
      changed.as_array()->push_back(Value(1));
    }
    EXPECT_EQ(shared, deep);
    EXPECT_NE(changed, deep);
    // Drops one holder while the others still use the nested levels. The last of them is released
    // at the end of the round, which must not recurse either.
    deep = Value();
    EXPECT_NE(changed, shared);
  }
}

// Copies, changes and releases of one frozen value on several threads at once: each thread's
// changes stay its own.
TEST(Value, FrozenValuesAreSafeAcrossThreads) {
  Value shared(ValueMap{{"doc", Value(ValueMap{{"n", Value(0)}})}, {"list", Value::array({1, 2, 3})}});
  shared.freeze();
  const Value reference = Value(ValueMap{{"doc", Value(ValueMap{{"n", Value(0)}})}, {"list", Value::array({1, 2, 3})}});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The loop variable t is captured by value, as it changes while the thread runs. The two
    // references stay valid because the threads are joined before the values go away.
    threads.emplace_back([&shared, &reference, t] {
      for (int i = 0; i < 5000; ++i) {
        Value c = shared;
        // Const access takes a copy of the nested map that still shares it. The insert into c's
        // map on the next line must therefore leave `nested` at n = 0, which the comparison with
        // `reference` checks.
        Value nested = *std::as_const(c).as_object()->get("doc");
        c.as_object()->get("doc")->as_object()->insert("n", Value(t));
        c.as_object()->get("list")->as_array()->push_back(t);
        ASSERT_EQ(*std::as_const(c).as_object()->get("doc")->as_object()->get("n"), Value(t));
        ASSERT_EQ(nested, *reference.as_object()->get("doc"));
        // Three original elements plus one. A larger size would mean that a push reached the
        // shared array.
        ASSERT_EQ(std::as_const(c).as_object()->get("list")->as_array()->size(), 4u);
      }
    });
  }
  for (auto& th : threads) th.join();
  // After 20,000 changed copies the original must still hold its first contents.
  EXPECT_EQ(shared, reference);
}

}  // namespace
}  // namespace rudivir::core
