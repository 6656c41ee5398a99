// Query and pool observability: metrics with a capped model label, slow-query events,
// write-event record ids that never leak a classified key, SQL log masking of password
// literals, slow-statement selection and the failure step of a source circuit breaker.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "dudirar_evuvozaz/model.h"

namespace rudivir::dudirar_evuvozaz {

// "insert" for create/create_one, "update" for update/update_one, "delete", else "select".
std::string_view operation_label(std::string_view operation) noexcept;
// The model's own name for the first 128 distinct models of the process, then
// "__over_cardinality__".
std::string cap_model_label(std::string_view model);

void record_query_metric(std::string_view operation, std::string_view model, std::chrono::nanoseconds elapsed,
                         bool ok);
void record_pool_acquire(std::chrono::nanoseconds wait, bool ok);
void record_pool_gauges(std::uint64_t active, std::uint64_t idle, double utilisation_percent);

// Times queries per operation and model, records their metrics and warns about slow ones.
class QueryObserver {
 public:
  explicit QueryObserver(std::chrono::milliseconds slow_threshold = std::chrono::milliseconds(1000))
      : threshold_(slow_threshold) {}
  void observe_query(std::string_view operation, std::string_view model, std::chrono::steady_clock::time_point start,
                     bool ok);
  void observe_elapsed(std::string_view operation, std::string_view model, std::chrono::nanoseconds elapsed, bool ok);
  std::optional<std::chrono::nanoseconds> latest(std::string_view operation, std::string_view model) const;

 private:
  std::chrono::milliseconds threshold_;
  mutable std::mutex mu_;
  std::map<std::string, std::chrono::nanoseconds, std::less<>> latest_;
};

// "<missing>", "<null>", the integer, the string (or "sha256:" + 8 hex digits when the
// key column is classified), or the display text of other values.
std::string format_record_id_for_event(const ModelDefinition& model, const core::Value* id);

// The text with password literals replaced by '<redacted-by-mask_password_literals>'; none
// when nothing changed.
std::optional<std::string> mask_password_literals(std::string_view sql);

struct QueryStats {
  std::chrono::nanoseconds total{0};
  std::chrono::nanoseconds average{0};
  std::uint64_t count = 0;
  std::chrono::system_clock::time_point last_executed;
};
// Entries whose average is strictly above the threshold, copied.
std::vector<std::pair<std::string, QueryStats>> slow_query_entries(
    const std::map<std::string, QueryStats, std::less<>>& stats, std::chrono::nanoseconds threshold);

enum class SourceCircuitState : std::uint8_t { Closed, Open, HalfOpen };
struct SourceCircuitBreaker {
  std::chrono::nanoseconds recovery_timeout = std::chrono::seconds(30);
  std::optional<std::chrono::steady_clock::time_point> last_failure;
  std::optional<std::chrono::steady_clock::time_point> last_success;
  std::uint32_t failure_count = 0;
  std::uint32_t failure_threshold = 3;
  SourceCircuitState state = SourceCircuitState::Closed;
};
void record_source_failure(SourceCircuitBreaker& breaker);
void record_source_failure(SourceCircuitBreaker& breaker, std::chrono::steady_clock::time_point now);

struct SourceAttribution {
  std::string fetched_at;  // RFC 3339, UTC
  std::uint8_t descriptor = 0;
  double confidence = 1.0;
  std::string explanation;
  std::string tag;
};
SourceAttribution fabric_source_attribution(std::string_view source, std::uint8_t descriptor, bool degraded);

}  // namespace rudivir::dudirar_evuvozaz
