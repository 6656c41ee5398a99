// The enterprise audit logger: filters an event by its configuration, masks sensitive
// metadata, mirrors the event as a log event and hands it to a store. Two stores: the
// in-memory one that keeps and answers, and a write-only one that only logs and refuses
// to answer (a refusal, never an empty answer).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

#include "core/timestamp.h"
#include "core/value.h"
#include "enterprise/audit/audit_event.h"
#include "enterprise/error.h"

namespace rudivir::enterprise {

// Every criterion that is set must hold; offset and limit page queries, counts ignore them.
struct AuditFilter {
  std::optional<std::string> actor_id;
  std::optional<std::string> tenant_id;
  std::optional<EnterpriseAuditEventType> event_type;
  std::optional<AuditOutcome::Kind> outcome;  // a failure criterion matches every reason
  std::optional<core::Timestamp> start_time;  // inclusive
  std::optional<core::Timestamp> end_time;    // inclusive
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;

  bool matches(const AuditEvent& event) const;
};

enum class AuditFilterMode : std::uint8_t { All, SecurityOnly, FailuresOnly };

struct AuditLoggerConfig {
  std::vector<std::string> sensitive_keys{"password", "token", "secret", "authorization", "api_key"};
  bool emit_log_events = true;
  AuditFilterMode filter_mode = AuditFilterMode::All;
};

class AuditStore {
 public:
  virtual ~AuditStore() = default;
  virtual boost::asio::awaitable<std::expected<void, EnterpriseError>> store(AuditEvent event) = 0;
  virtual boost::asio::awaitable<std::expected<std::vector<AuditEvent>, EnterpriseError>> query(
      AuditFilter filter) = 0;
  virtual boost::asio::awaitable<std::expected<std::uint64_t, EnterpriseError>> count(AuditFilter filter) = 0;
};

// Keeps every event in arrival order, without a size limit or repeated-id check, until clear().
class InMemoryAuditStore final : public AuditStore {
 public:
  InMemoryAuditStore();
  ~InMemoryAuditStore() override;
  boost::asio::awaitable<std::expected<void, EnterpriseError>> store(AuditEvent event) override;
  boost::asio::awaitable<std::expected<std::vector<AuditEvent>, EnterpriseError>> query(AuditFilter filter) override;
  boost::asio::awaitable<std::expected<std::uint64_t, EnterpriseError>> count(AuditFilter filter) override;
  boost::asio::awaitable<void> clear();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Writes each event to the structured log; queries and counts fail.
class TracingAuditStore final : public AuditStore {
 public:
  boost::asio::awaitable<std::expected<void, EnterpriseError>> store(AuditEvent event) override;
  boost::asio::awaitable<std::expected<std::vector<AuditEvent>, EnterpriseError>> query(AuditFilter filter) override;
  boost::asio::awaitable<std::expected<std::uint64_t, EnterpriseError>> count(AuditFilter filter) override;
};

// The store named "memory" or "tracing"; anything else is refused with
// "store must be 'memory' or 'tracing', got {name}".
std::expected<std::shared_ptr<AuditStore>, std::string> make_audit_store(std::string_view name);

// Replaces, recursively, the value of every member whose Unicode-lower-cased key contains
// one of `sensitive_keys` by "[REDACTED]".
void mask_sensitive(core::Value& value, const std::vector<std::string>& sensitive_keys);

class AuditLogger {
 public:
  AuditLogger(AuditLoggerConfig config, std::shared_ptr<AuditStore> store)
      : config_(std::move(config)), store_(std::move(store)) {}

  const AuditLoggerConfig& config() const noexcept { return config_; }
  const std::shared_ptr<AuditStore>& store() const noexcept { return store_; }

  // A dropped event (filter mode) is a success with nothing stored or logged.
  boost::asio::awaitable<std::expected<void, EnterpriseError>> log(AuditEvent event) const;
  boost::asio::awaitable<std::expected<std::vector<AuditEvent>, EnterpriseError>> query(AuditFilter filter) const {
    return store_->query(std::move(filter));
  }
  boost::asio::awaitable<std::expected<std::uint64_t, EnterpriseError>> count(AuditFilter filter) const {
    return store_->count(std::move(filter));
  }

 private:
  AuditLoggerConfig config_;
  std::shared_ptr<AuditStore> store_;
};

}  // namespace rudivir::enterprise
