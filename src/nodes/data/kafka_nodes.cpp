/*
 * Runs messaging nodes on a KafkaBackend: each execute() turns an input map into back-end calls
 * and the answer into an output map. Required inputs are checked first, then the back-end is
 * called, and the outputs are built last, so the first failure leaves as a NodeError with no
 * partial output map. One set of port lists feeds both metadata() and the constructors, and
 * execute() looks its inputs up by the names in those lists. register_kafka_nodes() hands the node
 * types the same back-end pointer, which is how a message sent by one node can reach another.
 */
#include "nodes/data/kafka_nodes.h"

#include <cstdint>
#include <utility>

#include "core/unicode_case.h"
#include "nodes/data/params.h"
#include "utf8/utf8.h"

namespace rudivir::nodes::data {

namespace {

using core::NodeError;
using core::Value;
using core::ValueMap;
using Kind = core::ParamType::Kind;
using Result = std::expected<ValueMap, NodeError>;

// Used when max_messages is absent or not an integer. The description text in consumer_inputs()
// states the same number, so change both together.
constexpr std::int64_t kDefaultMaxMessages = 10;

// Called by metadata(), which strips the descriptions, and by the constructor, which keeps them,
// so the two views cannot drift apart. The names must match the strings that execute() looks up.
std::vector<core::ParamDef> producer_inputs() {
  return {make_param("topic", Kind::String, "Target Kafka topic", true),
          make_param("key", Kind::String, "Message key for partitioning"),
          make_param("value", Kind::String, "Message payload", true),
          make_param("headers", Kind::Object, "Message headers as key-value pairs")};
}
std::vector<core::ParamDef> producer_outputs() {
  return {make_param("sent", Kind::Boolean, "Whether the message was produced successfully"),
          make_param("topic", Kind::String, "Topic the message was sent to"),
          make_param("partition", Kind::Integer, "Partition the message was written to"),
          make_param("offset", Kind::Integer, "Offset assigned to the message")};
}
std::vector<core::ParamDef> consumer_inputs() {
  return {make_param("topic", Kind::String, "Kafka topic to consume from", true),
          make_param("group_id", Kind::String, "Consumer group identifier", true),
          make_param("max_messages", Kind::Integer, "Maximum messages to consume (default: 10)"),
          make_param("timeout_ms", Kind::Integer, "Timeout in milliseconds (default: 5000)")};
}
// The objects inside messages get their shape from message_object(); a field added there changes
// what this port delivers.
std::vector<core::ParamDef> consumer_outputs() {
  return {make_param("messages", core::ParamType::array_of(Kind::Object), "Array of consumed message objects"),
          make_param("count", Kind::Integer, "Number of messages consumed"),
          make_param("topic", Kind::String, "Topic messages were consumed from")};
}
std::vector<core::ParamDef> stream_inputs() {
  return {make_param("source_topic", Kind::String, "Topic to consume messages from", true),
          make_param("target_topic", Kind::String, "Topic to produce transformed messages to", true),
          make_param("group_id", Kind::String, "Consumer group identifier", true),
          make_param("transform_expression", Kind::String,
                     "Optional transform: uppercase, lowercase, or pass-through")};
}
std::vector<core::ParamDef> stream_outputs() {
  return {make_param("processed_count", Kind::Integer, "Number of messages processed"),
          make_param("source_topic", Kind::String, "Source topic name"),
          make_param("target_topic", Kind::String, "Target topic name")};
}

// Fetches an input as text, or fails with missing_input carrying the input's name. An input that
// is present but for which text_of() gives nothing is reported in the same way as an absent one.
std::expected<std::string, NodeError> required_text(const ValueMap& inputs, std::string_view name) {
  auto text = text_of(inputs.get(name));
  if (!text) return std::unexpected(NodeError::missing_input(std::string(name)));
  return std::move(*text);
}

// Builds the object for one consumed message. A message without a key still gets a "key" entry
// holding a default Value, while "headers" is left out when there are none, so a reader has to
// test for that entry.
Value message_object(const KafkaMessage& m) {
  ValueMap obj;
  obj.insert("key", m.key ? Value(*m.key) : Value());
  // Ill-formed UTF-8 is replaced only in the copy that goes into the output; the message itself is
  // const here and keeps its bytes.
  obj.insert("value", Value(utf8::replace_ill_formed(m.value)));
  obj.insert("topic", Value(m.topic));
  obj.insert("partition", Value(m.partition));
  // Offsets are list positions, far below 2^63.
  obj.insert("offset", Value(static_cast<std::int64_t>(m.offset)));
  obj.insert("timestamp", Value(m.timestamp));
  if (!m.headers.empty()) obj.insert("headers", Value(m.headers.clone()));
  return Value(std::move(obj));
}

}  // namespace

// KafkaProducerNode

core::NodeMetadata KafkaProducerNode::metadata() {
  return library_metadata("KafkaProducerNode", "Produce messages to a Kafka topic", "kafka",
                          without_descriptions(producer_inputs()), without_descriptions(producer_outputs()),
                          {"kafka", "producer", "messaging"});
}

// The config map is unnamed and ignored: everything this node needs arrives as inputs on each
// execute().
std::expected<std::unique_ptr<core::Node>, NodeError> KafkaProducerNode::create(ValueMap,
                                                                                std::shared_ptr<KafkaBackend> backend) {
  return std::make_unique<KafkaProducerNode>(std::move(backend));
}

// The back-end must not be null, since execute() dereferences it without a test.
KafkaProducerNode::KafkaProducerNode(std::shared_ptr<KafkaBackend> backend)
    : LibraryNode(producer_inputs(), producer_outputs()), backend_(std::move(backend)) {}

// Sends one message. Topic is checked before value, so when both are missing the error names the
// topic.
Result KafkaProducerNode::execute(const core::ExecutionContext&, ValueMap inputs) const {
  auto topic = required_text(inputs, "topic");
  if (!topic) return std::unexpected(std::move(topic.error()));
  auto value = required_text(inputs, "value");
  if (!value) return std::unexpected(std::move(value.error()));
  ValueMap headers;
  // Headers are optional, and a value that is not an object counts as no headers rather than as an
  // error. The clone is needed because the input is only reachable through a const pointer, while
  // produce() is given a map to take over.
  if (const Value* h = inputs.get("headers"); h && h->is_object()) headers = h->object_unchecked().clone();
  // The key may be absent and is passed on as an empty optional.
  auto produced = backend_->produce(*topic, text_of(inputs.get("key")), std::move(*value), std::move(headers));
  if (!produced) return std::unexpected(std::move(produced.error()));
  ValueMap out;
  out.insert("sent", Value(true));
  out.insert("topic", Value(std::move(produced->topic)));
  // The partition is a constant 0 and is not read from the back-end's answer, unlike topic and
  // offset.
  out.insert("partition", Value(std::int64_t{0}));
  out.insert("offset", Value(static_cast<std::int64_t>(produced->offset)));
  return out;
}

// KafkaConsumerNode

core::NodeMetadata KafkaConsumerNode::metadata() {
  return library_metadata("KafkaConsumerNode", "Consume messages from a Kafka topic", "kafka",
                          without_descriptions(consumer_inputs()), without_descriptions(consumer_outputs()),
                          {"kafka", "consumer", "messaging"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> KafkaConsumerNode::create(ValueMap,
                                                                                std::shared_ptr<KafkaBackend> backend) {
  return std::make_unique<KafkaConsumerNode>(std::move(backend));
}

KafkaConsumerNode::KafkaConsumerNode(std::shared_ptr<KafkaBackend> backend)
    : LibraryNode(consumer_inputs(), consumer_outputs()), backend_(std::move(backend)) {}

// Reads up to max_messages for one consumer group and returns them with their count. An empty
// result is a success with count 0 and an empty array.
Result KafkaConsumerNode::execute(const core::ExecutionContext&, ValueMap inputs) const {
  auto topic = required_text(inputs, "topic");
  if (!topic) return std::unexpected(std::move(topic.error()));
  auto group = required_text(inputs, "group_id");
  if (!group) return std::unexpected(std::move(group.error()));
  std::int64_t max = kDefaultMaxMessages;
  // A missing or non-integer limit falls back to the default without an error: "5" given as a
  // string still means 10, while the integer 5 means 5.
  if (const Value* m = inputs.get("max_messages"); m && m->is_integer()) max = m->integer_unchecked();
  // A negative count reads nothing rather than wrapping round to a huge one.
  const auto count = static_cast<std::uint64_t>(max < 0 ? 0 : max);
  auto messages = backend_->consume(*topic, *group, count);
  if (!messages) return std::unexpected(std::move(messages.error()));
  core::ValueArray list;
  list.reserve(messages->size());
  for (const KafkaMessage& m : *messages) list.push_back(message_object(m));
  ValueMap out;
  // The count has to be taken before the next line moves the list away; afterwards its size could
  // not be relied on.
  out.insert("count", Value(static_cast<std::int64_t>(list.size())));
  out.insert("messages", Value(std::move(list)));
  out.insert("topic", Value(std::move(*topic)));
  return out;
}

// KafkaStreamNode

core::NodeMetadata KafkaStreamNode::metadata() {
  return library_metadata("KafkaStreamNode", "Stream-process messages from source to target Kafka topic", "kafka",
                          without_descriptions(stream_inputs()), without_descriptions(stream_outputs()),
                          {"kafka", "stream", "messaging", "etl"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> KafkaStreamNode::create(ValueMap,
                                                                              std::shared_ptr<KafkaBackend> backend) {
  return std::make_unique<KafkaStreamNode>(std::move(backend));
}

KafkaStreamNode::KafkaStreamNode(std::shared_ptr<KafkaBackend> backend)
    : LibraryNode(stream_inputs(), stream_outputs()), backend_(std::move(backend)) {}

// Takes the group's messages from the source topic as one batch, then transforms and sends them
// one at a time in batch order. The first failure returns at once, so the messages after it are
// not sent by this call.
Result KafkaStreamNode::execute(const core::ExecutionContext&, ValueMap inputs) const {
  auto source = required_text(inputs, "source_topic");
  if (!source) return std::unexpected(std::move(source.error()));
  auto target = required_text(inputs, "target_topic");
  if (!target) return std::unexpected(std::move(target.error()));
  auto group = required_text(inputs, "group_id");
  if (!group) return std::unexpected(std::move(group.error()));
  // The match is exact and case-sensitive. "uppercase" and "lowercase" select a mapping; an absent
  // expression or other text, "UPPERCASE" included, passes payloads through without an error.
  const std::string expression = text_of(inputs.get("transform_expression")).value_or("");
  const bool upper = expression == "uppercase";
  const bool lower = expression == "lowercase";

  // The whole batch is in hand before the first produce(), so when source and target are the same
  // topic the loop does not pick up its own output.
  auto messages = backend_->consume_all(*source, *group);
  if (!messages) return std::unexpected(std::move(messages.error()));
  // The reference is non-const because the loop moves value, key and headers out of each message;
  // the elements must not be read again afterwards.
  for (KafkaMessage& m : *messages) {
    std::string payload = std::move(m.value);
    if (upper || lower) {
      // Case mapping is given well-formed text only. A payload that passes through skips this step
      // and is sent byte for byte.
      const std::string text = utf8::replace_ill_formed(payload);
      auto mapped = upper ? core::unicode_to_upper(text) : core::unicode_to_lower(text);
      // An empty result from the mapping ends the run as an execution error rather than sending
      // the unmapped payload.
      if (!mapped) return std::unexpected(NodeError::execution_failed("payload too long to change its case"));
      payload = std::move(*mapped);
    }
    auto produced = backend_->produce(*target, std::move(m.key), std::move(payload), std::move(m.headers));
    if (!produced) return std::unexpected(std::move(produced.error()));
  }
  ValueMap out;
  // The size is still right here, because the loop emptied the messages' members and not the
  // vector that holds them.
  out.insert("processed_count", Value(static_cast<std::int64_t>(messages->size())));
  out.insert("source_topic", Value(std::move(*source)));
  out.insert("target_topic", Value(std::move(*target)));
  return out;
}

// The pointer is typed as the base class because create() of each node takes a
// shared_ptr<KafkaBackend>. Giving each type its own back-end would cut the consumer and stream
// nodes off from what the producer sends.
void register_kafka_nodes(core::NodeRegistry& registry) {
  auto backend = std::shared_ptr<KafkaBackend>(std::make_shared<InMemoryKafkaBackend>());
  register_backend_node<KafkaProducerNode>(registry, backend);
  register_backend_node<KafkaConsumerNode>(registry, backend);
  register_backend_node<KafkaStreamNode>(registry, backend);
}

}  // namespace rudivir::nodes::data
