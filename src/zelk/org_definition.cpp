/*
 * Declares the fields of the four organisation records and builds their JSON, YAML and debug
 * forms. Both readers and the JSON writers of teams, departments and organisations work from the
 * RecordTraits field lists, while the debug forms and the JSON writer of a role spell out their
 * fields by hand. A new field therefore has to be added to its field list and its write_debug, and
 * for a role to the JSON writer as well, or the forms drift apart.
 */
#include "zelk/org_definition.h"

#include <string_view>
#include <tuple>

#include "core/debug_text.h"
#include "zelk/org_document.h"

// Only id and name are required. The three optional texts are declared nullable because the JSON
// writer puts null for an absent one, and that output has to read back.
template <>
struct rudivir::core::RecordTraits<rudivir::zelk::RoleConfig> {
  using R = rudivir::zelk::RoleConfig;
  static constexpr std::string_view name = "RoleConfig";
  static constexpr auto fields = std::make_tuple(
      field("id", &R::id), field("name", &R::name),
      field_default_nullable("reports_to_role_id", &R::reports_to_role_id),
      field_default("is_vacant", &R::is_vacant), field_default("is_external", &R::is_external),
      field_default_nullable("agent_id", &R::agent_id), field_default("is_primary_for_unit", &R::is_primary_for_unit),
      field_default_nullable("unit_id", &R::unit_id),
      field_default("auto_suspend_on_vacancy", &R::auto_suspend_on_vacancy));
};

// A team must name its lead role, but may leave out roles, which then stays an empty list.
template <>
struct rudivir::core::RecordTraits<rudivir::zelk::TeamConfig> {
  using R = rudivir::zelk::TeamConfig;
  static constexpr std::string_view name = "TeamConfig";
  static constexpr auto fields = std::make_tuple(field("id", &R::id), field("name", &R::name),
                                                 field("lead_role_id", &R::lead_role_id),
                                                 field_default("roles", &R::roles));
};

// The type nests in itself through departments. That key has a default, as teams and roles do, so
// the innermost department can simply omit it.
template <>
struct rudivir::core::RecordTraits<rudivir::zelk::DepartmentConfig> {
  using R = rudivir::zelk::DepartmentConfig;
  static constexpr std::string_view name = "DepartmentConfig";
  static constexpr auto fields = std::make_tuple(
      field("id", &R::id), field("name", &R::name), field("head_role_id", &R::head_role_id),
      field_default("teams", &R::teams), field_default("roles", &R::roles),
      field_default("departments", &R::departments));
};

// Unlike the nested lists, departments has no default here: a document without the key is refused,
// while an explicit empty list is accepted.
template <>
struct rudivir::core::RecordTraits<rudivir::zelk::OrgDefinition> {
  using R = rudivir::zelk::OrgDefinition;
  static constexpr std::string_view name = "OrgDefinition";
  static constexpr auto fields =
      std::make_tuple(field("org_id", &R::org_id), field("name", &R::name), field("departments", &R::departments));
};

namespace rudivir::zelk {

namespace {

// Picks the write_debug overload by the element type, so one template serves roles, teams and
// departments. An empty vector still opens and closes its list, which keeps the field visible in
// the output.
template <class T>
void list(core::DebugWriter& w, std::string_view name, const std::vector<T>& items) {
  w.field(name);
  w.begin_list();
  for (const T& item : items) {
    w.entry();
    write_debug(w, item);
  }
  // Closes the list only; the caller's own end closes the surrounding struct, so every begin needs
  // exactly one end.
  w.end();
}

}  // namespace

// The fields follow the declaration order of the struct by hand; nothing ties this sequence to the
// field list above.
void write_debug(core::DebugWriter& w, const RoleConfig& v) {
  w.begin_struct("RoleConfig");
  w.field_str("id", v.id);
  w.field_str("name", v.name);
  w.field_optional_str("reports_to_role_id", v.reports_to_role_id);
  w.field("is_vacant");
  w.boolean(v.is_vacant);
  w.field("is_external");
  w.boolean(v.is_external);
  w.field_optional_str("agent_id", v.agent_id);
  w.field("is_primary_for_unit");
  w.boolean(v.is_primary_for_unit);
  w.field_optional_str("unit_id", v.unit_id);
  w.field("auto_suspend_on_vacancy");
  w.boolean(v.auto_suspend_on_vacancy);
  w.end();
}

void write_debug(core::DebugWriter& w, const TeamConfig& v) {
  w.begin_struct("TeamConfig");
  w.field_str("id", v.id);
  w.field_str("name", v.name);
  w.field_str("lead_role_id", v.lead_role_id);
  list(w, "roles", v.roles);
  w.end();
}

void write_debug(core::DebugWriter& w, const DepartmentConfig& v) {
  w.begin_struct("DepartmentConfig");
  w.field_str("id", v.id);
  w.field_str("name", v.name);
  w.field_str("head_role_id", v.head_role_id);
  list(w, "teams", v.teams);
  list(w, "roles", v.roles);
  // Recursion: list calls this same overload for each nested department and stops at one whose
  // list is empty.
  list(w, "departments", v.departments);
  w.end();
}

void write_debug(core::DebugWriter& w, const OrgDefinition& v) {
  w.begin_struct("OrgDefinition");
  w.field_str("org_id", v.org_id);
  w.field_str("name", v.name);
  list(w, "departments", v.departments);
  w.end();
}

// A single writer is handed down through all the nested calls, so the whole tree lands in out in
// one pass.
std::string debug_text(const OrgDefinition& v, bool alternate) {
  std::string out;
  core::DebugWriter w(out, alternate);
  write_debug(w, v);
  return out;
}

}  // namespace rudivir::zelk

