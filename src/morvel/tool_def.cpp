/*
 * Turns a tool's parameter list into a common definition and renders that in two shapes for
 * models. Both renderings pass through the same definition and JSON builder, so a change to either
 * step reaches both.
 */
#include "morvel/tool_def.h"

namespace rudivir::morvel {

using core::Value;
using core::ValueArray;
using core::ValueMap;

std::string_view tool_param_type_name(ToolParamType type) noexcept {
  switch (type) {
    case ToolParamType::String: return "string";
    case ToolParamType::Integer: return "integer";
    case ToolParamType::Number: return "number";
    case ToolParamType::Boolean: return "boolean";
    case ToolParamType::Object: return "object";
    case ToolParamType::Array: return "array";
  }
  // Reached only when the value matches no enumerator, for example a cast from 9.
  return "string";
}

ToolDefinition ToolDef::definition(bool with_enums) const {
  ToolDefinition out{name, description, {}, {}};
  for (const auto& param : params) {
    ValueMap property{{"type", Value(std::string(tool_param_type_name(param.param_type)))}};
    if (param.description) property.insert("description", Value(*param.description));
    // A list that is present but empty still writes an empty "enum"; only an absent one omits the
    // key.
    if (with_enums && param.allowed_values) {
      ValueArray values;
      values.reserve(param.allowed_values->size());
      for (const auto& value : *param.allowed_values) values.emplace_back(value);
      property.insert("enum", Value(std::move(values)));
    }
    out.properties.insert(param.name, Value(std::move(property)));
    if (param.required) out.required.push_back(param.name);
  }
  return out;
}

Value to_openai_schema(const ToolDef& tool) { return tool_definitions_json(tool.definition()); }

Value to_anthropic_schema(const ToolDef& tool) {
  // The same parameters object as the function-calling form, without enums.
  Value function = tool_definitions_json(tool.definition(false));
  // The lookups are dereferenced unchecked, so the builder must keep returning an object with
  // "parameters" inside "function". Moving out is fine because the local value is not used again.
  Value parameters = std::move(*function.as_object()->get("function")->as_object()->get("parameters"));
  return Value(ValueMap{{"name", Value(tool.name)}, {"description", Value(tool.description)},
                        {"input_schema", std::move(parameters)}});
}

}  // namespace rudivir::morvel
