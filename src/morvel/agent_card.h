// The agent framework's own capability card: what an agent of this program publishes so
// that other agents of the program can find it. Not the card an agent-to-agent service
// serves to the outside.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "core/value.h"
#include "morvel/llm/error.h"

namespace rudivir::morvel {

struct AgentCard {
  std::string id;  // a random version-4 UUID, lower-case hyphenated
  std::string name;
  std::string description;
  std::vector<std::string> capabilities;  // in the order added
  // Stored and copied unchanged; nothing in the registry reads them.
  core::ValueMap input_schema;
  core::ValueMap output_schema;
  core::ValueMap metadata;

  // A card with a fresh identifier and empty capability list and objects; fails only when
  // the random generator does.
  static std::expected<AgentCard, MorvelError> create(std::string name, std::string description);
  friend bool operator==(const AgentCard&, const AgentCard&) = default;
};

}  // namespace rudivir::morvel
