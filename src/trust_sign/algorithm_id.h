// The algorithm identifier tokens that signed records carry in their `alg_id` member:
// a fixed table in which "qorv-v1" is the only token accepted for signing and verifying.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace rudivir::trust_sign {

inline constexpr std::string_view kActiveAlgorithm = "qorv-v1";

enum class AlgorithmStatus { Active, Reserved, ReservedUnregistered, Unregistered };

// Exact, case-sensitive lookup; any token not in the table (the empty one included) is
// Unregistered.
AlgorithmStatus algorithm_status(std::string_view token) noexcept;
// "active", "reserved", "reserved-unregistered", "unregistered".
std::string_view status_word(AlgorithmStatus status) noexcept;

struct AlgorithmError {
  std::string token;
  AlgorithmStatus status = AlgorithmStatus::Unregistered;
  // "unsupported-algorithm: "<token>" is <status>; active tokens are ["qorv-v1"]".
  std::string to_string() const;
};

// Succeeds for the active token only.
std::expected<void, AlgorithmError> require_active_algorithm(std::string_view token);

}  // namespace rudivir::trust_sign
