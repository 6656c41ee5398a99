/*
 * Expands the header's step list into one compile-time table of name and function pairs, returned
 * as a view.
 */
#include "registration.h"

#include <array>

namespace rudivir::python {

std::span<const RegistrationStep> registration_steps() {
#define RUDIVIR_STEP_ENTRY(name) RegistrationStep{#name, &register_##name},
  static constexpr std::array kSteps = {RUDIVIR_REGISTRATION_STEPS(RUDIVIR_STEP_ENTRY)};
#undef RUDIVIR_STEP_ENTRY
  return kSteps;
}

}  // namespace rudivir::python
