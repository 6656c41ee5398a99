/*
 * Records metrics into atomics and renders them as Prometheus text. A recording call resolves
 * name, labels and kind to a series, creating it on first use under an exclusive lock, then
 * updates that series' atomics with no lock held. Series are owned by one map and never erased, so
 * the pointers held by families and recorders stay valid as long as the registry. Rendering takes
 * the same lock in shared mode, which keeps new series out but lets updates continue. One registry
 * can be published process-wide, and the global functions reach it through an atomic pointer.
 */
#include "observability/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>

#include "core/log.h"

namespace rudivir::observability {
namespace internal {

// Holds one slot per finite bound; 13 matches the length of both bucket tables, so a longer table
// would need a larger array. The +Inf bucket has no slot and is rendered from `count`.
struct Histogram {
  std::span<const double> bounds;
  std::array<std::atomic<std::uint64_t>, 13> counts{};  // per bucket, not cumulative
  std::atomic<std::uint64_t> count{0};
  std::atomic<double> sum{0.0};
};

// Carries storage for each kind, but only the part that `kind` selects is used; `histogram` stays
// null for counters and gauges. Label names are already sanitized here, while label values are raw
// and get escaped at render time.
struct Series {
  std::uint8_t kind = 0;
  std::vector<std::pair<std::string, std::string>> labels;
  std::atomic<std::uint64_t> counter{0};
  std::atomic<double> gauge{0.0};
  std::unique_ptr<Histogram> histogram;
};

// Groups the series of one metric name, since the text format puts them together under one TYPE
// line. The pointers do not own; the registry's series map does.
struct Family {
  std::string name;
  std::uint8_t kind;
  std::vector<Series*> series;  // in order of first use
};

}  // namespace internal

namespace {

constexpr std::string_view kTarget = "rudivir::observability";

bool metric_char(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
         (!first && c >= '0' && c <= '9');
}

// Names come from code, but a stray character must not break the whole exposition.
std::string sanitize_name(std::string_view name, bool allow_colon) {
  std::string out(name);
  if (out.empty()) out = "_";
  for (size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    // A leading digit is replaced too: "9lives" becomes "_lives". The colon is legal in metric
    // names but not in label names.
    if (!metric_char(c, i == 0) || (!allow_colon && c == ':')) out[i] = '_';
  }
  return out;
}

// Length-prefixed, so label texts cannot collide by containing a separator.
void append_key(std::string& key, std::string_view name, Labels labels) {
  // Name "jobs" with pool="a" gives "4:jobs4:pool1:a". Labels are not sorted, so the same pairs in
  // another order form another series.
  key.clear();
  fmt::format_to(std::back_inserter(key), "{}:{}", name.size(), name);
  for (const Label& label : labels) {
    fmt::format_to(std::back_inserter(key), "{}:{}{}:{}", label.name.size(), label.name,
                   label.value.size(), label.value);
  }
}

void append_double(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    char buffer[32];
    // to_chars writes the shortest text that reads back as the same double, ignores the locale and
    // fits easily into 32 bytes.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, end);
  }
}

void append_label_value(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out.push_back(c);
    }
  }
}

// Unlike a label value, help text is not quoted, so double quotes pass through unescaped.
void append_help(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      default: out.push_back(c);
    }
  }
}

// Writes {a="x",b="y"} plus an optional trailing le label; nothing when there are none.
void append_labels(std::string& out, const internal::Series& series,
                   std::string_view le = {}) {
  if (series.labels.empty() && le.empty()) return;
  out.push_back('{');
  bool first = true;
  for (const auto& [name, value] : series.labels) {
    if (!first) out.push_back(',');
    first = false;
    out += name;
    out += "=\"";
    append_label_value(out, value);
    out.push_back('"');
  }
  if (!le.empty()) {
    if (!first) out.push_back(',');
    out += "le=\"";
    out += le;
    out.push_back('"');
  }
  out.push_back('}');
}

std::shared_ptr<MetricsRegistry>& global_holder() {
  static std::shared_ptr<MetricsRegistry> holder;
  return holder;
}
std::atomic<MetricsRegistry*> global_slot{nullptr};
std::mutex global_install_mutex;

}  // namespace

std::shared_ptr<MetricsRegistry> MetricsRegistry::create(MetricsRegistryConfig config) {
  // The constructor is private, which std::make_shared could not reach.
  return std::shared_ptr<MetricsRegistry>(new MetricsRegistry(std::move(config)));
}

