/*
 * Translates node inputs into Redis-style commands for a shared RedisBackend. Each create() reads
 * the defaults from the config, and execute() lets an input override them, assembles the argument
 * list in the order the command expects and passes the answer through reply() into a single
 * "result" output. The nodes hold only those settings and the back-end pointer; keys, queues,
 * streams and group positions live in the back-end, so what one node writes another can read.
 * Group reads on a stream need an entry added first, then the group created.
 */
#include "nodes/data/kv_nodes.h"
#include "core/unicode_case.h"

#include "nodes/data/params.h"

#include <utility>

namespace rudivir::nodes::data {

namespace {

using core::NodeError;
using core::Value;
using core::ValueMap;
using Kind = core::ParamType::Kind;
using Result = std::expected<ValueMap, NodeError>;

// Shared last step of the execute() methods: a back-end error is passed on unchanged, and a value,
// whatever its type, becomes the "result" entry.
Result reply(std::expected<Value, NodeError> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  ValueMap out;
  out.insert("result", std::move(*r));
  return out;
}

std::vector<core::ParamDef> command_inputs() {
  return {make_param("command", Kind::String, "Redis command (overrides config)"),
          make_param("args", core::ParamType::array_of(Kind::Any), "Command arguments (overrides config)")};
}
// The nodes share this output shape and differ only in the description, which metadata() strips
// and the constructors keep.
std::vector<core::ParamDef> result_output(std::string_view description) {
  return {make_param("result", Kind::Any, description)};
}
std::vector<core::ParamDef> pubsub_inputs() {
  return {make_param("message", Kind::Any, "Message to publish (required for publish mode)"),
          make_param("channel", Kind::String, "Channel name (overrides config)")};
}
// The declared default of 10 for count is repeated as a literal in RedisStreamNode::execute();
// keep the two equal.
std::vector<core::ParamDef> stream_inputs() {
  return {make_param("entries", Kind::Any, "Entries to add (Object of field-value pairs)"),
          make_param("group", Kind::String, "Consumer group name"),
          make_param("consumer", Kind::String, "Consumer name for read_group"),
          make_param("count", Kind::Integer, "Max entries to read (default: 10)", false, Value(10)),
          make_param("stream", Kind::String, "Stream name (overrides config)")};
}

constexpr std::string_view kCommandOut = "The command response";
constexpr std::string_view kPubSubOut = "Subscriber count (publish) or messages array (subscribe)";
constexpr std::string_view kStreamOut = "Stream entries, entry ID, or acknowledgment";

}  // namespace

// RedisCommandNode

core::NodeMetadata RedisCommandNode::metadata() {
  return library_metadata("RedisCommandNode", "Execute arbitrary Redis commands", "redis", without_descriptions(command_inputs()),
                          without_descriptions(result_output(kCommandOut)), {"redis", "command", "cache"});
}

// Nothing is rejected here. Configured args that are not an array are treated as an empty list,
// and a missing command stays an empty optional that only matters if execute() gets no command
// either.
std::expected<std::unique_ptr<core::Node>, NodeError> RedisCommandNode::create(ValueMap config,
                                                                               std::shared_ptr<RedisBackend> backend) {
  core::ValueArray args;
  if (const Value* a = config.get("args"); a && a->is_array()) args = a->array_unchecked();
  return std::make_unique<RedisCommandNode>(text_of(config.get("command")), std::move(args), std::move(backend));
}

RedisCommandNode::RedisCommandNode(std::optional<std::string> command, core::ValueArray args,
                                   std::shared_ptr<RedisBackend> backend)
    : LibraryNode(command_inputs(), result_output(kCommandOut)),
      command_(std::move(command)),
      args_(std::move(args)),
      backend_(std::move(backend)) {}

// Command and args are resolved separately. With GET and ["a"] configured, an input of only
// command "DEL" runs DEL on "a", because the configured args still apply.
Result RedisCommandNode::execute(const core::ExecutionContext&, ValueMap inputs) const {
  std::optional<std::string> command = text_of(inputs.get("command"));
  if (!command) command = command_;
  if (!command) return std::unexpected(NodeError::missing_input("command"));
  // An empty input array counts as an override and runs the command without arguments; an input
  // that is not an array falls back to the configured args.
  if (const Value* a = inputs.get("args"); a && a->is_array())
    return reply(backend_->execute_redis_command(*command, a->array_unchecked()));
  return reply(backend_->execute_redis_command(*command, args_));
}

// RedisPubSubNode

core::NodeMetadata RedisPubSubNode::metadata() {
  return library_metadata("RedisPubSubNode", "Publish and subscribe to Redis channels", "redis", without_descriptions(pubsub_inputs()),
                          without_descriptions(result_output(kPubSubOut)), {"redis", "pubsub", "publish", "subscribe"});
}

// The mode is fixed when the node is created. "subscribe" and "sub" in either case select reading;
// an absent mode or another word means publishing.
std::expected<std::unique_ptr<core::Node>, NodeError> RedisPubSubNode::create(ValueMap config,
                                                                              std::shared_ptr<RedisBackend> backend) {
  const std::string mode = core::ascii_to_lower(text_of(config.get("mode")).value_or(""));
  const bool subscribe = mode == "subscribe" || mode == "sub";
  return std::make_unique<RedisPubSubNode>(subscribe, text_of(config.get("channel")), std::move(backend));
}

RedisPubSubNode::RedisPubSubNode(bool subscribe, std::optional<std::string> channel,
                                 std::shared_ptr<RedisBackend> backend)
    : LibraryNode(pubsub_inputs(), result_output(kPubSubOut)),
      subscribe_(subscribe),
      channel_(std::move(channel)),
      backend_(std::move(backend)) {}

// Publishes one message or drains the channel, depending on the mode. The input channel wins over
// the configured one, and having neither is an error in both modes.
Result RedisPubSubNode::execute(const core::ExecutionContext&, ValueMap inputs) const {
  std::optional<std::string> channel = text_of(inputs.get("channel"));
  if (!channel) channel = channel_;
  if (!channel) return std::unexpected(NodeError::missing_input("channel"));
  // Subscribing ignores a message input and returns at once with what is queued, possibly an empty
  // array; it does not wait for new messages.
  if (subscribe_) {
    const Value args[] = {Value(*channel)};
    return reply(backend_->execute_redis_command("SUBSCRIBE", args));
  }
  // Taken out of the map, not just looked up, so that it can be moved into the argument list. Its
  // type is not checked, since the port accepts any kind.
  auto message = inputs.remove("message");
  if (!message) return std::unexpected(NodeError::missing_input("message"));
  Value args[] = {Value(*channel), std::move(*message)};
  return reply(backend_->execute_redis_command("PUBLISH", args));
}

// RedisStreamNode

core::NodeMetadata RedisStreamNode::metadata() {
  return library_metadata("RedisStreamNode", "Read and write Redis Streams with consumer group support", "redis",
                          without_descriptions(stream_inputs()), without_descriptions(result_output(kStreamOut)),
                          {"redis", "stream", "xadd", "xread"});
}

// Each operation has a short name and one modelled on the Redis command, matched without regard to
// ASCII case. An absent or unknown name selects Read, so a misspelt operation reads instead of
// failing.
std::expected<std::unique_ptr<core::Node>, NodeError> RedisStreamNode::create(ValueMap config,
                                                                              std::shared_ptr<RedisBackend> backend) {
  const std::string op = core::ascii_to_lower(text_of(config.get("operation")).value_or(""));
  Operation operation = Operation::Read;
  if (op == "add" || op == "xadd") operation = Operation::Add;
  else if (op == "create_group" || op == "xgroup_create") operation = Operation::CreateGroup;
  else if (op == "read_group" || op == "xreadgroup") operation = Operation::ReadGroup;
  return std::make_unique<RedisStreamNode>(operation, text_of(config.get("stream")), std::move(backend));
}

RedisStreamNode::RedisStreamNode(Operation operation, std::optional<std::string> stream,
                                 std::shared_ptr<RedisBackend> backend)
    : LibraryNode(stream_inputs(), result_output(kStreamOut)),
      operation_(operation),
      stream_(std::move(stream)),
      backend_(std::move(backend)) {}

// Maps the operation chosen at creation to one command. The stream is resolved first for all
// operations, while the other inputs are checked only in the cases that use them.
Result RedisStreamNode::execute(const core::ExecutionContext&, ValueMap inputs) const {
  std::optional<std::string> stream = text_of(inputs.get("stream"));
  if (!stream) stream = stream_;
  if (!stream) return std::unexpected(NodeError::missing_input("stream"));
  const Value* count_in = inputs.get("count");
  // Computed for every operation but used only by Read and ReadGroup. An absent or non-integer
  // count becomes 10.
  const Value count(count_in && count_in->is_integer() ? count_in->integer_unchecked() : std::int64_t{10});
  switch (operation_) {
    case Operation::Add: {
      const Value* entries = inputs.get("entries");
      if (!entries) return std::unexpected(NodeError::missing_input("entries"));
      const ValueMap* fields = entries->as_object();
      if (!fields) return std::unexpected(NodeError::invalid_input("entries", "Object (field-value pairs)", entries->debug()));
      // Without this check XADD would get just the stream and "*" and fail with a message about
      // its argument count, which says nothing about the entries input.
      if (fields->empty())
        return std::unexpected(NodeError::execution_failed("entries must contain at least one field-value pair"));
      core::ValueArray args;
      // One place each for the stream and the "*" id, plus two per field: three fields make 8
      // arguments. The total is therefore always even, as XADD demands.
      args.reserve(2 + 2 * fields->size());
      args.emplace_back(*stream);
      args.emplace_back("*");
      for (const auto& [name, value] : *fields) {
        args.emplace_back(name);
        args.push_back(value);
      }
      return reply(backend_->execute_redis_command("XADD", args));
    }
    case Operation::Read: {
      // The start id is a fixed "0" and the node keeps no position, so each call returns the first
      // entries of the stream again, up to count. Use a group to move forward.
      const Value args[] = {Value("COUNT"), count, Value("STREAMS"), Value(*stream), Value("0")};
      return reply(backend_->execute_redis_command("XREAD", args));
    }
    case Operation::CreateGroup: {
      auto group = text_of(inputs.get("group"));
      if (!group) return std::unexpected(NodeError::missing_input("group"));
      // Position "0" lets the new group receive entries that were already in the stream. The
      // in-memory back-end refuses this for a stream that does not exist, so an Add has to come
      // first.
      const Value args[] = {Value("CREATE"), Value(*stream), Value(*group), Value("0")};
      return reply(backend_->execute_redis_command("XGROUP", args));
    }
    case Operation::ReadGroup: {
      auto group = text_of(inputs.get("group"));
      if (!group) return std::unexpected(NodeError::missing_input("group"));
      auto consumer = text_of(inputs.get("consumer"));
      if (!consumer) return std::unexpected(NodeError::missing_input("consumer"));
      // The ">" id asks for entries the group has not yet received, so repeated calls move through
      // the stream. The group must have been created before, or the back-end answers with an
      // error.
      const Value args[] = {Value("GROUP"), Value(*group), Value(*consumer), Value("COUNT"),
                            count,          Value("STREAMS"), Value(*stream), Value(">")};
      return reply(backend_->execute_redis_command("XREADGROUP", args));
    }
  }
  // Reached only if operation_ holds a value outside the cases above, each of which returns. A new
  // enumerator without a case would end here.
  return std::unexpected(NodeError::internal("unknown stream operation"));
}

// One back-end serves all three types, so an XADD sent through RedisCommandNode is visible to a
// RedisStreamNode of the same registry. A second call makes a separate, empty store.
void register_redis_nodes(core::NodeRegistry& registry) {
  auto backend = std::shared_ptr<RedisBackend>(std::make_shared<InMemoryRedisBackend>());
  register_backend_node<RedisCommandNode>(registry, backend);
  register_backend_node<RedisPubSubNode>(registry, backend);
  register_backend_node<RedisStreamNode>(registry, backend);
}

}  // namespace rudivir::nodes::data
