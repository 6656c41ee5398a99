// The topic nodes through a registry, so that all of them share its back-end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/execution_context.h"
#include "core/node_registry.h"
#include "nodes/data/kafka_nodes.h"
#include "nodes/tests/json_fixture.h"

namespace rudivir::nodes::data {
namespace {

using testing::json_map;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Topics {
  core::NodeRegistry registry;
  Topics() { register_kafka_nodes(registry); }

  std::expected<core::ValueMap, core::NodeError> run(std::string_view type, const core::ValueMap& inputs) {
    auto node = registry.create(type, core::ValueMap{});
    EXPECT_TRUE(node) << type;
    core::ExecutionContext ctx;
    return (*node)->execute(ctx, inputs.clone());
  }
  // The output's debug text or the error message.
  std::string text(std::string_view type, std::string_view inputs) {
    auto r = run(type, json_map(inputs));
    return r ? r->debug() : r.error().message();
  }
  void produce(std::string_view topic, std::string_view value) {
    core::ValueMap in;
    in.insert("topic", core::Value(std::string(topic)));
    in.insert("value", core::Value(std::string(value)));
    ASSERT_TRUE(run("KafkaProducerNode", in));
  }
  // "offset=value" of each delivered message, space separated; checks `count` on the way.
  std::string consume(std::string_view inputs) {
    auto r = run("KafkaConsumerNode", json_map(inputs));
    if (!r) return r.error().message();
    const auto& messages = r->get("messages")->array_unchecked();
    EXPECT_EQ(r->get("count")->integer_unchecked(), static_cast<std::int64_t>(messages.size()));
    std::string out;
    for (const core::Value& m : messages) {
      const core::ValueMap& o = m.object_unchecked();
      if (!out.empty()) out += ' ';
      out += std::to_string(o.get("offset")->integer_unchecked());
      out += '=';
      out += *o.get("value")->as_str();
    }
    return out;
  }
};

TEST(KafkaNodes, ProduceAssignsOffsetsPerTopic) {
  Topics t;
  EXPECT_EQ(t.text("KafkaProducerNode", R"({"topic": "a", "value": "x"})"),
            R"({"offset": Integer(0), "partition": Integer(0), "sent": Bool(true), "topic": String("a")})");
  EXPECT_EQ(t.text("KafkaProducerNode", R"({"topic": "a", "value": "y", "key": 7, "headers": "h"})"),
            R"({"offset": Integer(1), "partition": Integer(0), "sent": Bool(true), "topic": String("a")})");
  EXPECT_EQ(t.text("KafkaProducerNode", R"({"topic": "b", "value": "z"})"),
            R"({"offset": Integer(0), "partition": Integer(0), "sent": Bool(true), "topic": String("b")})");
  // Another registry has topics of its own.
  Topics other;
  EXPECT_EQ(other.consume(R"({"topic": "a", "group_id": "g"})"), "");
}

TEST(KafkaNodes, DeliveredMessageFields) {
  Topics t;
  const std::int64_t before = now_ms();
  EXPECT_TRUE(t.run("KafkaProducerNode", json_map(R"({"topic": "t", "value": "plain"})")));
  EXPECT_TRUE(t.run("KafkaProducerNode",
                    json_map(R"({"topic": "t", "value": "full", "key": "k", "headers": {"b": 1, "a": [true]}})")));
  auto r = t.run("KafkaConsumerNode", json_map(R"({"topic": "t", "group_id": "g", "timeout_ms": 1})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get("topic")->debug(), R"(String("t"))");
  const auto& messages = r->get("messages")->array_unchecked();
  ASSERT_EQ(messages.size(), 2u);
  for (const core::Value& m : messages) {
    const std::int64_t ts = m.object_unchecked().get("timestamp")->integer_unchecked();
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, now_ms());
  }
  core::ValueMap first = messages[0].object_unchecked().clone();
  core::ValueMap second = messages[1].object_unchecked().clone();
  (void)first.remove("timestamp");
  (void)second.remove("timestamp");
  EXPECT_EQ(first.debug(),
            R"({"key": Null, "offset": Integer(0), "partition": Integer(0), "topic": String("t"), "value": String("plain")})");
  EXPECT_EQ(second.debug(),
            R"({"headers": Object({"a": Array([Bool(true)]), "b": Integer(1)}), "key": String("k"), "offset": Integer(1), )"
            R"("partition": Integer(0), "topic": String("t"), "value": String("full")})");
}

TEST(KafkaNodes, GroupsReadOnlyWhatTheyHaveNotSeen) {
  Topics t;
  // Nothing there yet: no position is recorded, later messages come from offset 0.
  EXPECT_EQ(t.consume(R"({"topic": "t", "group_id": "g"})"), "");
  for (int i = 0; i < 25; ++i) t.produce("t", std::to_string(i));
  struct Case {
    std::string_view inputs, out;
  };
  const Case cases[] = {
      {R"({"topic": "t", "group_id": "g"})", "0=0 1=1 2=2 3=3 4=4 5=5 6=6 7=7 8=8 9=9"},
      {R"({"topic": "t", "group_id": "g", "max_messages": 0})", ""},
      {R"({"topic": "t", "group_id": "g", "max_messages": -3})", ""},
      {R"({"topic": "t", "group_id": "g", "max_messages": 2})", "10=10 11=11"},
      {R"({"topic": "t", "group_id": "g", "max_messages": 2.0})", "12=12 13=13 14=14 15=15 16=16 17=17 18=18 19=19 20=20 21=21"},
      {R"({"topic": "t", "group_id": "g", "max_messages": "2"})", "22=22 23=23 24=24"},
      {R"({"topic": "t", "group_id": "g"})", ""},
      // Another group, and the same group on another topic, start from the beginning.
      {R"({"topic": "t", "group_id": "h", "max_messages": 3})", "0=0 1=1 2=2"},
      {R"({"topic": "u", "group_id": "g"})", ""},
      {R"({"topic": "t", "group_id": "h", "max_messages": 100})",
       "3=3 4=4 5=5 6=6 7=7 8=8 9=9 10=10 11=11 12=12 13=13 14=14 15=15 16=16 17=17 18=18 19=19 20=20 21=21 22=22 23=23 24=24"},
  };
  for (const Case& c : cases) EXPECT_EQ(t.consume(c.inputs), c.out) << c.inputs;
  t.produce("t", "late");
  EXPECT_EQ(t.consume(R"({"topic": "t", "group_id": "g"})"), "25=late");
}

TEST(KafkaNodes, MissingInputs) {
  Topics t;
  struct Case {
    std::string_view type, inputs, missing;
  };
  const Case cases[] = {
      {"KafkaProducerNode", R"({"value": "v"})", "topic"},
      {"KafkaProducerNode", R"({"topic": "t", "value": 5})", "value"},
      {"KafkaProducerNode", R"({"topic": 1, "value": 5})", "topic"},
      {"KafkaConsumerNode", R"({"group_id": "g"})", "topic"},
      {"KafkaConsumerNode", R"({"topic": "t", "group_id": null})", "group_id"},
      {"KafkaStreamNode", R"({"target_topic": "b", "group_id": "g"})", "source_topic"},
      {"KafkaStreamNode", R"({"source_topic": "a", "target_topic": [], "group_id": "g"})", "target_topic"},
      {"KafkaStreamNode", R"({"source_topic": "a", "target_topic": "b"})", "group_id"},
  };
  for (const Case& c : cases) {
    auto r = t.run(c.type, json_map(c.inputs));
    ASSERT_FALSE(r) << c.inputs;
    EXPECT_EQ(r.error().kind(), core::NodeError::Kind::MissingInput) << c.inputs;
    EXPECT_EQ(r.error().message(), "missing required input: " + std::string(c.missing)) << c.inputs;
  }
  // Nothing was appended by the refused executions.
  EXPECT_EQ(t.consume(R"({"topic": "t", "group_id": "g"})"), "");
}

TEST(KafkaNodes, StreamTransformsAndForwards) {
  Topics t;
  EXPECT_TRUE(t.run("KafkaProducerNode", json_map(R"({"topic": "in", "value": "straße", "key": "k", "headers": {"h": 1}})")));
  t.produce("in", "MiXed");
  struct Case {
    std::string_view group, expression, target_content;
  };
  const Case cases[] = {
      {"g1", R"(, "transform_expression": "uppercase")", "0=STRASSE 1=MIXED"},
      {"g2", R"(, "transform_expression": "lowercase")", "0=straße 1=mixed"},
      {"g3", R"(, "transform_expression": "Uppercase")", "0=straße 1=MiXed"},
      {"g4", R"(, "transform_expression": 1)", "0=straße 1=MiXed"},
      {"g5", "", "0=straße 1=MiXed"},
  };
  for (const Case& c : cases) {
    const std::string target = "out-" + std::string(c.group);
    std::string inputs = R"({"source_topic": "in", "target_topic": ")";
    inputs += target;
    inputs += R"(", "group_id": ")";
    inputs += c.group;
    inputs += '"';
    inputs += c.expression;
    inputs += '}';
    EXPECT_EQ(t.text("KafkaStreamNode", inputs),
              R"({"processed_count": Integer(2), "source_topic": String("in"), "target_topic": String(")" + target +
                  R"(")})");
    std::string consume = R"({"topic": ")";
    consume += target;
    consume += R"(", "group_id": "reader"})";
    EXPECT_EQ(t.consume(consume), c.target_content) << c.group;
    // Nothing pending for the group on its second run.
    EXPECT_EQ(t.text("KafkaStreamNode", inputs),
              R"({"processed_count": Integer(0), "source_topic": String("in"), "target_topic": String(")" + target +
                  R"(")})");
    EXPECT_EQ(t.consume(consume), "");
  }
  // Key and headers travel with the message.
  auto r = t.run("KafkaConsumerNode", json_map(R"({"topic": "out-g1", "group_id": "other", "max_messages": 1})"));
  ASSERT_TRUE(r);
  const core::ValueMap& m = r->get("messages")->array_unchecked()[0].object_unchecked();
  EXPECT_EQ(m.get("key")->debug(), R"(String("k"))");
  EXPECT_EQ(m.get("headers")->debug(), R"(Object({"h": Integer(1)}))");

  // Onto its own source: the copies land behind the group's position and come back next time.
  EXPECT_EQ(t.text("KafkaStreamNode", R"({"source_topic": "in", "target_topic": "in", "group_id": "self"})"),
            R"({"processed_count": Integer(2), "source_topic": String("in"), "target_topic": String("in")})");
  EXPECT_EQ(t.text("KafkaStreamNode", R"({"source_topic": "in", "target_topic": "in", "group_id": "self"})"),
            R"({"processed_count": Integer(2), "source_topic": String("in"), "target_topic": String("in")})");
  EXPECT_EQ(t.consume(R"({"topic": "in", "group_id": "all", "max_messages": 10})"),
            "0=straße 1=MiXed 2=straße 3=MiXed 4=straße 5=MiXed");
}

