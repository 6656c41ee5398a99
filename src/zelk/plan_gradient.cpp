#include "zelk/plan_gradient.h"

#include "core/json_writer.h"
#include "zelk/audit.h"

namespace rudivir::zelk {

void write_zone_entry(core::JsonWriter& w, std::string_view key, GradientZone zone) {
  w.key(key);
  w.string(zone_record_text(zone));
}

void write_plan_gradient(core::JsonWriter& w, const PlanGradient& g) {
  using namespace std::chrono;
  w.begin_object();
  w.key("retry_budget");
  w.u64(g.retry_budget);
  write_zone_entry(w, "after_retry_exhaustion", g.after_retry_exhaustion);
  const auto secs = duration_cast<seconds>(g.resolution_timeout);
  w.key("resolution_timeout");
  w.begin_object();
  w.key("secs");
  w.u64(static_cast<std::uint64_t>(secs.count()));
  w.key("nanos");
  w.u64(static_cast<std::uint64_t>((g.resolution_timeout - secs).count()));
  w.end_object();
  write_zone_entry(w, "optional_node_failure", g.optional_node_failure);
  // The writer puts null for non-finite numbers.
  w.key("budget_flag_threshold");
  w.f64(g.budget_flag_threshold);
  w.key("budget_hold_threshold");
  w.f64(g.budget_hold_threshold);
  w.key("dimension_thresholds");
  w.begin_object();
  for (const auto& [name, d] : g.dimension_thresholds) {
    w.key(name);
    w.begin_object();
    w.key("flag_threshold");
    w.f64(d.flag_threshold);
    w.key("hold_threshold");
    w.f64(d.hold_threshold);
    w.end_object();
  }
  w.end_object();
  w.end_object();
}

std::string plan_gradient_to_json(const PlanGradient& gradient) {
  std::string out;
  core::JsonWriter w(out);
  write_plan_gradient(w, gradient);
  return out;
}

}  // namespace rudivir::zelk
