/*
 * Keeps transaction contexts in a process-wide registry and lets callers create, read, update and
 * end them by id. TransactionContextNode::execute checks the operation and hands over to one
 * function for each. A context starts as active and can leave that state once, by being committed,
 * rolled back or timed out. No timer runs here: the deadline is compared with the clock when a get
 * or an update touches the record. A successful call answers with a copy of the context made by
 * output_of.
 */
#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/sharded_map.h"
#include "nodes/data/params.h"
#include "nodes/transaction/transaction_nodes.h"
#include "nodes/process_registry.h"
#include "nodes/transaction/transaction_support.h"

namespace rudivir::nodes::transaction {

using core::NodeError;
using core::ParamType;
using core::Value;
using core::ValueMap;
using Result = std::expected<ValueMap, NodeError>;

namespace {

// Active is the only state that permits changes. The other three are final, as no code here moves
// a context out of them.
enum class TransactionContextStatus : std::uint8_t { Active, Committed, RolledBack, TimedOut };

std::string_view status_name(TransactionContextStatus status) {
  switch (status) {
    case TransactionContextStatus::Active: return "active";
    case TransactionContextStatus::Committed: return "committed";
    case TransactionContextStatus::RolledBack: return "rolled_back";
    case TransactionContextStatus::TimedOut: return "timed_out";
  }
  // Reached only for a value outside the enumerators. With no default case in the switch,
  // compilers can warn when a new status is added without a name.
  return "active";
}

// Participants keep the order in which they were first added and hold no duplicates. The deadline
// is on the same clock as created_at and unix_now, so the values can be compared directly.
struct TransactionContext {
  std::string transaction_id;
  TransactionContextStatus status = TransactionContextStatus::Active;
  std::vector<std::string> participants;
  Value metadata;
  std::uint64_t created_at = 0;
  std::uint64_t deadline = 0;