TEST(KafkaBackend, InvalidUtf8PayloadIsRepairedOnDelivery) {
  InMemoryKafkaBackend backend;
  ASSERT_TRUE(backend.produce("t", std::nullopt, std::string("a\xff" "b"), {}));
  auto shared = std::make_shared<InMemoryKafkaBackend>();
  ASSERT_TRUE(shared->produce("t", std::nullopt, std::string("a\xff" "b"), {}));
  auto node = KafkaConsumerNode::create({}, shared);
  ASSERT_TRUE(node);
  core::ExecutionContext ctx;
  auto r = (*node)->execute(ctx, json_map(R"({"topic": "t", "group_id": "g"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->get("messages")->array_unchecked()[0].object_unchecked().get("value")->as_str(), "a\xEF\xBF\xBD" "b");
  // The stored bytes are untouched: a raw read still sees them.
  auto raw = backend.consume_all("t", "g");
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 1u);
  EXPECT_EQ((*raw)[0].value, std::string("a\xff" "b"));
  // Creating an existing topic keeps its messages.
  ASSERT_TRUE(backend.create_topic("t"));
  ASSERT_TRUE(backend.create_topic("empty"));
  auto topics = backend.list_topics();
  ASSERT_TRUE(topics);
  EXPECT_EQ(std::set<std::string>(topics->begin(), topics->end()), (std::set<std::string>{"empty", "t"}));
  EXPECT_EQ(backend.consume_all("t", "g")->size(), 0u);
}

TEST(KafkaBackend, ConcurrentAppendsAndReadsNeitherLoseNorRepeat) {
  InMemoryKafkaBackend backend;
  constexpr int kThreads = 4, kEach = 500;
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kThreads; ++w)
      writers.emplace_back([&backend, w] {
        for (int i = 0; i < kEach; ++i) (void)backend.produce("t", std::nullopt, std::to_string(w * kEach + i), {});
      });
  }
  std::vector<std::vector<KafkaMessage>> got(kThreads);
  {
    std::vector<std::jthread> readers;
    for (int r = 0; r < kThreads; ++r)
      readers.emplace_back([&backend, &got, r] {
        for (;;) {
          auto batch = backend.consume("t", "g", 7);
          if (!batch || batch->empty()) return;
          for (auto& m : *batch) got[r].push_back(std::move(m));
        }
      });
  }
  std::set<std::uint64_t> offsets;
  std::set<std::string> values;
  for (const auto& list : got)
    for (const KafkaMessage& m : list) {
      EXPECT_TRUE(offsets.insert(m.offset).second) << m.offset;
      values.insert(m.value);
    }
  EXPECT_EQ(offsets.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*offsets.rbegin(), static_cast<std::uint64_t>(kThreads * kEach - 1));
  EXPECT_EQ(values.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace rudivir::nodes::data
