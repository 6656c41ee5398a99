// Checks of text that Python hands to the engine where a bad value would only fail later:
// bind addresses and allowed origins (the platform's checks, orlan/address_checks.h) and
// classification-level names (the governance engine's parser), raised as ValueError with
// the interpreter lock held; plus two small routines other binding areas share (the
// deprecation warning of `valid` on chain verification results, and SQLite URLs that create
// their database file).
#pragma once

#include <pybind11/pybind11.h>

#include <span>
#include <string>
#include <string_view>

#include "zelk/clearance.h"

namespace rudivir::python {

void validate_bind_address(std::string_view addr);
void validate_allowed_origins(std::span<const std::string> origins);
// zelk::parse_classification_level; otherwise ValueError "unknown classification level:
// '<text>'" with the text as given.
zelk::ClassificationLevel py_parse_classification_level(std::string_view text);

// warnings.warn(<class>.valid deprecation text, DeprecationWarning); throws the warning's
// error when warnings are errors.
void warn_deprecated_valid(std::string_view class_name, std::string_view status);

// A file-backed "sqlite:" URL with "mode=rwc" appended (after "?" or "&"); anything else
// (in-memory, already has "mode=", another scheme) is returned unchanged.
std::string sqlite_url_with_create_mode(std::string url);

}  // namespace rudivir::python
