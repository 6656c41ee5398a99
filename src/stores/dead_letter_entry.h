// DeadLetterEntry: one failed workflow run handed to a dead-letter queue: what ran,
// why it failed, what it was given and the outputs of the nodes that had finished.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/value.h"

namespace rudivir::stores {

struct DeadLetterEntry {
  // Empty until pushed; push assigns a random UUID when it is empty.
  std::string id;
  std::string run_id;
  std::string workflow_hash;
  std::string error;
  core::ValueMap inputs;
  // Outputs of the completed nodes by node id; the order carries no meaning.
  std::unordered_map<std::string, core::ValueMap> partial_results;
  // Only stored and returned; no queue operation changes it.
  std::uint32_t retry_count = 0;
  std::string failed_at;  // utc_now_text form

  // No id, empty inputs and results, retry_count 0, failed_at now.
  static DeadLetterEntry create(std::string run_id, std::string workflow_hash, std::string error);

  friend bool operator==(const DeadLetterEntry&, const DeadLetterEntry&) = default;
};

}  // namespace rudivir::stores
