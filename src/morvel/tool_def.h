// The tools an agent offers a model: their parameters, their asynchronous handlers, and
// the two forms in which a tool is described to a model.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "morvel/llm/chat.h"
#include "morvel/llm/error.h"

namespace rudivir::morvel {

// Stored tags 0 to 5.
enum class ToolParamType : std::uint8_t { String, Integer, Number, Boolean, Object, Array };

// "string", "integer", "number", "boolean", "object", "array".
std::string_view tool_param_type_name(ToolParamType type) noexcept;

struct ToolParam {
  std::string name;
  ToolParamType param_type = ToolParamType::String;
  std::optional<std::string> description;
  bool required = false;
  // The closed set of values the parameter may take; absent when it is free.
  std::optional<std::vector<std::string>> allowed_values;
};

struct ToolDef {
  // Takes the call's argument map; yields the tool's output or the failure the model reads.
  using Handler = std::function<boost::asio::awaitable<std::expected<core::Value, MorvelError>>(core::ValueMap arguments)>;

  std::string name;
  std::string description;
  std::vector<ToolParam> params;
  Handler handler;

  // The description the client sends: parameters in declaration order, a later parameter
  // of the same name replacing the earlier property; "required" in declaration order.
  ToolDefinition definition(bool with_enums = true) const;
};

// {"function":{"description","name","parameters":{"properties","required","type":"object"}},
//  "type":"function"}; property objects carry "type", "description" and "enum" when set.
core::Value to_openai_schema(const ToolDef& tool);
// {"description","input_schema":{"properties","required","type":"object"},"name"}; never "enum".
core::Value to_anthropic_schema(const ToolDef& tool);

}  // namespace rudivir::morvel
