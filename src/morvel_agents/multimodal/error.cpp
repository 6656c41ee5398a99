/*
 * Builds the display text from the kind and message, leaving both unchanged.
 */
#include "morvel_agents/multimodal/error.h"

namespace rudivir::morvel_agents {

std::string MultimodalError::display() const {
  if (kind == Kind::Config) return "configuration error: " + message;
  return message;
}

}  // namespace rudivir::morvel_agents
