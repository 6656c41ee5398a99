// WorkflowTemplate: a workflow definition whose node configurations hold "{{name}}"
// placeholders, with default parameter values. Instantiating substitutes them and
// yields an ordinary definition (without the template's cycle groups).
//
// A string that is one placeholder as a whole ("{{count}}", blanks around allowed)
// takes the parameter's value of any kind; placeholders inside a longer text need
// string parameters.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/value.h"
#include "core/workflow_definition.h"

namespace rudivir::core {

struct TemplateError {
  enum class Kind : std::uint8_t { MissingParameter, ParameterTypeMismatch, OutputTooLarge };
  Kind kind;
  std::string name;  // the parameter; for OutputTooLarge the placeholder that passed the cap

  // "missing parameter: {name}" /
  // "parameter type mismatch for '{name}': expected string for string interpolation" /
  // "substituting '{name}' makes a text longer than 16777216 bytes"
  std::string message() const;
  friend bool operator==(const TemplateError&, const TemplateError&) = default;
};

class WorkflowTemplate {
 public:
  explicit WorkflowTemplate(WorkflowDefinition definition) : definition_(std::move(definition)) {}
  // Reads the definition JSON; defaults, name and description start empty.
  static std::expected<WorkflowTemplate, JsonError> from_definition_json(std::string_view text);

  WorkflowTemplate& with_name(std::string name) {
    name_ = std::move(name);
    return *this;
  }
  WorkflowTemplate& with_description(std::string description) {
    description_ = std::move(description);
    return *this;
  }
  // Replaces the defaults.
  WorkflowTemplate& with_defaults(ValueMap defaults) {
    defaults_ = std::move(defaults);
    return *this;
  }

  const WorkflowDefinition& definition() const noexcept { return definition_; }
  const ValueMap& defaults() const noexcept { return defaults_; }
  const std::string& name() const noexcept { return name_; }
  const std::string& description() const noexcept { return description_; }

  // Every placeholder name of every node configuration, once each, in byte order.
  std::vector<std::string> parameters() const;

  // Call values override defaults; the first failure (in node order, then key order)
  // ends the instantiation.
  std::expected<WorkflowDefinition, TemplateError> instantiate(const ValueMap& values) const;

  // {"definition":…,"defaults":…,"name":…,"description":…}
  std::string to_json() const;
  static std::expected<WorkflowTemplate, JsonError> from_json(std::string_view text);

  friend bool operator==(const WorkflowTemplate&, const WorkflowTemplate&) = default;

 private:
  WorkflowDefinition definition_;
  ValueMap defaults_;
  std::string name_;
  std::string description_;
};

// The placeholder names in a text, in order of appearance, repeats included.
std::vector<std::string_view> placeholder_names(std::string_view text);

// The longest text one string's substitution may produce.
inline constexpr std::size_t kMaxSubstitutedBytes = std::size_t{16} << 20;

// Substitutes the placeholders of one configuration value under a parameter map. A
// string is rebuilt in one pass over its own text: a substituted value is never scanned
// again, so a value holding "{{x}}" stays literal.
std::expected<Value, TemplateError> substitute_placeholders(const Value& value,
                                                            const ValueMap& parameters);

}  // namespace rudivir::core
