/*
 * Tracks distributed transactions in a process-wide registry: it begins them, enlists resources,
 * reports their status, counts the active ones, and marks them committed or rolled back.
 * DistributedTransactionManagerNode::execute handles each operation, changing records through
 * with_transaction. What the caller gets is first copied into a Seen and turned into output after
 * the registry call has returned, because the output also needs a count over the whole registry.
 * Resources are kept as text keys whose credentials are masked before they are stored. Commit and
 * rollback change the record's status and do not contact the resources.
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
#include "redact/url_mask.h"

namespace rudivir::nodes::transaction {

using core::NodeError;
using core::ParamType;
using core::Value;
using core::ValueMap;
using Result = std::expected<ValueMap, NodeError>;

namespace {

// The stored status is "active", "committed" or "rolled_back". "timed_out" appears only in answers
// to the status operation and is not written here. The enlisted list holds keys from resource_key,
// not the resource objects themselves.
struct DistributedTransaction {
  std::string transaction_id;
  std::string transaction_type;
  std::string status = "active";
  std::vector<std::string> enlisted;
  std::uint64_t deadline = 0;
};

using DistributedTransactionRegistry = core::ShardedMap<std::string, DistributedTransaction>;

// The record type selects the registry, so an id created by the transaction context node is not
// found here.
DistributedTransactionRegistry& registry() { return process_registry<DistributedTransaction>(); }

std::vector<core::ParamDef> manager_inputs() {
  std::vector<core::ParamDef> p;
  p.push_back(make_param("operation", ParamType::Kind::String, "Operation: begin, enlist, status, list, rollback, commit", true));
  p.push_back(make_param("transaction_type", ParamType::Kind::String, "Transaction type: saga or 2pc"));
  p.push_back(make_param("transaction_id", ParamType::Kind::String, "Transaction identifier"));
  p.push_back(make_param("resource", ParamType::Kind::Object, "Resource to enlist (type, connection_string)"));
  p.push_back(make_param("timeout_seconds", ParamType::Kind::Integer, "Transaction timeout (default 300)"));
  return p;
}

std::vector<core::ParamDef> manager_outputs() {
  std::vector<core::ParamDef> p;
  p.push_back(make_param("transaction_id", ParamType::Kind::String, "Transaction identifier"));
  p.push_back(make_param("status", ParamType::Kind::String, "Transaction status"));
  p.push_back(make_param("enlisted_resources", ParamType::array_of(ParamType::Kind::String), "Resources enlisted in the transaction"));
  p.push_back(make_param("active_transactions", ParamType::Kind::Integer, "Count of active transactions"));
  p.push_back(make_param("transaction_type", ParamType::Kind::String, "Type of transaction (saga/2pc)"));
  return p;
}

// Walks the shards one after another; records still "active" past their deadline count.
std::int64_t active_count() {
  std::int64_t count = 0;
  registry().for_each_shared([&](const std::string&, const DistributedTransaction& tx) {
    if (tx.status == "active" && count < INT64_MAX) ++count;
  });
  return count;
}

// The record as the caller sees it; the active count is taken after the record's lock is
// released.
struct Seen {
  std::string transaction_id;
  std::string status;
  std::string transaction_type;
  std::vector<std::string> enlisted;
};

// Takes the status separately from the record, so a caller can report a different one without
// changing what is stored.
Seen seen(const DistributedTransaction& tx, std::string status) {
  return Seen{tx.transaction_id, std::move(status), tx.transaction_type, tx.enlisted};
}

// Must not be called from inside a with_transaction callback. active_count visits every shard,
// including the one the callback is holding, and the thread could end up waiting for itself.
ValueMap output_of(Seen s) {
  core::ValueArray resources;
  resources.reserve(s.enlisted.size());
  for (std::string& r : s.enlisted) resources.emplace_back(r);
  ValueMap out;
  out.insert("transaction_id", Value(s.transaction_id));
  out.insert("status", Value(s.status));
  out.insert("transaction_type", Value(s.transaction_type));
  out.insert("enlisted_resources", Value(std::move(resources)));
  out.insert("active_transactions", Value(active_count()));
  return out;
}

constexpr std::string_view kRecord = "transaction";

// The change callback returns a Seen rather than finished output, which keeps the count out of the
// callback.
template <class Change>
std::expected<Seen, NodeError> with_transaction(const std::string& id, Change change) {
  return change_entry(registry(), kRecord, id, change);
}

Result finish(std::expected<Seen, NodeError> seen_record) {
  if (!seen_record) return std::unexpected(std::move(seen_record.error()));
  return output_of(std::move(*seen_record));
}

// The size test comes first because std::equal reads as many characters from b as a has. Setting
// bit 0x20 turns an ASCII capital into its small letter, for example 'P' (80) into 'p' (112);
// other characters are compared as they are.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x | 0x20 : x) == (y >= 'A' && y <= 'Z' ? y | 0x20 : y);
         });
}

// URL user-info and query are masked; key=value pairs whose key names a secret keep the
// key and show "***" for the value.
std::string mask_connection_string(std::string_view text) {
  // The URL pass runs first, and the loop below then works on its result, so both kinds of masking
  // apply to one text.
  std::string masked = redact::mask_url_credentials(text);
  static constexpr std::string_view kSecretKeys[] = {"password", "pwd", "passwd", "secret", "token", "apikey", "api_key"};
  std::string out;
  out.reserve(masked.size());
  std::size_t i = 0;
  // At the top of each round, out holds the finished form of everything before i. Take
  // "host=db;password=abc", assuming the URL pass leaves it alone: the first '=' is at 4 and its
  // value ends at 7, so "host=db" is copied. The next '=' is at 16, its key starts at 8, and out
  // becomes "host=db;password=***".
  while (i < masked.size()) {
    const std::size_t eq = masked.find('=', i);
    if (eq == std::string::npos) {
      out.append(masked, i, std::string::npos);
      break;
    }
    std::size_t key_start = eq;
    // Walks back from '=' to the start of the key. Stopping at i keeps the search from running
    // into the value of the pair before.
    while (key_start > i && masked[key_start - 1] != ';' && masked[key_start - 1] != ' ' && masked[key_start - 1] != '&' &&
           masked[key_start - 1] != '?') {
      --key_start;
    }
    const std::string_view key = std::string_view(masked).substr(key_start, eq - key_start);
    std::size_t value_end = eq + 1;
    // A further '=' does not end the value, so "token=a=b" is hidden as a whole instead of leaving
    // "=b" visible.
    while (value_end < masked.size() && masked[value_end] != ';' && masked[value_end] != ' ' && masked[value_end] != '&') {
      ++value_end;
    }
    // Copies the separator, the key and the '=' unchanged; only the value is decided below.
    out.append(masked, i, eq + 1 - i);
    const bool secret = std::any_of(std::begin(kSecretKeys), std::end(kSecretKeys),
                                    [&](std::string_view k) { return ascii_iequals(key, k); });
    // An empty value stays empty, so "pwd=;" does not look as if a password had been given.
    if (secret && value_end > eq + 1) {
      out += "***";
    } else {
      out.append(masked, eq + 1, value_end - eq - 1);
    }
    // value_end is at least eq + 1, so i grows in every round and the loop ends.
    i = value_end;
  }
  return out;
}

}  // namespace

// Builds the text under which a resource is enlisted, compared and shown.
// {"type":"db","connection_string":"host=a;pwd=x"} gives "db:host=a;pwd=***", a type alone gives
// "db:default", and a value without a text type gives "unknown:default".
std::string resource_key(const Value& resource) {
  const ValueMap* object = resource.as_object();
  const Value* type = object != nullptr ? object->get("type") : nullptr;
  if (type == nullptr || !type->is_string()) return "unknown:default";
  // object cannot be null here, since a type was found in it.
  const Value* connection = object->get("connection_string");
  return fmt::format("{}:{}", type->string_unchecked().view(),
                     connection != nullptr && connection->is_string()
                         ? mask_connection_string(connection->string_unchecked().view())
                         : std::string("default"));
}

core::NodeMetadata DistributedTransactionManagerNode::metadata() {
  return library_metadata(kTypeName, "Unified distributed transaction management with saga and 2PC support",
                          "transaction", data::without_descriptions(manager_inputs()),
                          data::without_descriptions(manager_outputs()),
                          {"transaction", "distributed", "manager", "saga", "2pc"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> DistributedTransactionManagerNode::create(ValueMap config) {
  return std::make_unique<DistributedTransactionManagerNode>(
      configured_timeout(config, kDefaultTimeoutSeconds, kTypeName));
}

// The base class keeps the timeout, and execute reads it back through timeout_seconds() when a
// transaction begins.
DistributedTransactionManagerNode::DistributedTransactionManagerNode(std::int64_t timeout_seconds)
    : TimedTransactionNode(manager_inputs(), manager_outputs(), timeout_seconds) {}

Result DistributedTransactionManagerNode::execute(const core::ExecutionContext&, ValueMap inputs) const {
  const auto operation = operation_input(inputs, {"begin", "enlist", "status", "list", "rollback", "commit"},
                                         "one of: begin, enlist, status, list, rollback, commit");
  if (!operation) return std::unexpected(std::move(operation.error()));
  const std::string& op = *operation;
  // Handled before the id is read, because list concerns no single transaction. It still fills the
  // same five output fields as the other operations.
  if (op == "list") {
    ValueMap out;
    out.insert("active_transactions", Value(active_count()));
    out.insert("status", Value("ok"));
    out.insert("transaction_id", Value());
    out.insert("enlisted_resources", Value::empty_array());
    out.insert("transaction_type", Value());
    return out;
  }
  if (op == "begin") {
    const auto type = string_input(inputs, "transaction_type");
    if (!type) return std::unexpected(NodeError::missing_input("transaction_type"));
    // The type and timeout are checked before an identifier is made, so a bad request leaves
    // nothing in the registry.
    if (*type != "saga" && *type != "2pc") {
      return std::unexpected(NodeError::invalid_input("transaction_type", "saga or 2pc", *type));
    }
    auto timeout = timeout_input(inputs, timeout_seconds());
    if (!timeout) return std::unexpected(std::move(timeout.error()));
    auto id = new_identifier();
    if (!id) return std::unexpected(std::move(id.error()));
    // The values follow the field order of DistributedTransaction: id, type, status, enlisted,
    // deadline. Reordering the fields means changing this line too.
    DistributedTransaction tx{*id, *type, "active", {}, deadline_after(unix_now(), *timeout)};
    // Copied before tx is moved into the registry. The output is built after the insert, so the
    // active count can include the new transaction.
    Seen s = seen(tx, "active");
    registry().insert_or_assign(*id, std::move(tx));
    return output_of(std::move(s));
  }
  const auto id = string_input(inputs, "transaction_id");
  if (!id) return std::unexpected(NodeError::missing_input("transaction_id"));
  if (op == "enlist") {
    const auto resource = json_input(inputs, "resource");
    if (!resource) return std::unexpected(NodeError::missing_input("resource"));
    // The key is made before the record is taken, so no other caller waits on the shard while the
    // text is being masked.
    const std::string key = resource_key(*resource);
    return finish(with_transaction(*id, [&](DistributedTransaction& tx) -> std::expected<Seen, NodeError> {
      if (tx.status != "active") {
        return std::unexpected(NodeError::execution_failed(
            fmt::format("cannot enlist resource in transaction '{}': status is '{}'", *id, tx.status)));
      }
      // Enlisting the same key twice is an error, unlike a repeated participant in a transaction
      // context, which is quietly accepted.
      if (std::find(tx.enlisted.begin(), tx.enlisted.end(), key) != tx.enlisted.end()) {
        return std::unexpected(NodeError::execution_failed(
            fmt::format("resource '{}' is already enlisted in transaction '{}'", key, *id)));
      }
      tx.enlisted.push_back(key);
      return seen(tx, tx.status);
    }));
  }
  if (op == "status") {
    std::optional<Seen> s;
    // Only reads: an active record at or past its deadline is reported as "timed_out" but stays
    // "active" in the registry. With a deadline of 1300, the answer changes at 1300, not at 1301.
    registry().find_shared(*id, [&](const std::string&, const DistributedTransaction& tx) {
      const bool expired = tx.status == "active" && unix_now() >= tx.deadline;
      s = seen(tx, expired ? std::string("timed_out") : tx.status);
    });
    if (!s) return std::unexpected(entry_not_found(kRecord, *id));
    return output_of(std::move(*s));
  }
  if (op == "commit") {
    return finish(with_transaction(*id, [&](DistributedTransaction& tx) -> std::expected<Seen, NodeError> {
      // Only an active transaction can be committed, so a second commit gets an error that names
      // the current status.
      if (tx.status != "active") {
        return std::unexpected(NodeError::execution_failed(
            fmt::format("cannot commit transaction '{}': status is '{}'", *id, tx.status)));
      }
      tx.status = "committed";
      return seen(tx, tx.status);
    }));
  }
  // Rollback is what remains once the other five operations are handled above. Repeating it
  // succeeds and leaves the status at "rolled_back", so a caller can retry without getting an
  // error.
  return finish(with_transaction(*id, [&](DistributedTransaction& tx) -> std::expected<Seen, NodeError> {
    // A committed transaction is done; calling it rolled back would misreport what happened.
    if (tx.status == "committed") {
      return std::unexpected(NodeError::execution_failed(
          fmt::format("cannot roll back transaction '{}': status is '{}'", *id, tx.status)));
    }
    tx.status = "rolled_back";
    return seen(tx, tx.status);
  }));
}

}  // namespace rudivir::nodes::transaction
