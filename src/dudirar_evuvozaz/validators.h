// Self-contained value checks with a name: URL, UUID, international phone number,
// length, numeric range and regular-expression pattern. A value of a kind a validator
// does not check passes.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/value.h"

namespace re2 {
class RE2;
}

namespace rudivir::dudirar_evuvozaz {

struct FieldValidationError {
  std::string field;
  std::string message;
  std::string validator;
  // "field '<field>': <message> (<validator>)".
  std::string display() const;
};

using FieldValidation = std::optional<FieldValidationError>;

struct UrlValidator {
  FieldValidation validate(std::string_view field, const core::Value& value) const;
};
// One at sign between a non-empty local part and a domain that holds a dot and neither
// begins nor ends with one.
struct EmailValidator {
  FieldValidation validate(std::string_view field, const core::Value& value) const;
};
struct UuidValidator {
  FieldValidation validate(std::string_view field, const core::Value& value) const;
};
struct PhoneValidator {
  FieldValidation validate(std::string_view field, const core::Value& value) const;
};
struct LengthValidator {
  std::optional<std::size_t> min, max;  // characters
  FieldValidation validate(std::string_view field, const core::Value& value) const;
};
struct RangeValidator {
  std::optional<double> min, max;
  FieldValidation validate(std::string_view field, const core::Value& value) const;
};

class PatternValidator {
 public:
  // Refuses a pattern that does not compile, with the library's reason.
  static std::expected<PatternValidator, std::string> create(std::string_view pattern);
  FieldValidation validate(std::string_view field, const core::Value& value) const;

 private:
  std::string pattern_;
  std::shared_ptr<const re2::RE2> re_;
};

}  // namespace rudivir::dudirar_evuvozaz
