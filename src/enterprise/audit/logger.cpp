/*
 * Takes audit events from the logger through filtering and masking to a store, and answers queries
 * from the store that keeps them. AuditLogger::log drops, masks, mirrors and stores in that order,
 * so neither the log nor the store sees unmasked metadata. The in-memory store guards its vector
 * with one asynchronous read-write lock: store and clear wait for the write side, query and count
 * for the read side. The tracing store holds no events and answers every read with an error.
 */
#include "enterprise/audit/logger.h"

#include <algorithm>

#include "core/async/async_rw_lock.h"
#include "core/log.h"
#include "core/unicode_case.h"

namespace rudivir::enterprise {
namespace {

constexpr std::string_view kLoggerTarget = "rudivir_enterprise::audit::logger";
constexpr std::string_view kStoresTarget = "rudivir_enterprise::audit::stores";

constexpr std::string_view kRefusalMiddle =
    "events are emitted to the structured-log subscriber and are not retained by this store. ";
constexpr std::string_view kRefusalEnd =
    "Use InMemoryAuditStore, or a persistent AuditStore implementation, for any caller that reads events back "
    "(audit search, SOC2 evidence collection).";

// The two arguments fill one sentence each: "queried" and "an empty result" give "... cannot be
// queried: ..." and "This is not an empty result -- the store cannot answer."
EnterpriseError refusal(std::string_view verb, std::string_view not_a) {
  std::string detail = "TracingAuditStore is write-only and cannot be ";
  detail.append(verb).append(": ").append(kRefusalMiddle);
  detail.append("This is not ").append(not_a).append(" -- the store cannot answer. ").append(kRefusalEnd);
  return EnterpriseError(EnterpriseError::Kind::AuditStoreError, std::move(detail));
}

// Reported when waiting for the store's lock yields no guard.
EnterpriseError cancelled() { return EnterpriseError(EnterpriseError::Kind::AuditStoreError, "operation cancelled"); }

}  // namespace

bool AuditFilter::matches(const AuditEvent& e) const {
  if (actor_id && e.actor.actor_id != *actor_id) return false;
  // An event without a tenant never meets a tenant criterion; without the first test the
  // comparison would read an unset optional.
  if (tenant_id && (!e.tenant_id || *e.tenant_id != *tenant_id)) return false;
  if (event_type && e.event_type != *event_type) return false;
  if (outcome && e.outcome.kind() != *outcome) return false;
  if (start_time && e.timestamp < *start_time) return false;
  if (end_time && e.timestamp > *end_time) return false;
  return true;
}

std::expected<std::shared_ptr<AuditStore>, std::string> make_audit_store(std::string_view name) {
  if (name == "memory") return std::make_shared<InMemoryAuditStore>();
  if (name == "tracing") return std::make_shared<TracingAuditStore>();
  return std::unexpected("store must be 'memory' or 'tracing', got " + std::string(name));
}

void mask_sensitive(core::Value& value, const std::vector<std::string>& sensitive_keys) {
  // Arrays have no keys of their own, so only objects inside them can lead to a replacement; plain
  // values are left as they are.
  if (core::ValueArray* list = value.as_array()) {
    for (core::Value& item : *list) mask_sensitive(item, sensitive_keys);
    return;
  }
  core::ValueMap* obj = value.as_object();
  if (obj == nullptr) return;
  for (auto& [key, member] : *obj) {
    std::optional<std::string> lower = core::unicode_to_lower(key.view());
    // k may point into lower, which therefore has to live until the search is done. If
    // lower-casing gives no result, the key is compared as it stands. The entries of
    // sensitive_keys are not lower-cased, so they must be given in lower case: "password" matches
    // the key "UserPassword".
    std::string_view k = lower ? std::string_view(*lower) : key.view();
    bool sensitive = std::any_of(sensitive_keys.begin(), sensitive_keys.end(),
                                 [&](const std::string& s) { return k.find(s) != std::string_view::npos; });
    if (sensitive) {
      // The whole value goes, nested objects and arrays included, so there is nothing left to
      // descend into.
      member = core::Value("[REDACTED]");
    } else {
      mask_sensitive(member, sensitive_keys);
    }
  }
}

struct InMemoryAuditStore::State {
  core::async::AsyncRwLock lock;
  std::vector<AuditEvent> events;
};

InMemoryAuditStore::InMemoryAuditStore() : state_(std::make_unique<State>()) {}
// Defined here because unique_ptr can delete a State only where that type is complete.
InMemoryAuditStore::~InMemoryAuditStore() = default;

boost::asio::awaitable<std::expected<void, EnterpriseError>> InMemoryAuditStore::store(AuditEvent event) {
  auto guard = co_await state_->lock.write();
  if (!guard) co_return std::unexpected(cancelled());
  state_->events.push_back(std::move(event));
  co_return std::expected<void, EnterpriseError>{};
}

boost::asio::awaitable<std::expected<std::vector<AuditEvent>, EnterpriseError>> InMemoryAuditStore::query(
    AuditFilter filter) {
  auto guard = co_await state_->lock.read();
  if (!guard) co_return std::unexpected(cancelled());
  std::vector<AuditEvent> out;
  // The offset counts matching events, not stored ones. With offset 1, limit 2 and the matches A,
  // B, C, D, A is skipped, B and C are returned, and the loop stops before D.
  std::uint64_t skip = filter.offset.value_or(0);
  for (const AuditEvent& e : state_->events) {
    // Tested before anything is added, so a limit of 0 gives an empty list.
    if (filter.limit && out.size() >= *filter.limit) break;
    if (!filter.matches(e)) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    out.push_back(e);
  }
  co_return out;
}

boost::asio::awaitable<std::expected<std::uint64_t, EnterpriseError>> InMemoryAuditStore::count(AuditFilter filter) {
  auto guard = co_await state_->lock.read();
  if (!guard) co_return std::unexpected(cancelled());
  co_return static_cast<std::uint64_t>(std::count_if(state_->events.begin(), state_->events.end(),
                                                     [&](const AuditEvent& e) { return filter.matches(e); }));
}

boost::asio::awaitable<void> InMemoryAuditStore::clear() {
  auto guard = co_await state_->lock.write();
  // If no guard was obtained, the events stay as they are.
  if (guard) state_->events.clear();
}

boost::asio::awaitable<std::expected<void, EnterpriseError>> TracingAuditStore::store(AuditEvent e) {
  std::string event_id = e.event_id.hyphenated();
  std::string outcome = e.outcome.text();
  std::string timestamp = core::format_rfc3339(e.timestamp);
  // A missing resource id or tenant is logged as empty text, so the log does not tell it from an
  // empty one. Role, path, IP address and metadata are not among the fields.
  RUDIVIR_LOG(core::LogLevel::Info, kStoresTarget, "audit event", {"audit", true}, {"event_id", event_id},
              {"event_type", event_type_name(e.event_type)}, {"actor_type", actor_type_name(e.actor.actor_type)},
              {"actor_id", e.actor.actor_id}, {"resource_type", e.resource.resource_type},
              {"resource_id", e.resource.resource_id.value_or("")}, {"action", e.action}, {"outcome", outcome},
              {"tenant_id", e.tenant_id.value_or("")}, {"timestamp", timestamp});
  co_return std::expected<void, EnterpriseError>{};
}

boost::asio::awaitable<std::expected<std::vector<AuditEvent>, EnterpriseError>> TracingAuditStore::query(
    AuditFilter) {
  co_return std::unexpected(refusal("queried", "an empty result"));
}

boost::asio::awaitable<std::expected<std::uint64_t, EnterpriseError>> TracingAuditStore::count(AuditFilter) {
  co_return std::unexpected(refusal("counted", "a count of zero"));
}

// The coroutine reads config_ and store_ through this, so the logger must outlive the awaited
// call.
boost::asio::awaitable<std::expected<void, EnterpriseError>> AuditLogger::log(AuditEvent event) const {
  switch (config_.filter_mode) {
    case AuditFilterMode::All: break;
    case AuditFilterMode::SecurityOnly:
      if (event.event_type != EnterpriseAuditEventType::Authentication &&
          event.event_type != EnterpriseAuditEventType::Authorization &&
          event.event_type != EnterpriseAuditEventType::SecurityEvent) {
        co_return std::expected<void, EnterpriseError>{};
      }
      break;
    case AuditFilterMode::FailuresOnly:
      // An unknown outcome is kept along with failures, since it may hide one; success and partial
      // success are dropped.
      if (!event.outcome.is_failure() && !event.outcome.is_unknown()) co_return std::expected<void, EnterpriseError>{};
      break;
  }
  // Must come before the store call, which passes the metadata on.
  if (event.metadata) mask_sensitive(*event.metadata, config_.sensitive_keys);
  // The log event is emitted before the store is asked, so it appears even if storing then fails.
  // With a TracingAuditStore one event gives two log events, under different targets.
  if (config_.emit_log_events) {
    std::string event_id = event.event_id.hyphenated();
    std::string outcome = event.outcome.text();
    RUDIVIR_LOG(core::LogLevel::Info, kLoggerTarget, "audit event logged", {"audit", true}, {"event_id", event_id},
                {"event_type", event_type_name(event.event_type)}, {"actor_id", event.actor.actor_id},
                {"action", event.action}, {"outcome", outcome});
  }
  co_return co_await store_->store(std::move(event));
}

}  // namespace rudivir::enterprise
