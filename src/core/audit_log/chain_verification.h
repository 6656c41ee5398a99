// ChainVerificationResult: the verdict of walking a hash chain, and its JSON form
// ({"status":"verified","entries_checked":3}, {"status":"failed",
// "entries_checked":1,"first_invalid_sequence":1,"error_message":"..."} or
// {"status":"not_determined"}).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_writer.h"

namespace rudivir::core {

struct ChainVerificationResult {
  enum class Status : std::uint8_t { Verified, Failed, NotDetermined };

  Status status = Status::NotDetermined;
  std::uint64_t entries_checked = 0;         // Verified, Failed (entries before the failure)
  std::uint64_t first_invalid_sequence = 0;  // Failed
  std::string error_message;                 // Failed

  static ChainVerificationResult verified(std::uint64_t entries_checked) {
    return {Status::Verified, entries_checked, 0, {}};
  }
  static ChainVerificationResult failed(std::string error_message, std::uint64_t entries_checked,
                                        std::uint64_t first_invalid_sequence) {
    return {Status::Failed, entries_checked, first_invalid_sequence, std::move(error_message)};
  }
  static ChainVerificationResult not_determined() { return {}; }

  // Only a verified walk counts; not determined is neither verified nor failed.
  bool is_verified() const noexcept { return status == Status::Verified; }
  bool is_failed() const noexcept { return status == Status::Failed; }
  // "verified", "failed", "not_determined".
  std::string_view status_text() const noexcept;

  void write_json(JsonWriter& w) const;
  std::string to_json() const;

  friend bool operator==(const ChainVerificationResult&, const ChainVerificationResult&) = default;
};

}  // namespace rudivir::core
