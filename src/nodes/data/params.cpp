#include "nodes/data/params.h"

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

}  // namespace rudivir::nodes::data
