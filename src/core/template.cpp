/*
 * Fills the placeholders in a workflow's node configurations from a parameter map, and reads and
 * writes the template's JSON form. Instantiation lays the call values over a copy of the defaults
 * and passes each config value to substitute_placeholders, which clones it and hands its strings
 * to substitute_string. A string that is one placeholder becomes a clone of the parameter; other
 * text is rebuilt piece by piece with PlaceholderScanner. The same scanner collects the names for
 * parameters() and placeholder_names.
 */
#include "core/template.h"

#include "core/record.h"
#include "core/workflow_definition_json.h"
#include "utf8/utf8.h"

#include <absl/container/btree_set.h>
#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace rudivir::core {
namespace {

constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";

// Walks the placeholders of a text: each call yields the next one with a non-blank
// inner text, or nothing when the scan ends.
struct Placeholder {
  std::size_t begin;  // at "{{"
  std::size_t end;    // past "}}"
  std::string_view name;
};

// Holds only a view, so the text must outlive the scanner and the names it yields. pos_ moves past
// each closing pair before a result is returned, so no placeholder is yielded twice.
class PlaceholderScanner {
 public:
  explicit PlaceholderScanner(std::string_view text) noexcept : text_(text) {}

  std::optional<Placeholder> next() noexcept {
    while (true) {
      const auto open = text_.find(kOpen, pos_);
      if (open == std::string_view::npos) return std::nullopt;
      // Takes the nearest closing pair after the opening one, so nesting is not recognised: "{{a
      // {{b}}" yields the name "a {{b".
      const auto close = text_.find(kClose, open + kOpen.size());
      // An opening pair that is never closed ends the scan, and the rest counts as plain text.
      if (close == std::string_view::npos) return std::nullopt;
      pos_ = close + kClose.size();
      // For "x{{ id }}y", open is 1 and close is 7, so this takes 4 bytes from offset 3, " id ",
      // and the trimmed name is "id".
      const auto inner = text_.substr(open + kOpen.size(), close - open - kOpen.size());
      const auto name = utf8::trim_white_space(inner);
      // A blank placeholder such as "{{ }}" is passed over and the loop looks for the next one;
      // substitution then leaves it in the text as it stands.
      if (!name.empty()) return Placeholder{open, pos_, name};
    }
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The name of a string that is one placeholder as a whole, if it is one.
std::optional<std::string_view> whole_value_name(std::string_view text) noexcept {
  const auto trimmed = utf8::trim_white_space(text);
  // Four bytes are just the two brace pairs with no name. The size test also keeps the subtraction
  // below from wrapping around.
  if (trimmed.size() <= 4 || !trimmed.starts_with(kOpen) || !trimmed.ends_with(kClose)) {
    return std::nullopt;
  }
  const auto middle = trimmed.substr(2, trimmed.size() - 4);
  // A second opening pair means text such as "{{a}}-{{b}}", which begins and ends with braces but
  // has to go through string interpolation.
  if (middle.find(kOpen) != std::string_view::npos) return std::nullopt;
  const auto name = utf8::trim_white_space(middle);
  if (name.empty()) return std::nullopt;
  return name;
}

// The new value of one string, or nothing when it stays as it is.
std::expected<std::optional<Value>, TemplateError> substitute_string(std::string_view text,
                                                                     const ValueMap& params) {
  // This has to come first: "{{count}}" with the number 3 becomes the number 3, whereas the text
  // path below accepts only strings.
  if (const auto name = whole_value_name(text)) {
    const Value* v = params.get(*name);
    if (v == nullptr) {
      return std::unexpected(
          TemplateError{TemplateError::Kind::MissingParameter, std::string(*name)});
    }
    return std::optional<Value>(v->clone());
  }
  if (text.find(kOpen) == std::string_view::npos) return std::optional<Value>();
  std::string out;
  std::size_t copied = 0;
  bool any = false;
  PlaceholderScanner scanner(text);
  while (const auto p = scanner.next()) {
    const Value* v = params.get(p->name);
    if (v == nullptr) {
      return std::unexpected(TemplateError{TemplateError::Kind::MissingParameter, std::string(p->name)});
    }
    const auto replacement = v->as_str();
    if (!replacement) {
      return std::unexpected(TemplateError{TemplateError::Kind::ParameterTypeMismatch, std::string(p->name)});
    }
    // The plain text since the previous placeholder. In "a{{x}}b{{y}}" the second round has copied
    // at 6 and p->begin at 7, which gives "b".
    const std::string_view between = text.substr(copied, p->begin - copied);
    // The sum is tested before either append, so an oversized replacement is refused without being
    // copied. A sum of exactly kMaxSubstitutedBytes passes.
    if (out.size() + between.size() + replacement->size() > kMaxSubstitutedBytes) {
      return std::unexpected(TemplateError{TemplateError::Kind::OutputTooLarge, std::string(p->name)});
    }
    out.append(between);
    out.append(*replacement);
    copied = p->end;
    any = true;
  }
  // Reached with any still false when the text held only blank or unclosed placeholders; the
  // caller then keeps the string it has.
  if (!any) return std::optional<Value>();
  out.append(text.substr(copied));
  return std::optional<Value>(Value(std::string_view(out)));
}

// Visits every string inside a value (arrays in order, objects in key order) without
// recursion.
template <class Visit>
void for_each_string(const Value& root, Visit&& visit) {
  std::vector<const Value*> stack{&root};
  while (!stack.empty()) {
    const Value* v = stack.back();
    stack.pop_back();
    if (const auto s = v->as_str()) {
      visit(*s);
    } else if (const ValueArray* items = v->as_array()) {
      // Pushed last to first, so that the stack hands back the first element first.
      for (auto it = items->rbegin(); it != items->rend(); ++it) stack.push_back(&*it);
    } else if (const ValueMap* map = v->as_object()) {
      // The child pointers are gathered in key order and then pushed in reverse, so the first key
      // is visited first.
      std::vector<const Value*> children;
      children.reserve(map->size());
      for (const auto& [key, child] : *map) children.push_back(&child);
      for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
    }
  }
}

// The JSON form of a template, read through the record layer and then moved into
// the template.
struct TemplateRecord {
  WorkflowDefinition definition;
  ValueMap defaults;
  std::string name;
  std::string description;
};

}  // namespace

template <>
struct RecordTraits<TemplateRecord> {
  static constexpr std::string_view name = "WorkflowTemplate";
  static constexpr auto fields =
      std::make_tuple(field("definition", &TemplateRecord::definition),
                      field_default("defaults", &TemplateRecord::defaults),
                      field_default("name", &TemplateRecord::name),
                      field_default("description", &TemplateRecord::description));
};

std::expected<WorkflowTemplate, JsonError> WorkflowTemplate::from_definition_json(
    std::string_view text) {
  auto definition = WorkflowDefinition::from_json(text);
  if (!definition) return std::unexpected(std::move(definition.error()));
  return WorkflowTemplate(std::move(*definition));
}

std::expected<WorkflowTemplate, JsonError> WorkflowTemplate::from_json(std::string_view text) {
  auto record = record_from_json<TemplateRecord>(text);
  if (!record) return std::unexpected(std::move(record.error()));
  // WorkflowTemplate has no default constructor, so the definition goes in through the constructor
  // and the other parts are moved in afterwards.
  WorkflowTemplate t(std::move(record->definition));
  t.defaults_ = std::move(record->defaults);
  t.name_ = std::move(record->name);
  t.description_ = std::move(record->description);
  return t;
}

// The keys written here must match the names in RecordTraits<TemplateRecord>, because from_json
// reads this text through that table.
std::string WorkflowTemplate::to_json() const {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("definition");
  write_json_value(w, definition_);
  w.key("defaults");
  w.value_map(defaults_);
  w.key("name");
  w.string(name_);
  w.key("description");
  w.string(description_);
  w.end_object();
  return out;
}

// The names are views into text, so the caller must keep that text alive while using them.
std::vector<std::string_view> placeholder_names(std::string_view text) {
  std::vector<std::string_view> names;
  PlaceholderScanner scanner(text);
  while (const auto p = scanner.next()) names.push_back(p->name);
  return names;
}

std::string TemplateError::message() const {
  switch (kind) {
    case Kind::MissingParameter: return fmt::format("missing parameter: {}", name);
    case Kind::ParameterTypeMismatch:
      return fmt::format(
          "parameter type mismatch for '{}': expected string for string interpolation", name);
    case Kind::OutputTooLarge:
      return fmt::format("substituting '{}' makes a text longer than {} bytes", name, kMaxSubstitutedBytes);
  }
  return {};
}

std::expected<Value, TemplateError> substitute_placeholders(const Value& value,
                                                            const ValueMap& parameters) {
  // Copy once, then rewrite the strings in place, in the order a recursive walk would
  // meet them, so the first failure is the one nearest the start.
  Value result = value.clone();
  // These pointers stay valid during the walk: strings are overwritten in place, and no array or
  // map on the way gains or loses an entry.
  std::vector<Value*> stack{&result};
  while (!stack.empty()) {
    Value* v = stack.back();
    stack.pop_back();
    if (const auto s = v->as_str()) {
      auto replaced = substitute_string(*s, parameters);
      if (!replaced) return std::unexpected(std::move(replaced.error()));
      // This value is already off the stack, so an array or object put here by a parameter is not
      // walked for placeholders.
      if (replaced->has_value()) *v = std::move(**replaced);
    } else if (ValueArray* items = v->as_array()) {
      for (auto it = items->rbegin(); it != items->rend(); ++it) stack.push_back(&*it);
    } else if (ValueMap* map = v->as_object()) {
      // Only the part of the stack from this index on is reversed, so entries already waiting keep
      // their order. With w waiting and keys a and b, the stack goes from w, a, b to w, b, a, and
      // a is popped next.
      const std::size_t first = stack.size();
      for (auto& [key, child] : *map) stack.push_back(&child);
      std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first), stack.end());
    }
  }
  return result;
}

