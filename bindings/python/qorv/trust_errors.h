// What the trust-chain classes share: engine errors turned into Python exceptions
// (the typed mapping onto the six trust exception classes, or a ValueError carrying
// the engine's own text), the capability-name parser and the trust-level check.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string_view>

#include "qorv/field_forms.h"
#include "qorv/qorv_error.h"

namespace rudivir::python {

// Raises the trust exception class of the error's kind with its kind name, fingerprint
// and display length; the display text itself never reaches Python.
[[noreturn]] void raise_qorv_error(const qorv::QorvError& error);
// Raises ValueError with the engine's display text.
[[noreturn]] void raise_qorv_value_error(const qorv::QorvError& error);

// The action kind of an exact, case-sensitive capability name; ValueError
// "unknown capability: '<text>'" otherwise.
qorv::ActionType parse_action_type(std::string_view name);

// A trust level argument: an integer 0 to 255 (OverflowError outside), noted with `name`.
std::uint8_t trust_level_argument(pybind11::handle object, std::string_view name);
// ValueError "trust level must be 0-4, got <n>" above 4.
void check_trust_level(std::uint8_t level);

}  // namespace rudivir::python
