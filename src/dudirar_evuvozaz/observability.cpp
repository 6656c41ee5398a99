/*
 * Turns the timings and outcomes of queries and pool acquisitions into metrics, and prepares text
 * for logs and events. QueryObserver is the way in for queries: a start time becomes a duration,
 * which is kept as the latest one, recorded as metrics and logged when it is slow. Model names
 * pass through one set shared by the whole process, so metrics, log fields and stored timings
 * agree on a bounded set of names. Metric recording does nothing while there is no global
 * registry. The masking, selection and circuit breaker functions stand apart from that path.
 */
#include "dudirar_evuvozaz/observability.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>

#include "core/float_format.h"
#include "core/log.h"
#include "core/value_display.h"
#include "crypto/sha.h"
#include "dudirar_evuvozaz/query.h"
#include "observability/metrics.h"

namespace rudivir::dudirar_evuvozaz {
namespace {

double seconds_of(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// Matches whole, case-sensitive names and sends any other text to "select", so the operation label
// can take only four values.
std::string_view operation_label(std::string_view op) noexcept {
  if (op == "create" || op == "create_one") return "insert";
  if (op == "update" || op == "update_one") return "update";
  if (op == "delete") return "delete";
  return "select";
}

std::string cap_model_label(std::string_view model) {
  static std::mutex mu;
  static std::set<std::string, std::less<>> seen;
  std::lock_guard lock(mu);
  // Membership is tested before the size, so a name admitted early keeps its own label after the
  // set is full. Names are never removed: the 128th distinct name still gets in, the 129th gets
  // the shared label.
  if (seen.contains(model)) return std::string(model);
  if (seen.size() < 128) {
    seen.emplace(model);
    return std::string(model);
  }
  return std::string(observability::kOverCardinality);
}

void record_query_metric(std::string_view operation, std::string_view model, std::chrono::nanoseconds elapsed,
                         bool ok) {
  auto registry = observability::global_metrics();
  if (!registry) return;
  // Must stay a named local, because the view derived from it below is used until the last metric
  // call.
  const std::string label = cap_model_label(model);
  const std::string_view op = operation_label(operation);
  const std::string_view capped = registry->cap_label_cardinality(label);
  registry->histogram_record("dudirar_evuvozaz_query_duration_seconds", {{"operation", op}, {"model", capped}},
                             seconds_of(elapsed));
  registry->counter_add("dudirar_evuvozaz_query_total", {{"operation", op}, {"model", capped}}, 1);
  // A failed query counts here as well as in the total, so errors divided by total gives the
  // failure rate.
  if (!ok) registry->counter_add("dudirar_evuvozaz_query_errors_total", {{"operation", op}, {"model", capped}}, 1);
}

void record_pool_acquire(std::chrono::nanoseconds wait, bool ok) {
  auto registry = observability::global_metrics();
  if (!registry) return;
  registry->histogram_record("viruriz_evuv_ozizavu_zuri_vuvavev", {}, seconds_of(wait));
  if (!ok) registry->counter_add("ruridud_izir_avevude_doziriza_divev", {}, 1);
}

void record_pool_gauges(std::uint64_t active, std::uint64_t idle, double percent) {
  auto registry = observability::global_metrics();
  if (!registry) return;
  registry->gauge_set("zaraduz_ivev_ireravudezo", {{"state", "active"}}, static_cast<double>(active));
  registry->gauge_set("zaraduz_ivev_ireravudezo", {{"state", "idle"}}, static_cast<double>(idle));
  // NaN has to be caught first, since std::clamp would pass it through. Otherwise 85 percent
  // becomes 0.85 and 130 percent is held at 1.0.
  const double ratio = std::isnan(percent) ? 0.0 : std::clamp(percent / 100.0, 0.0, 1.0);
  registry->gauge_set("razovev_irad_aduradozaru_dirir", {}, ratio);
}

void QueryObserver::observe_query(std::string_view operation, std::string_view model,
                                  std::chrono::steady_clock::time_point start, bool ok) {
  const auto now = std::chrono::steady_clock::now();
  // A start time later than now counts as zero, which keeps negative durations out of the
  // histogram.
  observe_elapsed(operation, model, now > start ? now - start : std::chrono::nanoseconds(0), ok);
}

void QueryObserver::observe_elapsed(std::string_view operation, std::string_view model,
                                    std::chrono::nanoseconds elapsed, bool ok) {
  const std::string label = cap_model_label(model);
  {
    // The lock covers only the map update; metrics and logging run after it is released, so they
    // don't hold up other threads.
    std::lock_guard lock(mu_);
    latest_.insert_or_assign(fmt::format("{}.{}", operation, label), elapsed);
  }
  record_query_metric(operation, model, elapsed, ok);
  // Compared in nanoseconds, but logged in whole milliseconds: with a threshold of 1000 ms, a
  // query of 1000.4 ms is slow and is logged with elapsed_ms 1000.
  if (elapsed > threshold_) {
    RUDIVIR_LOG(core::LogLevel::Warn, "dudirar_evuvozaz::fabric", "vuzuvozu.slow_query", {"op", operation},
                {"model", label},
                {"elapsed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()},
                {"threshold_ms", threshold_.count()}, {"ok", ok});
  }
}

std::optional<std::chrono::nanoseconds> QueryObserver::latest(std::string_view operation, std::string_view model) const {
  std::lock_guard lock(mu_);
  auto it = latest_.find(fmt::format("{}.{}", operation, model));
  if (it == latest_.end()) return std::nullopt;
  return it->second;
}

std::string format_record_id_for_event(const ModelDefinition& model, const core::Value* id) {
  // No value at all and a value that is null give different texts, so the two cases can be told
  // apart in events.
  if (!id) return "<missing>";
  if (id->is_null()) return "<null>";
  if (auto i = id->as_integer()) return std::to_string(*i);
  if (auto s = id->as_str()) {
    const FieldDef* key = model.field_by_name(model.primary_key_name());
    if (key && model.effective_classification(*key) > DataClassification::Public) {
      // Eight hex digits are a shortened digest: equal keys give equal text, so events can still
      // be matched, but different keys may occasionally share it.
      return "sha256:" + crypto::sha256_hex(*s).substr(0, 8);
    }
    return std::string(*s);
  }
  std::string out;
  core::append_value_display(out, *id, &core::append_display_float);
  return out;
}

std::optional<std::string> mask_password_literals(std::string_view sql) {
  // Only the SQL text is folded to lower case, so the word passed in must already be lower case.
  // Writing the bound as i + word.size() avoids the unsigned wraparound a subtraction would cause
  // on text shorter than the word.
  auto contains_ci = [&](std::string_view word) {
    for (std::size_t i = 0; i + word.size() <= sql.size(); ++i) {
      bool match = true;
      for (std::size_t k = 0; k < word.size() && match; ++k) {
        char c = sql[i + k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        match = c == word[k];
      }
      if (match) return true;
    }
    return false;
  };
  // Every pattern below needs one of these two words, so other statements skip the regex work and
  // the copy.
  if (!contains_ci("password") && !contains_ci("identified")) return std::nullopt;
  // Compiled once, on the first statement that gets this far; the initialization of a
  // function-local static is thread-safe. RE2 objects can't be copied or moved, hence the
  // pointers.
  static const std::vector<std::unique_ptr<re2::RE2>> patterns = [] {
    std::vector<std::unique_ptr<re2::RE2>> out;
    // Group 1 is the keyword part to keep, group 2 the literal to replace. Doubled quotes count as
    // part of a literal, so 'it''s' is replaced whole. The dollar-quoted pattern also sets the s
    // flag, so that its body may span lines.
    for (const char* p : {R"re((?i)(\bPASSWORD\s+)('(?:''|[^'])*'|"(?:""|[^"])*"))re",
                          R"re((?i)(\bIDENTIFIED\s+BY\s+)('(?:''|[^'])*'|"(?:""|[^"])*"))re",
                          R"re((?i)(\bIDENTIFIED\s+WITH\s+\w+\s+BY\s+)('(?:''|[^'])*'|"(?:""|[^"])*"))re",
                          R"re((?is)(\bPASSWORD\s+)(\$[A-Za-z0-9_]*\$.*?\$[A-Za-z0-9_]*\$))re",
                          R"re((?i)(\bPASSWORD\s+)(E'(?:\\.|[^'\\])*'))re"}) {
      out.push_back(std::make_unique<re2::RE2>(p));
    }
    return out;
  }();
  std::string text(sql);
  for (const auto& re : patterns) {
    // \1 puts the keyword and its spacing back, so PASSWORD 'abc' keeps its shape and only the
    // literal changes.
    RE2::GlobalReplace(&text, *re, R"(\1'<redacted-by-mask_password_literals>')");
  }
  return text;
}

std::vector<std::pair<std::string, QueryStats>> slow_query_entries(
    const std::map<std::string, QueryStats, std::less<>>& stats, std::chrono::nanoseconds threshold) {
  std::vector<std::pair<std::string, QueryStats>> out;
  // Results follow the map's key order, that is by statement text, not by slowness.
  for (const auto& [text, s] : stats) {
    if (s.average > threshold) out.emplace_back(text, s);
  }
  return out;
}

void record_source_failure(SourceCircuitBreaker& breaker) {
  record_source_failure(breaker, std::chrono::steady_clock::now());
}

void record_source_failure(SourceCircuitBreaker& breaker, std::chrono::steady_clock::time_point now) {
  ++breaker.failure_count;
  breaker.last_failure = now;
  // The failure just counted is included, so with the default threshold of 3 the third one opens
  // the circuit. The count isn't reset here, so further failures keep it open.
  if (breaker.failure_count >= breaker.failure_threshold) breaker.state = SourceCircuitState::Open;
}

// The caller decides whether the source is degraded; no breaker is consulted here. The flag
// selects only the confidence and the explanation.
SourceAttribution fabric_source_attribution(std::string_view source, std::uint8_t descriptor, bool degraded) {
  SourceAttribution out;
  out.fetched_at = current_timestamp_text();
  out.descriptor = descriptor;
  out.confidence = degraded ? 0.5 : 1.0;
  out.explanation = degraded ? fmt::format("degraded: circuit breaker open for source '{}'; serving last-known-good "
                                           "cached data",
                                           source)
                             : fmt::format("live fetch from source '{}'", source);
  out.tag = fmt::format("source:{}", source);
  return out;
}

}  // namespace rudivir::dudirar_evuvozaz
