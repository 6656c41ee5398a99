// The compiled organisation: every role of an OrgDefinition placed at its
// positional address, with its reporting links checked. Departments and teams
// have no nodes of their own; each is represented by its head (or lead) role's
// node, so D1-R1 stands for department 1 and D1-R1-T1-R1 for its first team.
//
//   auto org = compile_org(definition);        // or the first CompileError
//   org->node("D1-R1-T1-R1");                  // exact text, never normalised
//   org->node_by_role_id("lead");
//
// Read-only once built; share it by shared_ptr<const CompiledOrg>.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "governance/address.h"
#include "zelk/org_definition.h"
#include "zelk/zelk_error.h"

namespace rudivir::zelk {

struct OrgNode {
  governance::Address address;
  governance::NodeType node_type = governance::NodeType::Role;
  std::string name;
  std::string node_id;
  std::optional<governance::Address> parent_address;
  std::vector<governance::Address> children;  // in the order compilation added them
  bool is_vacant = false;
  bool is_external = false;
  // Some role above it is vacant and asks for automatic suspension.
  bool is_suspended = false;
  RoleConfig role;
};

struct VacancyStatus {
  std::size_t total_roles = 0;
  std::size_t vacant_roles = 0;
  double vacancy_rate = 0.0;
  std::vector<std::string> vacant_role_ids;  // node-map order

  friend bool operator==(const VacancyStatus&, const VacancyStatus&) = default;
};

struct CompiledOrg {
  std::string org_id;
  std::string name;
  // Keyed by canonical address text, in byte order: D1-R1 < D1-R1-T1-R1 < D10-R1 < D2-R1.
  std::map<std::string, OrgNode, std::less<>> nodes;
  // Configured role id -> address.
  std::map<std::string, governance::Address, std::less<>> role_index;

  std::size_t node_count() const noexcept { return nodes.size(); }
  std::size_t role_count() const noexcept;

  const OrgNode* node(std::string_view address_text) const;
  const OrgNode* node_by_role_id(std::string_view role_id) const;
  // The node_id of a node-map key, else the identifier itself when it is a
  // role id, else none. The address reading wins.
  std::optional<std::string> resolve_role_id(std::string_view identifier) const;
  VacancyStatus vacancy_status() const;
};

std::expected<CompiledOrg, CompileError> compile_org(const OrgDefinition& definition);

}  // namespace rudivir::zelk
