// The marker that a chain of trust starts with a human: who, in which role, with an
// optional attestation, and when the origin was recorded.
#pragma once

#include <optional>
#include <string>

#include "core/timestamp.h"

namespace rudivir::qorv {

struct HumanOrigin {
  std::string identity;
  std::string role;
  std::optional<std::string> attestation;
  core::Timestamp created_at;
  friend bool operator==(const HumanOrigin&, const HumanOrigin&) = default;
};

inline HumanOrigin new_human_origin(std::string identity, std::string role, std::optional<std::string> attestation) {
  return HumanOrigin{std::move(identity), std::move(role), std::move(attestation), core::Timestamp::now()};
}

}  // namespace rudivir::qorv
