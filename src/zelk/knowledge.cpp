/*
 * Writes knowledge items and share policies as debug text, field by field in declared order,
 * through a DebugWriter that fills the returned string. Absent values and empty lists are written
 * too, unlike in the JSON form. What is begun must be ended before the next field of the enclosing
 * record, so nested optionals close from the inside out.
 */
#include "zelk/knowledge.h"

#include "zelk/internal/debug_fields.h"

namespace rudivir::zelk {

std::string debug_text(const KnowledgeSharePolicy& p, bool alternate) {
  std::string out;
  core::DebugWriter w(out, alternate);
  w.begin_struct("KnowledgeSharePolicy");
  w.field_str("id", p.id);
  internal::field_address(w, "source_unit_address", p.source_unit_address);
  internal::field_address(w, "target_unit_address", p.target_unit_address);
  w.field_raw("max_classification", classification_debug_name(p.max_classification));
  w.field("is_active");
  w.boolean(p.is_active);
  internal::field_optional_time(w, "expires_at", p.expires_at);
  w.field_optional_str("created_by", p.created_by);
  internal::field_str_list(w, "shared_paths", p.shared_paths);
  internal::field_str_list(w, "shared_types", p.shared_types);
  // Spelled out here because field_str_list passes its items to str, and these are levels, not
  // strings. The set yields them in ascending order.
  w.field("shared_classifications");
  w.begin_list();
  for (ClassificationLevel c : p.shared_classifications) {
    w.entry();
    w.raw(classification_debug_name(c));
  }
  w.end();
  w.field("min_clearance");
  if (p.min_clearance) {
    w.begin_some();
    w.raw(classification_debug_name(*p.min_clearance));
    w.end();
  } else {
    w.none();
  }
  w.field("min_authority_level");
  if (p.min_authority_level) {
    w.begin_some();
    w.raw(posture_debug_name(*p.min_authority_level));
    w.end();
  } else {
    w.none();
  }
  w.field("conditions");
  if (!p.conditions) {
    w.none();
  } else {
    w.begin_some();
    w.begin_struct("KspConditions");
    w.field("time_window");
    if (!p.conditions->time_window) {
      w.none();
    } else {
      w.begin_some();
      w.begin_struct("TimeWindow");
      internal::field_optional_time(w, "not_before", p.conditions->time_window->not_before);
      internal::field_optional_time(w, "not_after", p.conditions->time_window->not_after);
      // Closes TimeWindow, then the Some around it. The next pair does the same for KspConditions,
      // whether or not there was a window.
      w.end();
      w.end();
    }
    w.end();
    w.end();
  }
  w.end();
  return out;
}

std::string debug_text(const KnowledgeItem& k, bool alternate) {
  std::string out;
  core::DebugWriter w(out, alternate);
  w.begin_struct("KnowledgeItem");
  w.field_str("id", k.id);
  internal::field_address(w, "owner_address", k.owner_address);
  w.field_raw("classification", classification_debug_name(k.classification));
  internal::field_str_list(w, "compartments", k.compartments);
  w.field_str("org_id", k.org_id);
  w.field_optional_str("name", k.name);
  // This time is not optional, so it is written bare, without the Some or None that a policy's
  // expires_at gets.
  w.field("created_at");
  internal::time_value(w, k.created_at);
  w.field_raw("lifecycle", core::enum_name(k.lifecycle));
  w.field_optional_str("path", k.path);
  w.field_optional_str("knowledge_type", k.knowledge_type);
  w.end();
  return out;
}

}  // namespace rudivir::zelk
