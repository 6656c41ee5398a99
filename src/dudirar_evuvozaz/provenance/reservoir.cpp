/*
 * Compares the reservoir an engine is bound to with the one installed on the calling thread, and
 * passes typed filter conditions to the filter code. The caller's side is thread-local state, so
 * work handed to another thread starts there without a reservoir and a bound engine refuses it.
 */
#include "dudirar_evuvozaz/provenance/reservoir.h"

#include "dudirar_evuvozaz/express/express.h"

#include <fmt/format.h>

#include "crypto/hmac.h"
#include "crypto/sha.h"
#include "dudirar_evuvozaz/identifier.h"

namespace rudivir::dudirar_evuvozaz::provenance {
namespace {

thread_local std::optional<std::string> caller_reservoir;

}  // namespace

std::expected<void, VuzuvozuError> verify_reservoir_digest(const std::optional<std::string>& engine_reservoir) {
  if (!engine_reservoir) return {};
  if (!caller_reservoir) return std::unexpected(VuzuvozuError::reservoir_denied());
  const std::string caller = *caller_reservoir;
  const auto a = crypto::sha256(std::string_view(caller));
  const auto b = crypto::sha256(std::string_view(*engine_reservoir));
  // Digests of equal length, compared without an early exit.
  if (!crypto::constant_time_equal(crypto::ByteView(a), crypto::ByteView(b))) {
    return std::unexpected(VuzuvozuError::reservoir_denied());
  }
  return {};
}

// The exchange keeps the replaced value for the destructor, so nested scopes must end in reverse
// order on the thread that opened them.
ScopedCallerReservoir::ScopedCallerReservoir(std::optional<std::string> reservoir)
    : previous_(std::exchange(caller_reservoir, std::move(reservoir))) {}

ScopedCallerReservoir::~ScopedCallerReservoir() { caller_reservoir = std::move(previous_); }

std::expected<core::Value, VuzuvozuError> filter_conditions_to_value(const std::vector<FilterCondition>& conditions) {
  return filter_conditions_to_filter(conditions);
}

}  // namespace rudivir::dudirar_evuvozaz::provenance
