// The reporting side of value validation: short previews of values in messages, and
// the rewriting that keeps a failed validation from disclosing a classified field.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/value.h"
#include "dudirar_evuvozaz/error.h"
#include "dudirar_evuvozaz/model.h"
#include "dudirar_evuvozaz/validation_rule.h"

namespace rudivir::dudirar_evuvozaz {

// The simple matcher of pattern rules: ^exact$, ^prefix, suffix$, pieces*in*order, or
// a substring.
bool pattern_matches(std::string_view value, std::string_view pattern);

// Value rules per model and field, and cross-field rules per model. Every rule that
// applies is evaluated and every failure reported.
class ValidationLayer {
 public:
  void add_rule(std::string_view model, std::string_view field, ValidationRule rule);
  void add_cross_field_rule(std::string_view model, CrossFieldRule rule);
  std::vector<ValidationError> validate_fields(std::string_view model, const core::ValueMap& record) const;
  std::expected<void, ValidationErrors> validate(std::string_view model, const core::ValueMap& record) const;
  bool has_rules(std::string_view model) const;
  std::size_t rule_count(std::string_view model) const;

 private:
  std::map<std::string, std::unordered_map<std::string, std::vector<ValidationRule>>, std::less<>> fields_;
  std::map<std::string, std::vector<CrossFieldRule>, std::less<>> cross_;
};

// null, true, -5, 1.5, "text", "first 30 bytes...", or the debug text of bytes, arrays
// and objects.
std::string short_value_preview(const core::Value& value);

// Errors of classified fields (effective level above Public) lose their field name,
// message and preview: "<classified integer> failed range validation" under the field
// "<classified>". Counts them in classified_field_count.
void mask_classified_validation_errors(const ModelDefinition& model, ValidationErrors& report);

}  // namespace rudivir::dudirar_evuvozaz
