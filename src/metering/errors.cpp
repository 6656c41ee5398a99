/*
 * Builds the metering errors and renders them as text. The factories set `kind` together with the
 * one member that belongs to it, and rendering reads only that member, so the two must stay in
 * step.
 */
#include "metering/errors.h"

#include <fmt/format.h>

namespace rudivir::metering {

std::string ForkSubscriptionError::to_string() const {
  switch (kind) {
    case Kind::EmptyTenant:
      return "fork subscription rejected: tenant_id must be a non-empty, non-whitespace value";
    case Kind::EmptyForkId:
      return "fork subscription rejected: fork_id must be a non-empty, non-whitespace value";
    case Kind::EmptyPlan:
      return "fork subscription rejected: plan must be a non-empty, non-whitespace value";
    case Kind::NegativeUnitPrice:
      // A price of -5 reads "(got -5 canon minor units)".
      return fmt::format(
          "fork subscription rejected: unit price must not be negative (got {} canon minor "
          "units)",
          price);
    case Kind::ReservedCharacter:
      return fmt::format(
          "fork subscription rejected: {} must not contain ':' or control characters", field);
    case Kind::UnresolvableBillingPeriod:
      return "fork subscription rejected: billing period has no resolvable window start";
    case Kind::KeyDerivation:
      return fmt::format(
          "fork subscription rejected: canonical idempotency-key derivation failed: {}", detail);
  }
  // Reached only when `kind` holds a value outside the enumerators; the text is then empty.
  return {};
}

MeteringError MeteringError::from(UsageEventError error) {
  MeteringError e;
  e.kind = Kind::Rejected;
  e.rejected = std::move(error);
  return e;
}

MeteringError MeteringError::from(ForkSubscriptionError error) {
  MeteringError e;
  e.kind = Kind::ForkRejected;
  e.fork = std::move(error);
  return e;
}

MeteringError MeteringError::store(std::string message) {
  MeteringError e;
  e.kind = Kind::Store;
  // The message comes without a prefix, since to_string puts "metering dedup store failure: " in
  // front.
  e.message = std::move(message);
  return e;
}

MeteringError MeteringError::attestation(std::string message) {
  MeteringError e;
  e.kind = Kind::Attestation;
  e.message = std::move(message);
  return e;
}

std::string MeteringError::to_string() const {
  switch (kind) {
    case Kind::Rejected: return fmt::format("metering rejected: {}", rejected.to_string());
    case Kind::ForkRejected:
      // Both levels keep their prefix, so an empty plan reads "fork subscription metering
      // rejected: fork subscription rejected: plan must be a non-empty, non-whitespace value".
      return fmt::format("fork subscription metering rejected: {}", fork.to_string());
    case Kind::Store: return fmt::format("metering dedup store failure: {}", message);
    case Kind::Attestation: return fmt::format("metering attestation failure: {}", message);
  }
  return {};
}

}  // namespace rudivir::metering
