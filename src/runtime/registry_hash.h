// The versioned workflow registry's content hash and version listing. The registry hash is
// 64-bit FNV-1a over the definition's JSON text as 16 lower-case hexadecimal digits; it is not
// the workflow hash that runs record (see workflow_hash in runtime/runtime.h).
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/version_order.h"
#include "core/workflow_definition.h"

namespace rudivir::runtime {

struct VersionInfo {
  std::string name;
  std::string version;
  std::string workflow_hash;
  std::string registered_at;  // left empty by list_versions

  friend bool operator==(const VersionInfo&, const VersionInfo&) = default;
};

// Depends on the order of nodes, connections and configuration keys as the definition holds
// them: only byte-equal JSON texts hash equally.
std::string registry_workflow_hash(const core::WorkflowDefinition& definition);

// 64-bit FNV-1a of `bytes` as 16 lower-case hexadecimal digits.
std::string fnv1a64_hex(std::string_view bytes);

// Whether version `a` orders before `b` ("1.9" before "1.10", "1.0" before "1.0.0").
inline bool compare_versions(std::string_view a, std::string_view b) noexcept {
  return core::compare_versions(a, b) < 0;
}

namespace internal {
inline const core::WorkflowDefinition& definition_of(const core::WorkflowDefinition& d) { return d; }
template <typename Ptr>
  requires requires(const Ptr& p) { *p; }
const core::WorkflowDefinition& definition_of(const Ptr& p) {
  return *p;
}
}  // namespace internal

// The versions registered under `name`, ascending by version, equal versions in the map's
// order. `map` is any map whose key is a (name, version) pair of texts and whose value is a
// WorkflowDefinition or a pointer to one.
template <typename Map>
std::vector<VersionInfo> list_versions(const Map& map, std::string_view name) {
  std::vector<VersionInfo> versions;
  for (const auto& [key, definition] : map) {
    if (std::string_view(key.first) != name) continue;
    versions.push_back(VersionInfo{std::string(key.first), std::string(key.second),
                                   registry_workflow_hash(internal::definition_of(definition)),
                                   std::string()});
  }
  std::stable_sort(versions.begin(), versions.end(), [](const VersionInfo& a, const VersionInfo& b) {
    return compare_versions(a.version, b.version);
  });
  return versions;
}

}  // namespace rudivir::runtime
