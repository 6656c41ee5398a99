/*
 * Records language-model usage along two independent paths. The free functions write to the
 * process-wide metrics registry, do nothing while none is installed, and bound the distinct model
 * names used as labels through one mutex-guarded set. MetricsCollector keeps its own counters per
 * agent in a sharded map: its record methods go through with_entry(), which creates an agent's
 * entry on first use, and snapshot() copies the totals out. Resetting the collector leaves the
 * registry and the set of model names untouched.
 */
#include "morvel/llm_metrics.h"

#include <mutex>
#include <unordered_set>

#include "core/string_hash.h"
#include "observability/metrics.h"

namespace rudivir::morvel {
namespace {

constexpr std::string_view kDuration = "rudivir_llm_request_duration_seconds";
constexpr std::string_view kRequests = "rudivir_llm_requests_total";
constexpr std::string_view kErrors = "rudivir_llm_errors_total";
constexpr std::string_view kTokens = "rudivir_llm_tokens_total";
constexpr std::string_view kCost = "rudivir_llm_cost_microdollars_total";

std::once_flag g_described;

// The registry when one is installed, its help texts described once.
std::shared_ptr<observability::MetricsRegistry> registry() {
  // The flag is spent only when a registry exists, so calls made before one is installed do not
  // use up the single description.
  auto r = observability::global_metrics();
  if (r) std::call_once(g_described, describe_llm_metrics);
  return r;
}

// The equal_to<> comparator with the matching hash lets find() take a string_view, so looking up a
// known model builds no std::string.
struct ModelLabels {
  std::mutex mutex;
  std::unordered_set<std::string, core::StringHash, std::equal_to<>> values;
};

// Because the object is never destroyed, code that records during static destruction still finds a
// usable mutex and set.
ModelLabels& model_labels() {
  static ModelLabels* labels = new ModelLabels();  // lives for the process; never destroyed
  return *labels;
}

}  // namespace

// Asks global_metrics() directly. Going through registry() would enter call_once again on the flag
// that is already running this function.
void describe_llm_metrics() {
  auto r = observability::global_metrics();
  if (!r) return;
  r->describe(kDuration, "LLM chat-completion request latency in seconds, by provider/model/finish_reason.");
  r->describe(kRequests, "Total LLM chat-completion requests, by provider/model.");
  r->describe(kErrors, "Total failed LLM chat-completion requests, by provider/model.");
  r->describe(kTokens, "Total LLM tokens by direction (input/output), by model.");
  r->describe(kCost, "Total LLM cost in microdollars (1e-6 USD), by model.");
}

// The returned view is either the caller's own argument or the overflow constant, never a pointer
// into the set, so it lives as long as what was passed in. Lookup and insertion share one lock;
// otherwise two threads could both take the last free place.
std::string_view bound_label_cardinality(std::string_view value) {
  ModelLabels& labels = model_labels();
  std::lock_guard lock(labels.mutex);
  // Known names are checked before the bound, so a model admitted earlier keeps its own label once
  // the set is full.
  if (labels.values.find(value) != labels.values.end()) return value;
  if (labels.values.size() >= kModelLabelBound) return kModelLabelOverflow;
  labels.values.emplace(value);
  return value;
}

// Takes the same lock because another thread may be inserting. The count cannot exceed
// kModelLabelBound, since names turned away are not stored.
std::size_t model_label_count() {
  ModelLabels& labels = model_labels();
  std::lock_guard lock(labels.mutex);
  return labels.values.size();
}

void record_llm_metrics(std::string_view provider, std::string_view model, std::string_view finish_reason,
                        std::chrono::nanoseconds duration, bool is_error) {
  auto r = registry();
  if (!r) return;
  const std::string_view provider_label = r->cap_label_cardinality(provider);
  // The model name passes two limits: the process-wide set first, then the registry's own cap,
  // which may see the overflow label instead of the name.
  const std::string_view model_label = r->cap_label_cardinality(bound_label_cardinality(model));
  r->counter_add(kRequests, {{"provider", provider_label}, {"model", model_label}}, 1);
  // A failed request has already been counted as a request, so errors are a subset of the total
  // and their quotient is the failure rate.
  if (is_error) r->counter_add(kErrors, {{"provider", provider_label}, {"model", model_label}}, 1);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(duration);
  // Whole seconds and the remainder are converted separately: 1,500,000,000 ns gives 1 plus
  // 500,000,000 / 1e9, that is 1.5.
  const double seconds = static_cast<double>(secs.count()) + static_cast<double>((duration - secs).count()) / 1e9;
  r->histogram_record(kDuration, {{"provider", provider_label}, {"model", model_label}, {"finish_reason", finish_reason}},
                      seconds);
}

// Uses the same bounded set as record_llm_metrics(), so an admitted model takes up one place there
// however many metrics it appears in. Cost is a whole number of microdollars: 1500 stands for
// 0.0015 USD.
void record_llm_cost_metrics(std::string_view model, std::uint64_t prompt_tokens, std::uint64_t completion_tokens,
                             std::uint64_t cost_microdollars) {
  auto r = registry();
  if (!r) return;
  const std::string_view model_label = r->cap_label_cardinality(bound_label_cardinality(model));
  r->counter_add(kTokens, {{"model", model_label}, {"direction", "input"}}, prompt_tokens);
  r->counter_add(kTokens, {{"model", model_label}, {"direction", "output"}}, completion_tokens);
  r->counter_add(kCost, {{"model", model_label}}, cost_microdollars);
}

// The string for the key is built only when the agent is missing. fn runs inside the shard
// callback, so the entry reference must not be kept beyond it.
template <typename Fn>
void MetricsCollector::with_entry(std::string_view agent, Fn&& fn) {
  entries_.with_shard_exclusive(agent, [&](auto& map) {
    auto it = map.find(agent);
    if (it == map.end()) it = map.try_emplace(std::string(agent)).first;
    fn(it->second);
  });
}

// Milliseconds are truncated, so 900 microseconds adds 0 to the latency but still counts as a
// call. A negative duration is raised to 0 first, because the unsigned cast would otherwise turn
// it into a huge total.
void MetricsCollector::record_latency(std::string_view agent, std::chrono::nanoseconds duration) {
  record_latency_ms(agent, static_cast<std::uint64_t>(std::max<std::int64_t>(
                              0, std::chrono::duration_cast<std::chrono::milliseconds>(duration).count())));
}

void MetricsCollector::record_latency_ms(std::string_view agent, std::uint64_t millis) {
  with_entry(agent, [&](Entry& e) {
    e.total_calls.fetch_add(1);
    e.total_latency_ms.fetch_add(millis);
  });
}

// Leaves total_calls alone, so an agent with only token records has no calls and relies on the
// zero check in snapshot().
void MetricsCollector::record_tokens(std::string_view agent, std::uint64_t input_tokens,
                                     std::uint64_t output_tokens) {
  with_entry(agent, [&](Entry& e) {
    e.input_tokens.fetch_add(input_tokens);
    e.output_tokens.fetch_add(output_tokens);
  });
}

// Only the number of errors is kept, and an agent whose first event is an error gets its entry
// here.
void MetricsCollector::record_error(std::string_view agent, std::string_view) {
  with_entry(agent, [](Entry& e) { e.errors.fetch_add(1); });
}

void MetricsCollector::record_tool_call(std::string_view agent, std::string_view, std::chrono::nanoseconds) {
  with_entry(agent, [](Entry& e) { e.tool_calls.fetch_add(1); });
}

// The result is a detached copy that later recording does not change. The average is computed from
// the two values just loaded, so it agrees with the totals beside it: 3 calls and 100 ms give
// about 33.3.
std::unordered_map<std::string, AgentMetricsSnapshot> MetricsCollector::snapshot() const {
  std::unordered_map<std::string, AgentMetricsSnapshot> out;
  entries_.for_each_shared([&](const std::string& agent, const Entry& e) {
    AgentMetricsSnapshot s;
    s.total_calls = e.total_calls.load(std::memory_order_acquire);
    s.total_latency_ms = e.total_latency_ms.load(std::memory_order_acquire);
    s.avg_latency_ms =
        s.total_calls == 0 ? 0.0 : static_cast<double>(s.total_latency_ms) / static_cast<double>(s.total_calls);
    s.total_input_tokens = e.input_tokens.load(std::memory_order_acquire);
    s.total_output_tokens = e.output_tokens.load(std::memory_order_acquire);
    s.error_count = e.errors.load(std::memory_order_acquire);
    s.tool_calls = e.tool_calls.load(std::memory_order_acquire);
    out.emplace(agent, s);
  });
  return out;
}

// Removes the entries instead of zeroing them, so an agent is absent from snapshot() until
// something is recorded for it again.
void MetricsCollector::reset() {
  entries_.for_each_shard_exclusive([](auto& map) { map.clear(); });
}

}  // namespace rudivir::morvel
