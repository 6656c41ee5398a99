/*
 * Checks a single value and returns either nothing or an error holding copies of the field name, a
 * message and the validator's name. The text checks read the value through as_str() and the range
 * check through as_integer() or as_float(); a value of another kind passes, so checking the kind
 * is left to the caller. Each validate method stops at its first failure, so one call reports at
 * most one problem. The pattern check has a separate step: create compiles the expression once,
 * and validate then reuses it for each value.
 */
#include "dudirar_evuvozaz/validators.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cmath>

#include "core/float_format.h"
#include "utf8/utf8.h"

namespace rudivir::dudirar_evuvozaz {
namespace {

// Copies the views into owned strings, so the error can outlive the field name and value it was
// built from.
FieldValidationError fail(std::string_view field, std::string message, std::string_view validator) {
  return {std::string(field), std::move(message), std::string(validator)};
}

bool is_hex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string FieldValidationError::display() const {
  return fmt::format("field '{}': {} ({})", field, message, validator);
}

FieldValidation EmailValidator::validate(std::string_view field, const core::Value& value) const {
  const auto text = value.as_str();
  if (!text) return std::nullopt;
  const auto at = text->find('@');
  // The second search starts after the first at sign and runs only when there was one, so "a@b@c"
  // fails here and text without an at sign fails too.
  const bool one_at = at != std::string_view::npos && text->find('@', at + 1) == std::string_view::npos;
  if (!one_at || at == 0 || at + 1 == text->size()) {
    return fail(field, fmt::format("'{}' is not a valid email address", *text), "email");
  }
  const std::string_view domain = text->substr(at + 1);
  if (domain.find('.') == std::string_view::npos || domain.front() == '.' || domain.back() == '.') {
    return fail(field, fmt::format("'{}' has an invalid email domain", *text), "email");
  }
  return std::nullopt;
}

FieldValidation UrlValidator::validate(std::string_view field, const core::Value& value) const {
  auto s = value.as_str();
  if (!s) return std::nullopt;
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (s->starts_with(scheme)) {
      if (s->size() == scheme.size()) return fail(field, fmt::format("'{}' has no host after the scheme", *s), "url");
      return std::nullopt;
    }
  }
  return fail(field, fmt::format("'{}' is missing a URL scheme (http:// or https://)", *s), "url");
}

FieldValidation UuidValidator::validate(std::string_view field, const core::Value& value) const {
  auto s = value.as_str();
  if (!s) return std::nullopt;
  std::vector<std::string_view> groups;
  std::string_view rest = *s;
  // Splits on dashes. The last group is stored before the break, because substr with npos takes
  // the whole remainder; two adjacent dashes give an empty group, which then fails the size check.
  while (true) {
    const std::size_t dash = rest.find('-');
    groups.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  if (groups.size() != 5) {
    return fail(field, fmt::format("'{}' is not a valid UUID (expected 8-4-4-4-12 format)", *s), "uuid");
  }
  constexpr std::size_t kSizes[] = {8, 4, 4, 4, 12};
  for (std::size_t i = 0; i < 5; ++i) {
    // Size and digits are judged together, so a group of the right length with one non-hex
    // character fails. Both letter cases are accepted.
    bool ok = groups[i].size() == kSizes[i];
    for (char c : groups[i]) ok = ok && is_hex(c);
    if (!ok) return fail(field, fmt::format("'{}' is not a valid UUID (expected 8-4-4-4-12 hex format)", *s), "uuid");
  }
  return std::nullopt;
}

FieldValidation PhoneValidator::validate(std::string_view field, const core::Value& value) const {
  auto s = value.as_str();
  if (!s) return std::nullopt;
  // Leading white space is skipped only for the plus test; the messages quote the value untrimmed.
  const std::string_view trimmed = utf8::trim_white_space_start(*s);
  if (!trimmed.starts_with('+')) {
    return fail(field, fmt::format("'{}' is not a valid international phone number (must start with +)", *s), "phone");
  }
  std::size_t digits = 0;
  // Only ASCII digits count, and other characters are passed over: "+1 (555) 010-9999" has 1 + 3 +
  // 3 + 4 = 11 digits and passes.
  for (char c : *s) digits += (c >= '0' && c <= '9') ? 1 : 0;
  if (digits < 7 || digits > 15) {
    return fail(field, fmt::format("'{}' has {} digits (expected 7-15 for international format)", *s, digits), "phone");
  }
  return std::nullopt;
}

FieldValidation LengthValidator::validate(std::string_view field, const core::Value& value) const {
  auto s = value.as_str();
  if (!s) return std::nullopt;
  std::size_t n = 0;
  // Counts characters by skipping UTF-8 continuation bytes, which have the top bits 10. For "é",
  // stored as C3 A9, C3 counts and A9 does not, so the length is 1, not 2.
  for (char c : *s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  if (min && n < *min) return fail(field, fmt::format("length {} is less than minimum {}", n, *min), "length");
  if (max && n > *max) return fail(field, fmt::format("length {} exceeds maximum {}", n, *max), "length");
  return std::nullopt;
}

FieldValidation RangeValidator::validate(std::string_view field, const core::Value& value) const {
  double v = 0;
  if (auto i = value.as_integer()) v = static_cast<double>(*i);
  else if (auto f = value.as_float()) v = *f;
  else return std::nullopt;
  // Must come before the bounds: NaN compares false with both and would otherwise pass. Infinities
  // are refused here even when no bound is set.
  if (!std::isfinite(v)) return fail(field, "value is not a finite number", "range");
  if (min && v < *min) {
    return fail(field, fmt::format("value {} is less than minimum {}", core::display_float(v), core::display_float(*min)),
                "range");
  }
  if (max && v > *max) {
    return fail(field, fmt::format("value {} exceeds maximum {}", core::display_float(v), core::display_float(*max)),
                "range");
  }
  return std::nullopt;
}

std::expected<PatternValidator, std::string> PatternValidator::create(std::string_view pattern) {
  RE2::Options options;
  // A pattern that fails to compile is reported through the returned error alone, not also in
  // RE2's log.
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  // RE2 does not throw on a bad pattern, so ok() has to be asked before the object is kept.
  if (!re->ok()) return std::unexpected(re->error());
  PatternValidator v;
  v.pattern_ = std::string(pattern);
  // Copies of the validator share this one compiled expression. It is const, and RE2 allows
  // concurrent matching on it.
  v.re_ = std::move(re);
  return v;
}

FieldValidation PatternValidator::validate(std::string_view field, const core::Value& value) const {
  auto s = value.as_str();
  if (!s) return std::nullopt;
  // The match may lie anywhere in the text: "b+" accepts "abbc". A rule for the whole value needs
  // ^ and $ in its pattern.
  if (RE2::PartialMatch(re2::StringPiece(s->data(), s->size()), *re_)) return std::nullopt;
  return fail(field, fmt::format("'{}' does not match pattern '{}'", *s, pattern_), "pattern");
}

}  // namespace rudivir::dudirar_evuvozaz
