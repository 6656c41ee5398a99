// The organisation definition: departments (which nest), teams and roles, with
// the ids by which other records name them. Plain values.
//
// JSON: every field written in declaration order with no whitespace, absent
// optional texts as null, empty lists as []; reading takes keys in any order,
// skips unknown keys, refuses a repeated known key, defaults the lists of a
// department or team and the four flags of a role, and requires org_id, name and
// departments of the organisation.
//
// Debug form: OrgDefinition { org_id: "o", name: "Org", departments: [...] }, or
// one field per line in the alternate form; nested records the same way.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/record.h"

namespace rudivir::core {
class DebugWriter;
}  // namespace rudivir::core

namespace rudivir::zelk {

struct RoleConfig {
  std::string id;
  std::string name;
  std::optional<std::string> reports_to_role_id;
  bool is_vacant = false;
  bool is_external = false;
  std::optional<std::string> agent_id;
  bool is_primary_for_unit = false;
  std::optional<std::string> unit_id;
  // When vacant, the roles below it are suspended.
  bool auto_suspend_on_vacancy = false;

  friend bool operator==(const RoleConfig&, const RoleConfig&) = default;
};

struct TeamConfig {
  std::string id;
  std::string name;
  std::string lead_role_id;
  std::vector<RoleConfig> roles;

  friend bool operator==(const TeamConfig&, const TeamConfig&) = default;
};

struct DepartmentConfig {
  std::string id;
  std::string name;
  std::string head_role_id;
  std::vector<TeamConfig> teams;
  std::vector<RoleConfig> roles;
  std::vector<DepartmentConfig> departments;

  friend bool operator==(const DepartmentConfig&, const DepartmentConfig&) = default;
};

struct OrgDefinition {
  std::string org_id;
  std::string name;
  std::vector<DepartmentConfig> departments;

  friend bool operator==(const OrgDefinition&, const OrgDefinition&) = default;
};

void write_debug(core::DebugWriter& w, const RoleConfig& v);
void write_debug(core::DebugWriter& w, const TeamConfig& v);
void write_debug(core::DebugWriter& w, const DepartmentConfig& v);
void write_debug(core::DebugWriter& w, const OrgDefinition& v);
std::string debug_text(const OrgDefinition& v, bool alternate = false);

}  // namespace rudivir::zelk

namespace rudivir::core {

template <>
struct JsonCodec<zelk::RoleConfig> {
  static JsonResult read(JsonReader& r, zelk::RoleConfig& out);
  static void write(JsonWriter& w, const zelk::RoleConfig& v);
};
template <>
struct JsonCodec<zelk::TeamConfig> {
  static JsonResult read(JsonReader& r, zelk::TeamConfig& out);
  static void write(JsonWriter& w, const zelk::TeamConfig& v);
};
template <>
struct JsonCodec<zelk::DepartmentConfig> {
  static JsonResult read(JsonReader& r, zelk::DepartmentConfig& out);
  static void write(JsonWriter& w, const zelk::DepartmentConfig& v);
};
template <>
struct JsonCodec<zelk::OrgDefinition> {
  static JsonResult read(JsonReader& r, zelk::OrgDefinition& out);
  static void write(JsonWriter& w, const zelk::OrgDefinition& v);
};

}  // namespace rudivir::core
