#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/base64url.h"
#include "core/uuid.h"
#include "crypto/hmac.h"
#include "crypto/random.h"
#include "nodes/security/auth_nodes.h"
#include "nodes/security/security_nodes.h"
#include "nodes/security/security_support.h"

namespace rudivir::nodes::security {

using core::NodeError;
using core::ParamType;
using core::Value;

struct SessionManagerStore {
  struct Record {
    std::string user_id;
    std::string token;
    std::optional<core::ValueMap> metadata;
    std::int64_t expires_at = 0;
  };
  std::shared_mutex lock;
  std::unordered_map<std::string, Record> sessions;
};

namespace {

std::vector<core::ParamDef> session_inputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("mode", ParamType::Kind::String, "Operation: 'create', 'validate', 'refresh', 'revoke'", true));
  params.push_back(make_param("user_id", ParamType::Kind::String, "User ID for session creation"));
  params.push_back(make_param("metadata", ParamType::Kind::Object, "Session metadata"));
  params.push_back(make_param("ttl_seconds", ParamType::Kind::Integer, "Session TTL in seconds (default 3600)"));
  params.push_back(make_param("session_id", ParamType::Kind::String, "Session ID for validate/refresh/revoke"));
  params.push_back(make_param("token", ParamType::Kind::String, "Session token for validation"));
  return params;
}

std::vector<core::ParamDef> session_outputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("session_id", ParamType::Kind::String, "Session identifier"));
  params.push_back(make_param("token", ParamType::Kind::String, "Session token"));
  params.push_back(make_param("expires_at", ParamType::Kind::Integer, "Session expiration timestamp"));
  params.push_back(make_param("valid", ParamType::Kind::Boolean, "Whether the session is valid"));
  params.push_back(make_param("user_id", ParamType::Kind::String, "User ID from the session"));
  params.push_back(make_param("metadata", ParamType::Kind::Object, "Session metadata"));
  params.push_back(make_param("revoked", ParamType::Kind::Boolean, "Whether the session was successfully revoked"));
  return params;
}

std::vector<core::ParamDef> metadata_params(std::initializer_list<std::pair<std::string_view, ParamType::Kind>> list,
                                            std::string_view required) {
  std::vector<core::ParamDef> params;
  for (const auto& [name, kind] : list) params.push_back(make_param(name, kind, "", name == required));
  return without_descriptions(std::move(params));
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t ttl_of(const core::ValueMap& inputs) {
  const Value* ttl = inputs.get("ttl_seconds");
  return ttl != nullptr && ttl->as_integer() ? *ttl->as_integer() : 3600;
}

std::expected<std::int64_t, NodeError> expiry(std::int64_t ttl) {
  std::int64_t at = 0;
  if (__builtin_add_overflow(unix_now(), ttl, &at)) {
    return std::unexpected(NodeError::invalid_input(
        "ttl_seconds", "a number of seconds that keeps the expiry time within 64 bits", std::to_string(ttl)));
  }
  return at;
}

}  // namespace

std::expected<std::string, NodeError> generate_session_token() {
  std::array<std::uint8_t, 32> bytes{};
  if (auto drawn = crypto::random_bytes(bytes); !drawn) {
    return std::unexpected(NodeError::execution_failed("random generator failed: " + drawn.error().message));
  }
  return core::base64url_encode(bytes);
}

