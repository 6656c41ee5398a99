/*
 * Trims parameter definitions for registration, reads text out of optional values and builds the
 * uniform success map of the store nodes.
 */
#include "nodes/data/params.h"
#include "core/unicode_case.h"

#include <utility>

namespace rudivir::nodes::data {

std::vector<core::ParamDef> without_descriptions(std::vector<core::ParamDef> params) {
  for (auto& p : params) {
    p.description.reset();
    p.default_value.reset();
  }
  return params;
}

std::optional<std::string> text_of(const core::Value* value) {
  // The null test comes first, so the result of a map lookup can be passed in unchecked.
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(*value->as_str());
}

core::ValueMap counted_result(core::Value result, std::uint64_t count) {
  core::ValueMap out;
  out.insert("result", std::move(result));
  out.insert("success", core::Value(true));
  out.insert("count", core::Value(count));
  return out;
}

}  // namespace rudivir::nodes::data
