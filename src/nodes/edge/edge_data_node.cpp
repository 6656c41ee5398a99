#include <fmt/format.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "core/base64.h"
#include "core/json.h"
#include "crypto/sha.h"
#include "nodes/edge/edge_nodes.h"
#include "nodes/edge/edge_support.h"
#include "nodes/process_registry.h"

namespace rudivir::nodes::edge {

using core::NodeError;
using core::ParamType;
using core::Value;
using core::ValueMap;

namespace {

struct EdgeDataEntry {
  std::string key;
  Value data;  // already in its JSON document form
  std::string hash;
  std::uint64_t version = 0;
};

using EdgeDataStore = core::ShardedMap<std::string, EdgeDataEntry>;

EdgeDataStore& store() { return process_registry<EdgeDataEntry>(); }

// The JSON document form: bytes become their base64 text and non-finite floats null,
// so what is read back is what was hashed.
Value document_form(const Value& value) {
  switch (value.kind()) {
    case core::ValueKind::Float:
      return std::isfinite(value.float_unchecked()) ? value : Value();
    case core::ValueKind::Bytes:
      return Value(core::base64_encode(value.bytes_unchecked().span()));
    case core::ValueKind::Array: {
      core::ValueArray out;
      out.reserve(value.array_unchecked().size());
      for (const Value& item : value.array_unchecked()) out.push_back(document_form(item));
      return Value(std::move(out));
    }
    case core::ValueKind::Object: {
      ValueMap out;
      for (const auto& [key, item] : value.object_unchecked()) out.insert(key, document_form(item));
      return Value(std::move(out));
    }
    default:
      return value;
  }
}

// SHA-256 of the compact JSON text; object members come out in byte order of their keys.
std::string hash_of(const Value& document) { return crypto::sha256_hex(core::to_json(document)); }

// Writes data and hash under `key`; the version follows the entry it replaces.
std::uint64_t put(std::string_view key, Value data, std::string hash) {
  return store().with_shard_exclusive(key, [&](auto& map) {
    auto it = map.find(key);
    if (it == map.end()) {
      it = map.emplace(std::string(key), EdgeDataEntry{std::string(key), Value(), std::string(), 0}).first;
    }
    EdgeDataEntry& entry = it->second;
    // Saturates rather than wrapping back to 0.
    if (entry.version != UINT64_MAX) ++entry.version;
    entry.data = std::move(data);
    entry.hash = std::move(hash);
    return entry.version;
  });
}

Value version_value(std::uint64_t version) { return Value(version); }

}  // namespace

core::NodeMetadata EdgeDataNode::metadata() {
  return edge_metadata(kTypeName, "Data synchronization, replication, and validation",
                       {summary_param("operation", ParamType::Kind::String, true),
                        summary_param("key", ParamType::Kind::String), summary_param("data", ParamType::Kind::Any)},
                       {summary_param("data", ParamType::Kind::Any), summary_param("success", ParamType::Kind::Boolean)},
                       {"data", "sync", "edge"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> EdgeDataNode::create(ValueMap /*config*/) {
  return std::make_unique<EdgeDataNode>();
}

EdgeDataNode::EdgeDataNode()
    : LibraryNode(
          {make_param("operation", ParamType::Kind::String, "Operation: store, retrieve, delete, sync, validate, diff, list", true),
           make_param("key", ParamType::Kind::String, "Data key"),
           make_param("data", ParamType::Kind::Any, "Data to store"),
           make_param("source_key", ParamType::Kind::String, "Source key for sync/diff"),
           make_param("target_key", ParamType::Kind::String, "Target key for sync/diff")},
          {make_param("data", ParamType::Kind::Any, "Retrieved data"),
           make_param("hash", ParamType::Kind::String, "Data hash"),
           make_param("version", ParamType::Kind::Integer, "Data version"),
           make_param("success", ParamType::Kind::Boolean, "Operation success"),
           make_param("message", ParamType::Kind::String, "Result message"),
           make_param("valid", ParamType::Kind::Boolean, "Validation result"),
           make_param("keys", ParamType::array_of(ParamType::Kind::String), "List of keys"),
           make_param("diff", ParamType::Kind::Object, "Diff result")}) {}

std::expected<ValueMap, NodeError> EdgeDataNode::execute(const core::ExecutionContext& /*ctx*/, ValueMap inputs) const {
  auto operation = require_string_input(inputs, "operation");
  if (!operation) return std::unexpected(std::move(operation.error()));
  const std::string_view op = *operation;
  ValueMap out;

  if (op == "store" || op == "retrieve" || op == "delete" || op == "validate") {
    auto key_input = require_string_input(inputs, "key");
    if (!key_input) return std::unexpected(std::move(key_input.error()));
    const std::string_view key = *key_input;
    if (op == "store") {
      const Value* given = inputs.get("data");
      Value data = given != nullptr ? document_form(*given) : Value();
      std::string hash = hash_of(data);
      out.insert("key", Value(key));
      out.insert("hash", Value(hash));
      out.insert("version", version_value(put(key, std::move(data), std::move(hash))));
      out.insert("success", Value(true));
      out.insert("message", Value("Data stored successfully"));
      return out;
    }
    if (op == "delete") {
      const bool removed = store().erase(key);
      out.insert("success", Value(removed));
      out.insert("message", Value(removed ? fmt::format("Deleted key '{}'", key) : fmt::format("Key '{}' not found", key)));
      return out;
    }
    const bool found = store().find_shared(key, [&](const std::string&, const EdgeDataEntry& entry) {
      if (op == "retrieve") {
        out.insert("data", entry.data);
        out.insert("hash", Value(entry.hash));
        out.insert("version", version_value(entry.version));
        out.insert("message", Value(fmt::format("Retrieved data for key '{}'", key)));
      } else {
        std::string computed = hash_of(entry.data);
        const bool valid = computed == entry.hash;
        out.insert("valid", Value(valid));
        out.insert("stored_hash", Value(entry.hash));
        out.insert("computed_hash", Value(std::move(computed)));
        out.insert("message", Value(valid ? "Data integrity verified" : "Data integrity check FAILED"));
      }
    });
    if (!found) return std::unexpected(entry_not_found("key", key));
    out.insert("success", Value(true));
    return out;
  }

  if (op == "sync" || op == "diff") {
    auto source = require_string_input(inputs, "source_key");
    if (!source) return std::unexpected(std::move(source.error()));
    auto target = require_string_input(inputs, "target_key");
    if (!target) return std::unexpected(std::move(target.error()));
    Value data;
    std::string source_hash;
    std::uint64_t source_version = 0;
    const bool has_source = store().find_shared(*source, [&](const std::string&, const EdgeDataEntry& entry) {
      if (op == "sync") data = entry.data;
      source_hash = entry.hash;
      source_version = entry.version;
    });
    if (!has_source) return std::unexpected(entry_not_found("source key", *source));
    out.insert("success", Value(true));
    if (op == "sync") {
      put(*target, std::move(data), std::move(source_hash));
      out.insert("source_key", Value(*source));
      out.insert("target_key", Value(*target));
      out.insert("message", Value("Data synchronized successfully"));
      return out;
    }
    std::string target_hash;
    std::uint64_t target_version = 0;
    const bool has_target = store().find_shared(*target, [&](const std::string&, const EdgeDataEntry& entry) {
      target_hash = entry.hash;
      target_version = entry.version;
    });
    if (!has_target) return std::unexpected(entry_not_found("target key", *target));
    const bool identical = source_hash == target_hash;
    ValueMap diff;
    diff.insert("source_key", Value(*source));
    diff.insert("target_key", Value(*target));
    diff.insert("source_hash", Value(std::move(source_hash)));
    diff.insert("target_hash", Value(std::move(target_hash)));
    diff.insert("source_version", version_value(source_version));
    diff.insert("target_version", version_value(target_version));
    diff.insert("identical", Value(identical));
    out.insert("diff", Value(std::move(diff)));
    out.insert("identical", Value(identical));
    out.insert("message", Value(identical ? "Data entries are identical" : "Data entries differ"));
    return out;
  }

  if (op == "list") {
    std::vector<std::string> keys;
    store().for_each_shared([&](const std::string& key, const EdgeDataEntry&) { keys.push_back(key); });
    out.insert("keys", string_array(keys));
    out.insert("success", Value(true));
    out.insert("message", Value("Listed all keys"));
    return out;
  }
  return std::unexpected(unknown_operation(op, "store, retrieve, delete, sync, validate, diff, list"));
}

}  // namespace rudivir::nodes::edge
