#include "nodes/data/params.h"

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
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(*value->as_str());
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

core::ValueMap counted_result(core::Value result, std::uint64_t count) {
  core::ValueMap out;
  out.insert("result", std::move(result));
  out.insert("success", core::Value(true));
  out.insert("count", core::Value(count));
  return out;
}

}  // namespace rudivir::nodes::data
