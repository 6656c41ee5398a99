// The value rules a model declares on its fields and between two of its fields; the
// validation layer evaluates them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"

namespace rudivir::dudirar_evuvozaz {

// One value rule on one field.
struct ValidationRule {
  enum class Kind : std::uint8_t { MinLength, MaxLength, Pattern, Range, OneOf, Custom };
  using Check = std::function<std::optional<std::string>(const core::Value&)>;
  Kind kind = Kind::MinLength;
  std::size_t length = 0;  // MinLength, MaxLength (bytes)
  std::string text;        // Pattern; the name of a Custom rule
  double min = 0, max = 0;  // Range
  std::vector<std::string> allowed;  // OneOf
  std::shared_ptr<const Check> check;  // Custom: a message when the value is invalid

  static ValidationRule min_length(std::size_t n) { return {.kind = Kind::MinLength, .length = n}; }
  static ValidationRule max_length(std::size_t n) { return {.kind = Kind::MaxLength, .length = n}; }
  static ValidationRule pattern(std::string p) { return {.kind = Kind::Pattern, .text = std::move(p)}; }
  static ValidationRule range(double lo, double hi) { return {.kind = Kind::Range, .min = lo, .max = hi}; }
  static ValidationRule one_of(std::vector<std::string> values) {
    return {.kind = Kind::OneOf, .allowed = std::move(values)};
  }
  static ValidationRule custom(std::string name, Check check) {
    return {.kind = Kind::Custom, .text = std::move(name), .check = std::make_shared<const Check>(std::move(check))};
  }
  // "min_length", "max_length", "pattern", "range", "one_of", or the custom rule's name.
  std::string_view name() const noexcept;
};

// A comparison between two fields of one record.
struct CrossFieldRule {
  enum class Comparison : std::uint8_t { Lt, Lte, Gt, Gte, Eq, Ne };
  std::string field_a;
  std::string field_b;
  Comparison comparison = Comparison::Lt;
  std::string message;
};

}  // namespace rudivir::dudirar_evuvozaz