std::vector<std::string> WorkflowTemplate::parameters() const {
  // The set sorts the names and drops repeats while holding views into definition_; strings are
  // made only for the distinct names on return.
  absl::btree_set<std::string_view> names;
  for (const auto& node : definition_.nodes) {
    for (const auto& [key, value] : node.config) {
      for_each_string(value, [&names](std::string_view text) {
        PlaceholderScanner scanner(text);
        while (const auto p = scanner.next()) names.insert(p->name);
      });
    }
  }
  return {names.begin(), names.end()};
}

std::expected<WorkflowDefinition, TemplateError> WorkflowTemplate::instantiate(
    const ValueMap& values) const {
  // Defaults go in first and call values second, so the call wins: a default n of 1 with a call
  // value of 2 substitutes 2. Parameters that no placeholder names have no effect.
  ValueMap params = defaults_.clone();
  for (const auto& [key, value] : values) params.insert(key, value.clone());

  WorkflowDefinition out;
  out.version = definition_.version;
  out.nodes.reserve(definition_.nodes.size());
  for (const auto& node : definition_.nodes) {
    NodeDefinition instance{node.type_name, node.node_id, ValueMap()};
    for (const auto& [key, value] : node.config) {
      auto substituted = substitute_placeholders(value, params);
      // The definition under construction is local, so a failure discards the nodes finished so
      // far.
      if (!substituted) return std::unexpected(std::move(substituted.error()));
      instance.config.insert(key, std::move(*substituted));
    }
    out.nodes.push_back(std::move(instance));
  }
  out.connections = definition_.connections;
  out.enable_cycles = definition_.enable_cycles;
  // Cycle declarations of the template are not carried over.
  return out;
}

}  // namespace rudivir::core