core::NodeMetadata SessionManagerNode::metadata() {
  using K = ParamType::Kind;
  return library_metadata(kTypeName, "Session lifecycle management (create/validate/refresh/revoke)", "auth",
                          metadata_params({{"mode", K::String}, {"session_id", K::String}, {"user_id", K::String}}, "mode"),
                          metadata_params({{"session_id", K::String}, {"valid", K::Boolean}}, ""),
                          {"auth", "session", "security"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> SessionManagerNode::create(core::ValueMap) {
  return std::make_unique<SessionManagerNode>();
}

SessionManagerNode::SessionManagerNode()
    : LibraryNode(session_inputs(), session_outputs()), store_(std::make_shared<SessionManagerStore>()) {}

std::expected<core::ValueMap, NodeError> SessionManagerNode::execute(const core::ExecutionContext&,
                                                                     core::ValueMap inputs) const {
  auto mode = required_text(inputs, "mode");
  if (!mode) return std::unexpected(std::move(mode.error()));
  core::ValueMap outputs;
  if (*mode == "create") {
    auto user_id = required_text(inputs, "user_id");
    if (!user_id) return std::unexpected(std::move(user_id.error()));
    auto expires_at = expiry(ttl_of(inputs));
    if (!expires_at) return std::unexpected(std::move(expires_at.error()));
    SessionManagerStore::Record record;
    record.user_id = std::string(*user_id);
    if (const Value* metadata = inputs.get("metadata"); metadata != nullptr && metadata->as_object()) {
      record.metadata = *metadata->as_object();
    }
    auto id = core::Uuid::new_v4();
    if (!id) return std::unexpected(NodeError::execution_failed("UUID generation failed: " + id.error()));
    auto token = generate_session_token();
    if (!token) return std::unexpected(std::move(token.error()));
    record.token = *token;
    record.expires_at = *expires_at;
    const std::string session_id = id->hyphenated();
    {
      std::unique_lock guard(store_->lock);
      store_->sessions.insert_or_assign(session_id, std::move(record));
    }
    outputs.insert("session_id", Value(session_id));
    outputs.insert("token", Value(*token));
    outputs.insert("expires_at", Value(*expires_at));
    outputs.insert("user_id", Value(*user_id));
    return outputs;
  }
  if (*mode == "validate") {
    auto session_id = required_text(inputs, "session_id");
    if (!session_id) return std::unexpected(std::move(session_id.error()));
    auto token = required_text(inputs, "token");
    if (!token) return std::unexpected(std::move(token.error()));
    std::shared_lock guard(store_->lock);
    auto found = store_->sessions.find(std::string(*session_id));
    if (found == store_->sessions.end()) {
      guard.unlock();
      outputs.insert("valid", Value(false));
      return outputs;
    }
    const SessionManagerStore::Record& record = found->second;
    const bool valid = crypto::constant_time_equal(crypto::as_bytes(record.token), crypto::as_bytes(*token)) &&
                       unix_now() < record.expires_at;
    outputs.insert("valid", Value(valid));
    if (valid) {
      outputs.insert("user_id", Value(record.user_id));
      outputs.insert("metadata", record.metadata ? Value(*record.metadata) : Value::empty_object());
      outputs.insert("expires_at", Value(record.expires_at));
    }
    return outputs;
  }
  if (*mode == "refresh") {
    auto session_id = required_text(inputs, "session_id");
    if (!session_id) return std::unexpected(std::move(session_id.error()));
    auto expires_at = expiry(ttl_of(inputs));
    if (!expires_at) return std::unexpected(std::move(expires_at.error()));
    bool valid = false;
    {
      std::unique_lock guard(store_->lock);
      auto found = store_->sessions.find(std::string(*session_id));
      if (found != store_->sessions.end() && unix_now() < found->second.expires_at) {
        found->second.expires_at = *expires_at;
        valid = true;
      }
    }
    outputs.insert("valid", Value(valid));
    if (valid) {
      outputs.insert("expires_at", Value(*expires_at));
      outputs.insert("session_id", Value(*session_id));
    }
    return outputs;
  }
  if (*mode == "revoke") {
    auto session_id = required_text(inputs, "session_id");
    if (!session_id) return std::unexpected(std::move(session_id.error()));
    bool removed = false;
    {
      std::unique_lock guard(store_->lock);
      removed = store_->sessions.erase(std::string(*session_id)) > 0;
    }
    outputs.insert("revoked", Value(removed));
    return outputs;
  }
  return std::unexpected(
      NodeError::invalid_input("mode", "'create', 'validate', 'refresh', or 'revoke'", std::string(*mode)));
}

}  // namespace rudivir::nodes::security
