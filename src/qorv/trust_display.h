// Display texts of trust values written for people (representations and messages),
// which differ in places from their JSON spellings: the posture "pseudo_agent"
// displays as "pseudo", capabilities display in lower case.
#pragma once

#include <string>
#include <string_view>

#include "qorv/field_forms.h"
#include "qorv/qorv_error.h"
#include "governance/posture.h"

namespace rudivir::qorv {

// "llm_call" ... "trust_management".
std::string_view capability_text(ActionType capability) noexcept;
// "pseudo", "supervised", "shared_planning", "continuous_insight", "delegated".
std::string_view posture_display_text(governance::PostureLevel posture) noexcept;

// The error of the append-only audit-event store.
struct AppendOnlyStoreError {
  enum class Kind { Storage, ChainVerification, UpdateRefused, DeleteRefused, DuplicateEvent, InvalidDuration };
  Kind kind = Kind::Storage;
  std::string text;    // the storage message, or the event id
  std::string reason;  // chain verification only
  double duration_ms = 0;
  std::string to_string() const;
};

// TrustClockUnverifiable "nonce freshness check failed: <the tracker's error>".
QorvError nonce_freshness_failure(const QorvError& tracker_error);

}  // namespace rudivir::qorv
