/*
 * Reads and writes definitions as JSON. Reading goes through the generic record layer, while
 * writing is spelled out by hand so that one key can be left out; to_json and write_json share
 * that path. The order of the calls in write fixes the key order, and so the stored bytes.
 */
#include "core/workflow_definition.h"

#include "core/workflow_definition_json.h"

namespace rudivir::core {

JsonResult JsonCodec<WorkflowDefinition>::read(JsonReader& r, WorkflowDefinition& out) {
  return read_record(r, out);
}

void JsonCodec<WorkflowDefinition>::write(JsonWriter& w, const WorkflowDefinition& v) {
  w.begin_object();
  w.key("version");
  w.string(v.version);
  w.key("nodes");
  write_json_value(w, v.nodes);
  w.key("connections");
  write_json_value(w, v.connections);
  w.key("enable_cycles");
  w.boolean(v.enable_cycles);
  // An empty list writes no key, and reading restores it from the field's default. Writing
  // "cycle_groups":[] instead would change the bytes of definitions without groups.
  if (!v.cycle_groups.empty()) {
    w.key("cycle_groups");
    write_json_value(w, v.cycle_groups);
  }
  w.end_object();
}

std::expected<WorkflowDefinition, JsonError> WorkflowDefinition::from_json(std::string_view text) {
  return record_from_json<WorkflowDefinition>(text);
}

void WorkflowDefinition::write_json(std::string& out) const { record_to_json(out, *this); }

std::string WorkflowDefinition::to_json() const {
  std::string out;
  write_json(out);
  return out;
}

}  // namespace rudivir::core
