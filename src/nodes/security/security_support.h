// Routines the security nodes share: reading byte inputs, required text inputs, and the
// text encodings and sanitisers their runs apply.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/node.h"
#include "core/shared_text.h"
#include "core/value.h"

namespace rudivir::nodes::security {

// A String gives its UTF-8 bytes, Bytes their own buffer (shared, not copied); any other
// kind is InvalidInput naming `name`, expected "Bytes or String", got the debug form.
std::expected<core::SharedBytes, core::NodeError> bytes_from_value(const core::Value& value,
                                                                   std::string_view name);

// The input read by bytes_from_value; absent is MissingInput `name`.
std::expected<core::SharedBytes, core::NodeError> required_bytes(const core::ValueMap& inputs,
                                                                 std::string_view name);

// The input's text when it is a String; absent or another kind is MissingInput `name`.
std::expected<std::string_view, core::NodeError> required_text(const core::ValueMap& inputs,
                                                               std::string_view name);
// The input's text when it is a String, else nothing.
const core::SharedText* optional_text(const core::ValueMap& inputs, std::string_view name);

// Two lower-case hexadecimal digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

// The text as a JSON string literal with its quotes; only ", \ and controls are escaped.
std::string json_string_literal(std::string_view text);

// Every byte but an ASCII letter or digit becomes "%" and two upper-case hex digits.
std::string percent_encode_all(std::string_view text);

// Each cleans a text and returns it with one note per kind of change, in order.
std::pair<std::string, std::vector<std::string>> sanitize_url(std::string_view text);
std::pair<std::string, std::vector<std::string>> sanitize_filename(std::string_view text);

// A list of notes as an Array of Strings.
core::Value notes_value(const std::vector<std::string>& notes);

}  // namespace rudivir::nodes::security
