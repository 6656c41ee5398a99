// The key-value nodes through a registry, so that all of them share its back-end.
#include <gtest/gtest.h>

#include <string>

#include "core/execution_context.h"
#include "core/node_registry.h"
#include "nodes/data/kv_nodes.h"
#include "nodes/tests/json_fixture.h"

namespace rudivir::nodes::data {
namespace {

using testing::json_map;

struct Kv {
  core::NodeRegistry registry;
  Kv() { register_redis_nodes(registry); }
  // The output's debug text or the error message.
  std::string run(std::string_view type, std::string_view config, std::string_view inputs) {
    auto node = registry.create(type, json_map(config));
    EXPECT_TRUE(node) << type;
    core::ExecutionContext ctx;
    auto r = (*node)->execute(ctx, json_map(inputs));
    return r ? r->debug() : r.error().message();
  }
};

TEST(KvNodes, CommandAndPubSub) {
  Kv kv;
  struct Case {
    std::string_view type, config, inputs, out;
  };
  const Case cases[] = {
      {"RedisCommandNode", R"({"command": "SET", "args": ["k", 1]})", "{}", R"({"result": String("OK")})"},
      {"RedisCommandNode", R"({"command": "SET"})", R"({"command": "get", "args": ["k"]})", R"({"result": Integer(1)})"},
      {"RedisCommandNode", R"({"command": "GET", "args": ["k"]})", R"({"command": 5})", R"({"result": Integer(1)})"},
      {"RedisCommandNode", "{}", "{}", "missing required input: command"},
      {"RedisCommandNode", R"({"command": "HGET"})", "{}", "node execution failed: unsupported Redis command: HGET"},
      {"RedisPubSubNode", R"({"mode": "PUB", "channel": "c"})", R"({"message": "hi"})", R"({"result": Integer(1)})"},
      {"RedisPubSubNode", R"({"mode": "listen", "channel": "c"})", R"({"message": 2})", R"({"result": Integer(1)})"},
      {"RedisPubSubNode", R"({"mode": "pub", "channel": "c"})", "{}", "missing required input: message"},
      {"RedisPubSubNode", R"({"mode": "pub"})", R"({"message": 1})", "missing required input: channel"},
      {"RedisPubSubNode", R"({"mode": "subscribe", "channel": "c"})", "{}",
       R"({"result": Array([String("hi"), Integer(2)])})"},
      {"RedisPubSubNode", R"({"mode": "Sub"})", R"({"channel": "c"})", R"({"result": Array([])})"},
  };
  for (const Case& c : cases) EXPECT_EQ(kv.run(c.type, c.config, c.inputs), c.out) << c.config << c.inputs;
  // Another registry has a back-end of its own.
  Kv other;
  EXPECT_EQ(other.run("RedisCommandNode", R"({"command": "GET", "args": ["k"]})", "{}"), R"({"result": Null})");
}

TEST(KvNodes, Streams) {
  Kv kv;
  struct Case {
    std::string_view config, inputs, out;
  };
  const Case cases[] = {
      {R"({"operation": "create_group", "stream": "s"})", R"({"group": "g"})",
       "node execution failed: ERR The XGROUP subcommand requires the key ('s') to exist"},
      {R"({"operation": "XADD", "stream": "s"})", R"({"entries": {"b": 1, "a": 2}})", R"({"result": String("1-0")})"},
      {R"({"operation": "add"})", R"({"stream": "s", "entries": {"f": 2}})", R"({"result": String("2-0")})"},
      {R"({"operation": "add", "stream": "s"})", R"({"entries": {"f": 3}})", R"({"result": String("3-0")})"},
      {R"({"operation": "add", "stream": "s"})", R"({"entries": "text"})",
       R"(invalid input 'entries': expected Object (field-value pairs), got String("text"))"},
      {R"({"operation": "add", "stream": "s"})", R"({"entries": {}})",
       "node execution failed: entries must contain at least one field-value pair"},
      {R"({"operation": "add", "stream": "s"})", "{}", "missing required input: entries"},
      {R"({"operation": "add"})", R"({"entries": {"f": 1}})", "missing required input: stream"},
      {R"({"stream": "s"})", R"({"count": 1})",
       R"({"result": Array([Object({"fields": Object({"a": Integer(2), "b": Integer(1)}), "id": String("1-0")})])})"},
      {R"({"stream": "s"})", R"({"count": 1})",
       R"({"result": Array([Object({"fields": Object({"a": Integer(2), "b": Integer(1)}), "id": String("1-0")})])})"},
      {R"({"operation": "create_group", "stream": "s"})", R"({"group": "g"})", R"({"result": String("OK")})"},
      {R"({"operation": "read_group", "stream": "s"})", R"({"group": "g"})", "missing required input: consumer"},
      {R"({"operation": "read_group", "stream": "s"})", R"({"group": "g", "consumer": "c", "count": 2})",
       R"({"result": Array([Object({"fields": Object({"a": Integer(2), "b": Integer(1)}), "id": String("1-0")}), Object({"fields": Object({"f": Integer(2)}), "id": String("2-0")})])})"},
      {R"({"operation": "xreadgroup", "stream": "s"})", R"({"group": "g", "consumer": "d", "count": "5"})",
       R"({"result": Array([Object({"fields": Object({"f": Integer(3)}), "id": String("3-0")})])})"},
      {R"({"operation": "read_group", "stream": "s"})", R"({"group": "g", "consumer": "c"})", R"({"result": Array([])})"},
  };
  for (const Case& c : cases) EXPECT_EQ(kv.run("RedisStreamNode", c.config, c.inputs), c.out) << c.config << c.inputs;
}

}  // namespace
}  // namespace rudivir::nodes::data
