// Checks of text that Python hands to the engine where a bad value would only fail later:
// bind addresses, allowed origins and classification-level names; plus two small routines
// other binding areas share (the deprecation warning of `valid` on chain verification
// results, and SQLite URLs that create their database file).
//
// The check_* functions are plain C++ and return the ValueError message; the raise_*
// forms (interpreter lock held) raise it.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace rudivir::python {

// Ordered from least to most sensitive.
enum class ClassificationLevel : std::uint8_t { Public, Restricted, Confidential, Secret, TopSecret };

std::expected<void, std::string> check_bind_address(std::string_view addr);
std::expected<void, std::string> check_allowed_origins(std::span<const std::string> origins);
std::expected<void, std::string> check_origin(std::string_view origin);

void validate_bind_address(std::string_view addr);
void validate_allowed_origins(std::span<const std::string> origins);
// Full Unicode lower-casing, then "public", "restricted", "confidential", "secret",
// "top_secret"/"topsecret"; otherwise ValueError "unknown classification level: '<text>'".
ClassificationLevel py_parse_classification_level(std::string_view text);

// warnings.warn(<class>.valid deprecation text, DeprecationWarning); throws the warning's
// error when warnings are errors.
void warn_deprecated_valid(std::string_view class_name, std::string_view status);

// A file-backed "sqlite:" URL with "mode=rwc" appended (after "?" or "&"); anything else
// (in-memory, already has "mode=", another scheme) is returned unchanged.
std::string sqlite_url_with_create_mode(std::string url);

}  // namespace rudivir::python