namespace rudivir::core {

JsonResult JsonCodec<zelk::RoleConfig>::read(JsonReader& r, zelk::RoleConfig& out) { return read_record(r, out); }

// Reading goes through the field list but writing does not, so each key here must match its
// declared name exactly. A misspelt optional or flag key would be skipped as unknown on reading
// and the value silently lost to its default.
void JsonCodec<zelk::RoleConfig>::write(JsonWriter& w, const zelk::RoleConfig& v) {
  // All nine fields, absent texts as null.
  using Opt = JsonCodec<std::optional<std::string>>;
  w.begin_object();
  w.key("id");
  w.string(v.id);
  w.key("name");
  w.string(v.name);
  w.key("reports_to_role_id");
  Opt::write(w, v.reports_to_role_id);
  w.key("is_vacant");
  w.boolean(v.is_vacant);
  w.key("is_external");
  w.boolean(v.is_external);
  w.key("agent_id");
  Opt::write(w, v.agent_id);
  w.key("is_primary_for_unit");
  w.boolean(v.is_primary_for_unit);
  w.key("unit_id");
  Opt::write(w, v.unit_id);
  w.key("auto_suspend_on_vacancy");
  w.boolean(v.auto_suspend_on_vacancy);
  w.end_object();
}

JsonResult JsonCodec<zelk::TeamConfig>::read(JsonReader& r, zelk::TeamConfig& out) { return read_record(r, out); }
void JsonCodec<zelk::TeamConfig>::write(JsonWriter& w, const zelk::TeamConfig& v) { write_record(w, v); }

JsonResult JsonCodec<zelk::DepartmentConfig>::read(JsonReader& r, zelk::DepartmentConfig& out) {
  return read_record(r, out);
}
void JsonCodec<zelk::DepartmentConfig>::write(JsonWriter& w, const zelk::DepartmentConfig& v) {
  write_record(w, v);
}

JsonResult JsonCodec<zelk::OrgDefinition>::read(JsonReader& r, zelk::OrgDefinition& out) {
  return read_record(r, out);
}
void JsonCodec<zelk::OrgDefinition>::write(JsonWriter& w, const zelk::OrgDefinition& v) { write_record(w, v); }

}  // namespace rudivir::core

namespace rudivir::core {

// Uses the same declarations as JSON, so required keys and defaults agree in both formats: a YAML
// role with only id and name reads with all four flags false and no optional texts.
YamlResult YamlCodec<zelk::RoleConfig>::read(const YamlNode& node, zelk::RoleConfig& out) {
  return read_yaml_record(node, out);
}
YamlResult YamlCodec<zelk::TeamConfig>::read(const YamlNode& node, zelk::TeamConfig& out) {
  return read_yaml_record(node, out);
}
YamlResult YamlCodec<zelk::DepartmentConfig>::read(const YamlNode& node, zelk::DepartmentConfig& out) {
  return read_yaml_record(node, out);
}
YamlResult YamlCodec<zelk::OrgDefinition>::read(const YamlNode& node, zelk::OrgDefinition& out) {
  return read_yaml_record(node, out);
}

}  // namespace rudivir::core
