/*
 * Sorts algorithm tokens by a fixed table and refuses all but the active one, with an error that
 * carries the token and its status for the message.
 */
#include "trust_sign/algorithm_id.h"

#include <fmt/format.h>

#include "core/json.h"

namespace rudivir::trust_sign {

AlgorithmStatus algorithm_status(std::string_view token) noexcept {
  // Whole tokens are compared, not prefixes: "qorv-v1.1" is Reserved although it begins with the
  // active token.
  if (token == kActiveAlgorithm) return AlgorithmStatus::Active;
  if (token == "qorv-v1.1" || token == "qorv-v2.ml-dsa" || token == "qorv-v2.slh-dsa")
    return AlgorithmStatus::Reserved;
  if (token == "qorv-v2") return AlgorithmStatus::ReservedUnregistered;
  return AlgorithmStatus::Unregistered;
}

std::string_view status_word(AlgorithmStatus status) noexcept {
  switch (status) {
    case AlgorithmStatus::Active: return "active";
    case AlgorithmStatus::Reserved: return "reserved";
    case AlgorithmStatus::ReservedUnregistered: return "reserved-unregistered";
    case AlgorithmStatus::Unregistered: return "unregistered";
  }
  // Reached only by a value outside the enumeration.
  return "unregistered";
}

std::string AlgorithmError::to_string() const {
  // The token is shown as a quoted string, as the record readers show it.
  std::string quoted;
  // Escaping keeps quotes or control characters in a foreign token from garbling the message.
  core::write_json_string(quoted, token);
  return fmt::format("unsupported-algorithm: {} is {}; active tokens are [\"{}\"]", quoted, status_word(status),
                     kActiveAlgorithm);
}

std::expected<void, AlgorithmError> require_active_algorithm(std::string_view token) {
  AlgorithmStatus status = algorithm_status(token);
  if (status == AlgorithmStatus::Active) return {};
  // Copies the token, so the error may outlive the caller's view.
  return std::unexpected(AlgorithmError{std::string(token), status});
}

}  // namespace rudivir::trust_sign
