// The in-process key-value back-end: commands, their errors, channels and streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "nodes/data/kv_backend.h"
#include "nodes/tests/json_fixture.h"

namespace rudivir::nodes::data {
namespace {

using core::Value;
using testing::json;

// Runs one command whose arguments are a JSON array; the reply's debug text or the error.
std::string cmd(InMemoryRedisBackend& kv, std::string_view name, std::string_view args_json) {
  Value args = json(args_json);
  auto r = kv.execute_redis_command(name, args.array_unchecked());
  return r ? r->debug() : r.error().message();
}

TEST(KvBackend, KeyValueCommands) {
  InMemoryRedisBackend kv;
  struct Case {
    std::string_view name, args, reply;
  };
  const Case cases[] = {
      {"set", R"(["a", 1])", R"(String("OK"))"},
      {"GET", R"(["a"])", "Integer(1)"},
      {"Get", R"(["nope"])", "Null"},
      {"SET", R"(["a"])", "node execution failed: SET requires at least 2 arguments: key value"},
      {"flushall", "[]", "node execution failed: unsupported Redis command: FLUSHALL"},
      {"SET", R"([[1], 2])", "invalid input 'SET key': expected string or scalar, got Array([Integer(1)])"},
      {"SET", R"([7, "seven"])", R"(String("OK"))"},
      {"GET", R"(["7"])", R"(String("seven"))"},
      {"MGET", R"([7, "7", "a"])", R"(Array([Null, String("seven"), Integer(1)]))"},
      {"MSET", R"(["a", 1, "b"])", "node execution failed: MSET requires an even number of arguments: key value [key value ...]"},
      {"MSET", R"(["x", 1, "y", 2])", R"(String("OK"))"},
      {"DEL", R"(["x", [], "y"])", "invalid input 'DEL key': expected string or scalar, got Array([])"},
      {"EXISTS", R"(["x", "y", "y"])", "Integer(2)"},
      {"EXISTS", R"(["a", "a"])", "Integer(2)"},
      {"EXPIRE", R"(["a", "ten"])", "Integer(1)"},
      {"TTL", R"(["a"])", "Integer(-1)"},
      {"TTL", R"(["gone"])", "Integer(-2)"},
      {"DEL", R"(["y", "y", "missing"])", "Integer(1)"},
  };
  for (const Case& c : cases) EXPECT_EQ(cmd(kv, c.name, c.args), c.reply) << c.name << " " << c.args;
}

TEST(KvBackend, KeysMatchesOnlyATrailingStar) {
  InMemoryRedisBackend kv;
  ASSERT_EQ(cmd(kv, "MSET", R"(["user:1", 1, "user:2", 2, "order:1", 3])"), R"(String("OK"))");
  auto keys = [&](std::string_view pattern) {
    Value args = json(std::string("[\"") + std::string(pattern) + "\"]");
    auto r = kv.execute_redis_command("KEYS", args.array_unchecked());
    std::vector<std::string> out;
    for (const Value& v : r->array_unchecked()) out.emplace_back(*v.as_str());
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(keys("user:*"), (std::vector<std::string>{"user:1", "user:2"}));
  EXPECT_EQ(keys("*").size(), 3u);
  EXPECT_EQ(keys("user:1").size(), 1u);
  EXPECT_TRUE(keys("u?er:1").empty());
  EXPECT_TRUE(keys("us*r:1").empty());
}

TEST(KvBackend, ChannelsDeliverEachMessageOnce) {
  InMemoryRedisBackend kv;
  EXPECT_EQ(cmd(kv, "PUBLISH", R"(["c", "m1"])"), "Integer(1)");
  EXPECT_EQ(cmd(kv, "PUBLISH", R"(["c", {"k": 2}])"), "Integer(1)");
  EXPECT_EQ(cmd(kv, "SUBSCRIBE", R"(["c"])"), R"(Array([String("m1"), Object({"k": Integer(2)})]))");
  EXPECT_EQ(cmd(kv, "SUBSCRIBE", R"(["c"])"), "Array([])");
  EXPECT_EQ(cmd(kv, "SUBSCRIBE", R"(["never"])"), "Array([])");
}

TEST(KvBackend, StreamsAndGroups) {
  InMemoryRedisBackend kv;
  EXPECT_EQ(cmd(kv, "XADD", R"(["s", "*", "b", 1, "a", 2, "a", 3])"), R"(String("1-0"))");
  EXPECT_EQ(cmd(kv, "XADD", R"(["t", "*", "f", 1])"), R"(String("2-0"))");
  EXPECT_EQ(cmd(kv, "XADD", R"(["s", "*", "f", 2])"), R"(String("3-0"))");
  EXPECT_EQ(cmd(kv, "XADD", R"(["s", "*", "f", 3])"), R"(String("4-0"))");
  EXPECT_EQ(cmd(kv, "XRANGE", R"(["s", "-", "1"])"),
            R"(Array([Object({"fields": Object({"a": Integer(3), "b": Integer(1)}), "id": String("1-0")})]))");
  struct Case {
    std::string_view name, args, reply;
  };
  const Case cases[] = {
      {"XADD", R"(["s", "5-0", "f", 1])", "node execution failed: XADD only supports auto-generated IDs ('*'), got '5-0'"},
      {"XADD", R"(["s", "*", "f"])", "node execution failed: XADD requires at least 4 arguments: stream * field value"},
      {"XADD", R"(["s", "*", "f", 1, "g"])", "node execution failed: XADD field-value pairs must be even"},
      {"XLEN", R"(["s"])", "Integer(3)"},
      {"XLEN", R"(["none"])", "Integer(0)"},
      {"XRANGE", R"(["none", "-", "+"])", "Array([])"},
      {"XREAD", R"(["count", 10, "streams", "s", "3-0"])",
       R"(Array([Object({"fields": Object({"f": Integer(3)}), "id": String("4-0")})]))"},
      {"XREAD", R"(["COUNT", 0, "STREAMS", "s", "0"])", "Array([])"},
      {"XREAD", R"(["COUNT", "2", "STREAMS", "s", "0"])", "node execution failed: XREAD COUNT must be an integer"},
      {"XREAD", R"(["LIMIT", 2, "STREAMS", "s", "0"])", "node execution failed: XREAD expected 'COUNT', got 'LIMIT'"},
      {"XGROUP", R"(["CREATE", "new", "g", "0"])",
       "node execution failed: ERR The XGROUP subcommand requires the key ('new') to exist"},
      {"XGROUP", R"(["DESTROY", "s", "g", "0"])", "node execution failed: XGROUP subcommand must be 'CREATE', got 'DESTROY'"},
      {"XREADGROUP", R"(["GROUP", "nog", "c", "COUNT", 1, "STREAMS", "s", ">"])",
       "node execution failed: NOGROUP No such consumer group 'nog' for stream 's'"},
      {"XGROUP", R"(["CREATE", "s", "late", "$"])", R"(String("OK"))"},
      {"XREADGROUP", R"(["GROUP", "late", "c", "COUNT", 10, "STREAMS", "s", ">"])", "Array([])"},
      {"XGROUP", R"(["create", "s", "g", "0"])", R"(String("OK"))"},
      {"XREADGROUP", R"(["GROUP", "g", "c1", "COUNT", 2, "STREAMS", "s", "0"])", "Array([])"},
  };
  for (const Case& c : cases) EXPECT_EQ(cmd(kv, c.name, c.args), c.reply) << c.name << " " << c.args;
  // One position per group, whatever the consumer.
  auto ids = [&](std::string_view consumer) {
    Value args = json(std::string(R"(["GROUP", "g", ")") + std::string(consumer) + R"(", "COUNT", 2, "STREAMS", "s", ">"])");
    auto r = kv.execute_redis_command("XREADGROUP", args.array_unchecked());
    std::string out;
    for (const Value& v : r->array_unchecked()) out += std::string(*v.as_object()->get("id")->as_str()) + " ";
    return out;
  };
  EXPECT_EQ(ids("c1"), "1-0 3-0 ");
  EXPECT_EQ(ids("c2"), "4-0 ");
  EXPECT_EQ(ids("c1"), "");
  EXPECT_EQ(stream_id_number("17-0"), 17u);
  EXPECT_EQ(stream_id_number("+5-9"), 5u);
  EXPECT_EQ(stream_id_number("$"), 0u);
  EXPECT_EQ(stream_id_number("99999999999999999999"), 0u);
}

}  // namespace
}  // namespace rudivir::nodes::data
