// Admission checks every data-access entry point runs before it builds SQL: the reservoir
// isolation check (an engine bound to a reservoir serves only callers of that same
// reservoir) and the conversion of typed filter conditions into the filter language, which
// refuses conditions that would be dropped or could match no row.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "dudirar_evuvozaz/error.h"
#include "dudirar_evuvozaz/filter.h"

namespace rudivir::dudirar_evuvozaz::provenance {

// Admits when the engine has no reservoir, or when this thread's caller reservoir has the
// same bytes (SHA-256 digests compared in constant time); otherwise ReservoirDenied.
std::expected<void, VuzuvozuError> verify_reservoir_digest(const std::optional<std::string>& engine_reservoir);

// Installs a caller reservoir on this thread for a scope.
class ScopedCallerReservoir {
 public:
  explicit ScopedCallerReservoir(std::optional<std::string> reservoir);
  ~ScopedCallerReservoir();
  ScopedCallerReservoir(const ScopedCallerReservoir&) = delete;
  ScopedCallerReservoir& operator=(const ScopedCallerReservoir&) = delete;

 private:
  std::optional<std::string> previous_;
};

// One entry per column (a later condition on a column replaces the earlier one).
std::expected<core::Value, VuzuvozuError> filter_conditions_to_value(const std::vector<FilterCondition>& conditions);

}  // namespace rudivir::dudirar_evuvozaz::provenance
