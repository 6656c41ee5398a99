/*
 * Makes a new agent card, drawing the random id first so that a failure there returns an error
 * before anything is filled in.
 */
#include "morvel/agent_card.h"

#include "core/uuid.h"

namespace rudivir::morvel {

std::expected<AgentCard, MorvelError> AgentCard::create(std::string name, std::string description) {
  auto id = core::Uuid::new_v4();
  if (!id) return std::unexpected(MorvelError::other(id.error()));
  AgentCard card;
  card.id = id->hyphenated();
  card.name = std::move(name);
  card.description = std::move(description);
  return card;
}

}  // namespace rudivir::morvel
