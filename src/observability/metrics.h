// The process-wide metrics registry: counters, gauges and histograms recorded by metric name
// and label pairs, rendered in the Prometheus text exposition format 0.0.4, with a cap on
// the number of distinct label values callers pass through cap_label_cardinality.
//
//   auto registry = MetricsRegistry::create({.cardinality_cap = 512});
//   install_global_metrics(registry);
//   global_counter_add("rudivir_workflow_started_total", {}, 1);
//   registry->histogram_record("rudivir_http_request_duration_seconds",
//                              {{"route", registry->cap_label_cardinality(route)}}, 0.012);
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "core/sharded_map.h"
#include "core/string_hash.h"

namespace rudivir::observability {

// Histogram upper bounds in seconds.
inline constexpr std::array<double, 13> kShortLatencyBuckets = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
inline constexpr std::array<double, 13> kLongLatencyBuckets = {
    0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120};

// The label value every value past the cardinality cap is folded into.
inline constexpr std::string_view kOverCardinality = "__over_cardinality__";

struct MetricsRegistryConfig {
  // Histograms with exactly this name use the long-latency table when the flag is set,
  // the short-latency table otherwise.
  std::vector<std::pair<std::string, bool>> buckets;
  // Help texts rendered for these metrics.
  std::vector<std::pair<std::string, std::string>> descriptions;
  // How many distinct label values cap_label_cardinality keeps.
  std::uint64_t cardinality_cap = 512;
  // Bucket table of every other histogram.
  bool default_long_latency = false;
};

// A label pair; both texts are only borrowed for the duration of a call.
struct Label {
  std::string_view name;
  std::string_view value;
};
using Labels = std::span<const Label>;

namespace internal {
struct Series;
struct Family;
}  // namespace internal

class MetricsRegistry {
 public:
  static std::shared_ptr<MetricsRegistry> create(MetricsRegistryConfig config);
  ~MetricsRegistry();
  MetricsRegistry(const MetricsRegistry&) = delete;
  MetricsRegistry& operator=(const MetricsRegistry&) = delete;

  // Recording never fails. A series is the metric name with its label pairs in the given
  // order; a name keeps the kind it was first recorded with, and recordings of another kind
  // under that name are dropped (the text format cannot carry both).
  void counter_add(std::string_view name, Labels labels, std::uint64_t amount);
  void counter_add(std::string_view name, std::initializer_list<Label> labels,
                   std::uint64_t amount) {
    counter_add(name, Labels(labels.begin(), labels.size()), amount);
  }
  void gauge_set(std::string_view name, Labels labels, double value);
  void gauge_set(std::string_view name, std::initializer_list<Label> labels, double value) {
    gauge_set(name, Labels(labels.begin(), labels.size()), value);
  }
  void histogram_record(std::string_view name, Labels labels, double value);
  void histogram_record(std::string_view name, std::initializer_list<Label> labels,
                        double value) {
    histogram_record(name, Labels(labels.begin(), labels.size()), value);
  }

  // The registry's own copy of `value` (valid while the registry lives), or
  // kOverCardinality once the cap of distinct values is reached and `value` is new.
  std::string_view cap_label_cardinality(std::string_view value);

  // Gives `name` its help text unless it has one already (configured or described
  // before): the first description wins. Returns whether this one was taken.
  bool describe(std::string_view name, std::string_view help);

  // Every series in the Prometheus text exposition format 0.0.4, families sorted by name.
  std::string render_prometheus() const;

  std::uint64_t cardinality_cap() const noexcept { return cardinality_cap_; }

 private:
  explicit MetricsRegistry(MetricsRegistryConfig config);
  enum class Kind : std::uint8_t { Counter, Gauge, Histogram };
  internal::Series* series(Kind kind, std::string_view name, Labels labels);

  std::unordered_map<std::string, bool, core::StringHash, std::equal_to<>> bucket_rules_;
  std::unordered_map<std::string, std::string, core::StringHash, std::equal_to<>> descriptions_;
  std::uint64_t cardinality_cap_;
  bool default_long_latency_;

  mutable std::shared_mutex series_mutex_;
  std::unordered_map<std::string, std::unique_ptr<internal::Series>, core::StringHash,
                     std::equal_to<>>
      series_;
  std::unordered_map<std::string, std::unique_ptr<internal::Family>, core::StringHash,
                     std::equal_to<>>
      families_;

  // Label value -> nothing; the key itself is the stored copy.
  core::ShardedMap<std::string, std::monostate> label_values_;
};

// Puts `registry` into the process-wide slot. The first installation wins: returns false
// and releases `registry` when one is installed already.
bool install_global_metrics(std::shared_ptr<MetricsRegistry> registry);

// The installed registry, or null before installation.
std::shared_ptr<MetricsRegistry> global_metrics();

// The installed registry's exposition, or nothing before installation (callers report
// that no registry is installed rather than serving an empty text).
std::optional<std::string> render_global_prometheus();

// The content type of the exposition.
inline constexpr std::string_view kPrometheusContentType =
    "text/plain; version=0.0.4; charset=utf-8";

// counter_add on the installed registry; nothing happens when none is installed.
void global_counter_add(std::string_view name, Labels labels, std::uint64_t amount);
inline void global_counter_add(std::string_view name, std::initializer_list<Label> labels,
                               std::uint64_t amount) {
  global_counter_add(name, Labels(labels.begin(), labels.size()), amount);
}

}  // namespace rudivir::observability
