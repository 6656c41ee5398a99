// Small helpers the data-store nodes share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/node.h"
#include "core/value.h"

namespace rudivir::nodes::data {

// The registered metadata of these nodes lists names, kinds and required flags only;
// the node instances keep the descriptions (and defaults).
std::vector<core::ParamDef> without_descriptions(std::vector<core::ParamDef> params);

// The text of a String value; nothing for any other kind or an absent value.
std::optional<std::string> text_of(const core::Value* value);


// The outputs of the in-process store nodes: `result`, `success` (true) and `count`.
core::ValueMap counted_result(core::Value result, std::uint64_t count);

// Integer or Float, and its value as a double (precision lost beyond 2^53).
inline bool is_number(const core::Value& v) noexcept { return v.is_integer() || v.is_float(); }
inline double number_value(const core::Value& v) noexcept {
  return v.is_integer() ? static_cast<double>(v.integer_unchecked()) : v.float_unchecked();
}

}  // namespace rudivir::nodes::data
