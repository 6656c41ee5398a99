// Agent and application manifests: the TOML documents that declare an agent (or an
// application made of agents) for deployment and discovery.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvel/agent_card.h"
#include "morvel/agent_errors.h"

namespace rudivir::morvel {

struct GovernanceSection {
  std::optional<std::string> posture;
  std::optional<std::string> constraints;
  std::optional<std::uint64_t> max_budget_microdollars;
  friend bool operator==(const GovernanceSection&, const GovernanceSection&) = default;
};

struct AgentManifest {
  std::string name;
  std::string version;
  std::string module;
  std::string class_name;
  std::optional<std::string> description;
  std::vector<std::string> capabilities;
  std::vector<std::string> tools;
  std::vector<std::string> models;
  std::optional<GovernanceSection> governance;

  // Unknown keys are ignored; a missing required key is "missing field `x`" (the first in
  // declaration order); then validate().
  static std::expected<AgentManifest, ManifestError> from_toml_str(std::string_view text);
  // "'name' must not be empty", then version, module, class_name (after trimming; the
  // stored values stay untrimmed).
  std::expected<void, ManifestError> validate() const;
  // Keys in declaration order, absent optionals left out, arrays always written, the
  // governance table last. A budget above the TOML integer range cannot be written.
  std::expected<std::string, ManifestError> to_toml() const;
  // A card with a fresh id, the name, the description (empty when none), the capabilities
  // in order and metadata holding "version", "module", "class_name", "tools" and "models"
  // when not empty, and "governance" with the fields present when there is a section.
  // Fails only when the random generator does.
  std::expected<AgentCard, MorvelError> to_agent_card() const;
  friend bool operator==(const AgentManifest&, const AgentManifest&) = default;
};

struct AppManifest {
  std::string name;
  std::string version;
  std::optional<std::string> description;
  std::vector<std::string> agents;

  static std::expected<AppManifest, ManifestError> from_toml_str(std::string_view text);
  std::expected<void, ManifestError> validate() const;
  std::expected<std::string, ManifestError> to_toml() const;
  friend bool operator==(const AppManifest&, const AppManifest&) = default;
};

}  // namespace rudivir::morvel