MetricsRegistry::MetricsRegistry(MetricsRegistryConfig config)
    : cardinality_cap_(config.cardinality_cap),
      default_long_latency_(config.default_long_latency) {
  // insert_or_assign makes the last of several entries for one name win, whereas describe() keeps
  // the first.
  for (auto& [name, long_latency] : config.buckets) {
    bucket_rules_.insert_or_assign(std::move(name), long_latency);
  }
  for (auto& [name, text] : config.descriptions) {
    descriptions_.insert_or_assign(std::move(name), std::move(text));
  }
}

// Defined here because destroying the maps' unique_ptrs needs the complete Series and Family
// types, which the header only declares.
MetricsRegistry::~MetricsRegistry() = default;

// Finds the series for this name and label set, or creates it, and returns null when the name
// already belongs to another kind. Known series cost only a shared lock; the first use of one
// repeats the search under the exclusive lock.
internal::Series* MetricsRegistry::series(Kind kind, std::string_view name, Labels labels) {
  thread_local std::string key;
  append_key(key, name, labels);
  {
    std::shared_lock lock(series_mutex_);
    auto it = series_.find(key);
    if (it != series_.end()) {
      return it->second->kind == static_cast<std::uint8_t>(kind) ? it->second.get() : nullptr;
    }
  }
  std::unique_lock lock(series_mutex_);
  auto family_it = families_.find(name);
  if (family_it == families_.end()) {
    auto family = std::make_unique<internal::Family>();
    family->name = std::string(name);
    family->kind = static_cast<std::uint8_t>(kind);
    family_it = families_.emplace(std::string(name), std::move(family)).first;
  }
  internal::Family& family = *family_it->second;
  if (family.kind != static_cast<std::uint8_t>(kind)) {
    // Released first so that logging does not hold up other recordings.
    lock.unlock();
    RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "metrics.kind_mismatch", {"metric", name});
    return nullptr;
  }
  // Another thread may have created this series between the two locks; creating it again would
  // list it twice in the family.
  auto it = series_.find(key);
  if (it != series_.end()) return it->second.get();

  auto created = std::make_unique<internal::Series>();
  created->kind = static_cast<std::uint8_t>(kind);
  created->labels.reserve(labels.size());
  for (const Label& label : labels) {
    created->labels.emplace_back(sanitize_name(label.name, false), std::string(label.value));
  }
  if (kind == Kind::Histogram) {
    auto rule = bucket_rules_.find(name);
    bool long_latency = rule != bucket_rules_.end() ? rule->second : default_long_latency_;
    created->histogram = std::make_unique<internal::Histogram>();
    created->histogram->bounds =
        long_latency ? std::span<const double>(kLongLatencyBuckets)
                     : std::span<const double>(kShortLatencyBuckets);
  }
  internal::Series* raw = created.get();
  family.series.push_back(raw);
  series_.emplace(key, std::move(created));
  return raw;
}

void MetricsRegistry::counter_add(std::string_view name, Labels labels, std::uint64_t amount) {
  if (internal::Series* s = series(Kind::Counter, name, labels)) {
    s->counter.fetch_add(amount, std::memory_order_relaxed);
  }
}

void MetricsRegistry::gauge_set(std::string_view name, Labels labels, double value) {
  if (internal::Series* s = series(Kind::Gauge, name, labels)) {
    s->gauge.store(value, std::memory_order_relaxed);
  }
}

void MetricsRegistry::histogram_record(std::string_view name, Labels labels, double value) {
  internal::Series* s = series(Kind::Histogram, name, labels);
  if (s == nullptr) return;
  internal::Histogram& h = *s->histogram;
  // Only the first bound that fits is counted, and a value equal to a bound belongs to it: 0.003
  // in the short table goes to 0.005. A value above the last bound reaches just `sum` and `count`.
  for (size_t i = 0; i < h.bounds.size(); ++i) {
    if (value <= h.bounds[i]) {
      h.counts[i].fetch_add(1, std::memory_order_relaxed);
      break;
    }
  }
  h.sum.fetch_add(value, std::memory_order_relaxed);
  h.count.fetch_add(1, std::memory_order_relaxed);
}

std::string_view MetricsRegistry::cap_label_cardinality(std::string_view value) {
  std::string_view stored;
  auto take = [&stored](const std::string& key, const std::monostate&) { stored = key; };
  if (label_values_.find_shared(value, take)) return stored;
  // The count and the insertion are separate steps, so racing threads may overshoot the
  // cap slightly; that keeps the common path free of a global lock.
  if (label_values_.size() < cardinality_cap_) {
    return label_values_.with_shard_exclusive(value, [value](auto& map) -> std::string_view {
      // Looks again, since another thread may have added the value after the lookup above.
      auto it = map.find(value);
      if (it == map.end()) it = map.emplace(std::string(value), std::monostate{}).first;
      return it->first;
    });
  }
  // Another thread may have stored this very value and so filled the cap after the first lookup;
  // it must then resolve to itself.
  if (label_values_.find_shared(value, take)) return stored;
  return kOverCardinality;
}

