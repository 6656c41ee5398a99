// The errors of metering: the engine's error and the fork-subscription validation error.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "metering/usage_event.h"

namespace rudivir::metering {

struct ForkSubscriptionError {
  enum class Kind {
    EmptyTenant,
    EmptyForkId,
    EmptyPlan,
    NegativeUnitPrice,          // `price` in canonical minor units
    ReservedCharacter,          // `field` names the field
    UnresolvableBillingPeriod,
    KeyDerivation,              // `detail` is the anchor library's error text
  };
  Kind kind = Kind::EmptyTenant;
  std::int64_t price = 0;
  std::string field;
  std::string detail;

  std::string to_string() const;
};

struct MeteringError {
  enum class Kind { Rejected, ForkRejected, Store, Attestation };
  Kind kind = Kind::Store;
  UsageEventError rejected;         // Rejected
  ForkSubscriptionError fork;       // ForkRejected
  std::string message;              // Store, Attestation

  static MeteringError from(UsageEventError error);
  static MeteringError from(ForkSubscriptionError error);
  static MeteringError store(std::string message);
  static MeteringError attestation(std::string message);

  // The variant's prefix followed by the inner text, e.g.
  // "metering dedup store failure: connection refused".
  std::string to_string() const;
};

}  // namespace rudivir::metering