  // The deadline itself already counts as expired: with a deadline of 1300, the context is live at
  // 1299 and expired at 1300.
  bool expired(std::uint64_t now) const noexcept { return now >= deadline; }
};

using TransactionContextRegistry = core::ShardedMap<std::string, TransactionContext>;

// TransactionContext is local to this file, so this registry is separate from those that hold
// other record types.
TransactionContextRegistry& registry() { return process_registry<TransactionContext>(); }

std::vector<core::ParamDef> context_inputs() {
  std::vector<core::ParamDef> p;
  p.push_back(make_param("operation", ParamType::Kind::String, "Operation: create, get, update, or end", true));
  p.push_back(make_param("transaction_id", ParamType::Kind::String, "Transaction ID (required for get/update/end)"));
  p.push_back(make_param("metadata", ParamType::Kind::Object, "Metadata for create/update"));
  p.push_back(make_param("timeout_seconds", ParamType::Kind::Integer, "Timeout in seconds (default 300)"));
  p.push_back(make_param("participant", ParamType::Kind::String, "Participant name for update operation"));
  p.push_back(make_param("end_status", ParamType::Kind::String, "End status: committed or rolled_back"));
  return p;
}

std::vector<core::ParamDef> context_outputs() {
  std::vector<core::ParamDef> p;
  p.push_back(make_param("transaction_id", ParamType::Kind::String, "Transaction identifier"));
  p.push_back(make_param("status", ParamType::Kind::String, "Current transaction status"));
  p.push_back(make_param("created_at", ParamType::Kind::Integer, "Unix timestamp of creation"));
  p.push_back(make_param("metadata", ParamType::Kind::Object, "Transaction metadata"));
  p.push_back(make_param("participants", ParamType::array_of(ParamType::Kind::String), "List of participant names"));
  return p;
}

// Copies what it needs out of the record, so the output stays valid when the entry is changed
// later.
ValueMap output_of(const TransactionContext& tx) {
  core::ValueArray participants;
  participants.reserve(tx.participants.size());
  for (const std::string& p : tx.participants) participants.emplace_back(p);
  ValueMap out;
  out.insert("transaction_id", Value(tx.transaction_id));
  out.insert("status", Value(status_name(tx.status)));
  // The limit is applied while the number is still unsigned; casting first could turn a very large
  // time negative.
  out.insert("created_at", Value(static_cast<std::int64_t>(std::min<std::uint64_t>(tx.created_at, INT64_MAX))));
  out.insert("metadata", tx.metadata);
  out.insert("participants", Value(std::move(participants)));
  return out;
}

constexpr std::string_view kRecord = "transaction";

// Stores nothing if no identifier can be made. The deadline is worked out from the stored
// created_at rather than a second clock reading, so the two always fit together.
Result create_context(std::optional<Value> metadata, std::int64_t timeout) {
  auto id = new_identifier();
  if (!id) return std::unexpected(std::move(id.error()));
  TransactionContext tx;
  tx.transaction_id = *id;
  tx.metadata = metadata ? std::move(*metadata) : Value::empty_object();
  tx.created_at = unix_now();
  tx.deadline = deadline_after(tx.created_at, timeout);
  // The output must be taken before the next line moves tx into the registry.
  ValueMap out = output_of(tx);
  registry().insert_or_assign(*id, std::move(tx));
  return out;
}

// Works in two passes. The first takes the shard exclusively, since it may have to write the
// timeout; the second reads under shared access. Another thread may change the context in between,
// in which case the newer state is returned. An unknown id passes through the first step untouched
// and is reported after the second.
Result get_context(const std::string& id) {
  registry().with_shard_exclusive(id, [&](auto& map) {
    auto it = map.find(id);
    // The end() test must stay first, as the other conditions read the entry. An ended context
    // keeps its final status even after its deadline.
    if (it != map.end() && it->second.status == TransactionContextStatus::Active && it->second.expired(unix_now())) {
      it->second.status = TransactionContextStatus::TimedOut;
    }
  });
  std::optional<ValueMap> out;
  registry().find_shared(id, [&](const std::string&, const TransactionContext& tx) { out = output_of(tx); });
  if (!out) return std::unexpected(entry_not_found(kRecord, id));
  return std::move(*out);
}

// Adds a participant, merges metadata, or does both in one call. The status and deadline checks
// come first, so a refused update leaves participants and metadata as they were.
Result update_context(const std::string& id, const std::optional<std::string>& participant,
                      std::optional<Value> metadata) {
  return change_entry(registry(), kRecord, id, [&](TransactionContext& tx) -> Result {
    if (tx.status != TransactionContextStatus::Active) {
      return std::unexpected(NodeError::execution_failed(
          fmt::format("cannot update transaction '{}': status is '{}'", id, status_name(tx.status))));
    }
    // A late update moves the context to timed out before refusing, the same change that
    // get_context makes.
    if (tx.expired(unix_now())) {
      tx.status = TransactionContextStatus::TimedOut;
      return std::unexpected(NodeError::execution_failed(fmt::format("transaction '{}' has timed out", id)));
    }
    // Adding a known name is accepted but has no effect: ["a","b"] with "b" stays ["a","b"].
    if (participant && std::find(tx.participants.begin(), tx.participants.end(), *participant) == tx.participants.end()) {
      tx.participants.push_back(*participant);
    }
    if (metadata) {
      ValueMap* stored = tx.metadata.as_object();
      const ValueMap* given = metadata->as_object();
      // Two objects are merged at the top level only: keys missing from the update stay, and a
      // nested object is passed on as one value. If either side is not an object, the new metadata
      // replaces the old as a whole.
      if (stored != nullptr && given != nullptr) {
        for (const auto& [key, value] : *given) stored->insert(key, value);
      } else {
        tx.metadata = std::move(*metadata);
      }
    }
    return output_of(tx);
  });
}

// The current status is checked before end_status, so a context that has already ended reports
// that first. A wrong end_status leaves the context active, and the caller can try again.
Result end_context(const std::string& id, const std::string& end_status) {
  return change_entry(registry(), kRecord, id, [&](TransactionContext& tx) -> Result {
    if (tx.status != TransactionContextStatus::Active) {
      return std::unexpected(NodeError::execution_failed(
          fmt::format("cannot end transaction '{}': status is '{}'", id, status_name(tx.status))));
    }
    if (end_status == "committed") {
      tx.status = TransactionContextStatus::Committed;
    } else if (end_status == "rolled_back") {
      tx.status = TransactionContextStatus::RolledBack;
    } else {
      return std::unexpected(NodeError::invalid_input("end_status", "committed or rolled_back", end_status));
    }
    return output_of(tx);
  });
}

}  // namespace

core::NodeMetadata TransactionContextNode::metadata() {
  return library_metadata(kTypeName, "Creates and manages transaction contexts with isolation and timeouts",
                          "transaction", data::without_descriptions(context_inputs()),
                          data::without_descriptions(context_outputs()), {"transaction", "context", "distributed"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> TransactionContextNode::create(ValueMap config) {
  return std::make_unique<TransactionContextNode>(configured_timeout(config, kDefaultTimeoutSeconds, kTypeName));
}

TransactionContextNode::TransactionContextNode(std::int64_t timeout_seconds)
    : TimedTransactionNode(context_inputs(), context_outputs(), timeout_seconds) {}

// Only create works without a transaction_id, and only create reads the timeout input, because the
// deadline is fixed at creation.
Result TransactionContextNode::execute(const core::ExecutionContext&, ValueMap inputs) const {
  const auto operation = operation_input(inputs, {"create", "get", "update", "end"}, "one of: create, get, update, end");
  if (!operation) return std::unexpected(std::move(operation.error()));
  const std::string& op = *operation;
  if (op == "create") {
    auto timeout = timeout_input(inputs, timeout_seconds());
    if (!timeout) return std::unexpected(std::move(timeout.error()));
    return create_context(json_input(inputs, "metadata"), *timeout);
  }
  const auto id = string_input(inputs, "transaction_id");
  if (!id) return std::unexpected(NodeError::missing_input("transaction_id"));
  if (op == "get") return get_context(*id);
  if (op == "update") return update_context(*id, string_input(inputs, "participant"), json_input(inputs, "metadata"));
  // The end case has no test of its own. It relies on operation_input letting through just the
  // four listed names, so a new operation needs a branch above this line.
  const auto end_status = string_input(inputs, "end_status");
  if (!end_status) return std::unexpected(NodeError::missing_input("end_status"));
  return end_context(*id, *end_status);
}

}  // namespace rudivir::nodes::transaction