bool MetricsRegistry::describe(std::string_view name, std::string_view help) {
  // Rendering reads the descriptions under the same mutex.
  std::unique_lock lock(series_mutex_);
  if (descriptions_.find(name) != descriptions_.end()) return false;
  descriptions_.emplace(std::string(name), std::string(help));
  return true;
}

std::string MetricsRegistry::render_prometheus() const {
  std::shared_lock lock(series_mutex_);
  std::vector<const internal::Family*> families;
  families.reserve(families_.size());
  for (const auto& [name, family] : families_) families.push_back(family.get());
  // The hash map has no stable order; sorting gives each scrape the same family order.
  std::sort(families.begin(), families.end(),
            [](const auto* a, const auto* b) { return a->name < b->name; });

  std::string out;
  out.reserve(families.size() * 128);
  for (const internal::Family* family : families) {
    if (family->series.empty()) continue;
    std::string name = sanitize_name(family->name, true);
    if (auto help = descriptions_.find(family->name); help != descriptions_.end()) {
      out += "# HELP ";
      out += name;
      out.push_back(' ');
      append_help(out, help->second);
      out.push_back('\n');
    }
    auto kind = static_cast<Kind>(family->kind);
    out += "# TYPE ";
    out += name;
    out += kind == Kind::Counter ? " counter\n" : kind == Kind::Gauge ? " gauge\n" : " histogram\n";
    for (const internal::Series* s : family->series) {
      if (kind == Kind::Counter) {
        out += name;
        append_labels(out, *s);
        fmt::format_to(std::back_inserter(out), " {}\n",
                       s->counter.load(std::memory_order_relaxed));
      } else if (kind == Kind::Gauge) {
        out += name;
        append_labels(out, *s);
        out.push_back(' ');
        append_double(out, s->gauge.load(std::memory_order_relaxed));
        out.push_back('\n');
      } else {
        const internal::Histogram& h = *s->histogram;
        // Prometheus buckets are cumulative, the stored ones are not: 0.003 twice, 7 and 1000 in
        // the short table print 2 at le="0.005", 3 at le="10" and 4 at +Inf.
        std::uint64_t cumulative = 0;
        std::string le;
        for (size_t i = 0; i < h.bounds.size(); ++i) {
          cumulative += h.counts[i].load(std::memory_order_relaxed);
          le.clear();
          append_double(le, h.bounds[i]);
          out += name;
          out += "_bucket";
          append_labels(out, *s, le);
          fmt::format_to(std::back_inserter(out), " {}\n", cumulative);
        }
        // Concurrent recordings may land between the loads; keep the exposition monotone.
        std::uint64_t count = std::max(h.count.load(std::memory_order_relaxed), cumulative);
        out += name;
        out += "_bucket";
        append_labels(out, *s, "+Inf");
        fmt::format_to(std::back_inserter(out), " {}\n", count);
        out += name;
        out += "_sum";
        append_labels(out, *s);
        out.push_back(' ');
        append_double(out, h.sum.load(std::memory_order_relaxed));
        out.push_back('\n');
        out += name;
        out += "_count";
        append_labels(out, *s);
        fmt::format_to(std::back_inserter(out), " {}\n", count);
      }
    }
  }
  return out;
}

bool install_global_metrics(std::shared_ptr<MetricsRegistry> registry) {
  // A null registry is refused without using up the single installation.
  if (!registry) return false;
  std::lock_guard lock(global_install_mutex);
  if (global_slot.load(std::memory_order_acquire) != nullptr) return false;
  // The holder must be filled before the slot: the release store pairs with the acquire loads, so
  // a thread that sees the pointer also sees the finished holder and registry.
  global_holder() = std::move(registry);
  global_slot.store(global_holder().get(), std::memory_order_release);
  return true;
}

std::shared_ptr<MetricsRegistry> global_metrics() {
  // The holder is written once, before the slot is published, and never again.
  if (global_slot.load(std::memory_order_acquire) == nullptr) return nullptr;
  return global_holder();
}

std::optional<std::string> render_global_prometheus() {
  if (MetricsRegistry* registry = global_slot.load(std::memory_order_acquire)) {
    return registry->render_prometheus();
  }
  return std::nullopt;
}

void global_counter_add(std::string_view name, Labels labels, std::uint64_t amount) {
  if (MetricsRegistry* registry = global_slot.load(std::memory_order_acquire)) {
    registry->counter_add(name, labels, amount);
  }
}

}  // namespace rudivir::observability
