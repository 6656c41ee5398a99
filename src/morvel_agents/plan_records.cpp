/*
 * Connects the planning records to their JSON forms. The field tables and enum names in the header
 * drive the generic record code, so most functions here just pick the record type and whether the
 * input is text or an already parsed value. Lists of counts are the exception and are read and
 * written by hand, element by element.
 */
#include "morvel_agents/plan_records.h"

#include "qorv/value_reader.h"

namespace rudivir::morvel_agents {

// Replaces the contents of out: "[3,1]" gives {3, 1} and "[]" gives an empty list. If an element
// fails, out keeps those read before it, so callers should ignore it on error.
core::JsonResult CountList::read(core::JsonReader& r, std::vector<std::uint64_t>& out) {
  if (auto res = core::internal::expect_array(r, "a sequence"); !res) return res;
  out.clear();
  bool first = true;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    std::uint64_t item = 0;
    if (auto res = core::UsizeCodec::read(r, item); !res) return res;
    out.push_back(item);
  }
  r.leave();
  return r.end_seq();
}

void CountList::write(core::JsonWriter& w, const std::vector<std::uint64_t>& v) {
  w.begin_array();
  for (std::uint64_t item : v) w.u64(item);
  w.end_array();
}

// Gives the JSON spelling from the enum table, such as "TRANSIENT".
std::string_view diagnosis_category_name(DiagnosisCategory category) { return core::enum_name(category); }

// A node's agent_spec has no entry in the field table, so it is lost when a plan goes through
// text.
std::string to_json(const ComposedPlan& plan) { return core::record_to_json(plan); }

std::expected<ComposedPlan, std::string> composed_plan_from_json(std::string_view text) {
  return qorv::record_from_text<ComposedPlan>(text);
}
std::expected<Subtask, std::string> subtask_from_json_value(const core::JsonText& value) {
  return qorv::record_from_value<Subtask>(value);
}
std::expected<Diagnosis, std::string> diagnosis_from_json_value(const core::JsonText& value) {
  return qorv::record_from_value<Diagnosis>(value);
}
std::expected<DesignedAgentSpec, std::string> designed_agent_spec_from_json(std::string_view text) {
  return qorv::record_from_text<DesignedAgentSpec>(text);
}
std::expected<RecompositionAction, std::string> recomposition_action_from_json(std::string_view text) {
  return qorv::record_from_text<RecompositionAction>(text);
}
std::expected<RecompositionResult, std::string> recomposition_result_from_json(std::string_view text) {
  return qorv::record_from_text<RecompositionResult>(text);
}

}  // namespace rudivir::morvel_agents
