/*
 * Checks records against rules registered per model and collects the failures as a report. Rules
 * are added first; validate then runs the field rules through evaluate and the cross-field rules
 * through compare, and fails if either produced an error. A rule that cannot be applied to a
 * value's type is reported as a failure too, while absent or null values are skipped. Masking is a
 * separate pass over a finished report, so a caller has to run it before showing the report to
 * someone who may not see classified fields.
 */
#include "dudirar_evuvozaz/validation.h"

#include <fmt/format.h>

#include <cmath>

#include "core/float_format.h"

namespace rudivir::dudirar_evuvozaz {

// Used for the "got" part of cross-field messages. Strings are quoted and limited to 30 bytes of
// text, numbers and booleans are written plainly, and the other kinds fall back to their debug
// text.
std::string short_value_preview(const core::Value& value) {
  using core::ValueKind;
  switch (value.kind()) {
    case ValueKind::Null: return "null";
    case ValueKind::Bool: return value.bool_unchecked() ? "true" : "false";
    case ValueKind::Integer: return std::to_string(value.integer_unchecked());
    case ValueKind::Float: return core::display_float(value.float_unchecked());
    case ValueKind::String: {
      std::string_view text = value.string_unchecked().view();
      if (text.size() <= 30) return fmt::format("\"{}\"", text);
      // Text longer than 30 bytes has a byte at index 30, so reading text[cut] is in range. UTF-8
      // continuation bytes have the form 10xxxxxx, which the mask detects. If bytes 29 and 30 form
      // one two-byte character, cut moves from 30 to 29 and the whole character is left out.
      std::size_t cut = 30;
      // Back to the start of the character byte 30 falls in.
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      return fmt::format("\"{}...\"", text.substr(0, cut));
    }
    default: return value.debug();
  }
}

// The name ends up in error reports. For Custom it is a view into the rule's own text, so it must
// not outlive the rule; the other names are literals.
std::string_view ValidationRule::name() const noexcept {
  switch (kind) {
    case Kind::MinLength: return "min_length";
    case Kind::MaxLength: return "max_length";
    case Kind::Pattern: return "pattern";
    case Kind::Range: return "range";
    case Kind::OneOf: return "one_of";
    case Kind::Custom: return text;
  }
  return "custom";
}

// The anchored forms are tried first and take the rest of the pattern literally, so "^a*b$"
// matches only the text "a*b". A star is a wildcard only when there is neither a leading ^ nor a
// trailing $. Comparison is by bytes and case-sensitive.
bool pattern_matches(std::string_view value, std::string_view p) {
  const bool head = p.starts_with('^');
  // With a leading ^ the pattern needs a second character to have a tail as well, which keeps the
  // substr lengths below from wrapping. "^$" leaves an empty middle and so matches only an empty
  // value.
  const bool tail = p.size() >= (head ? 2u : 1u) && p.ends_with('$');
  if (head && tail) return value == p.substr(1, p.size() - 2);
  if (head) return value.starts_with(p.substr(1));
  if (tail) return value.ends_with(p.substr(0, p.size() - 1));
  // Each piece is searched from the end of the one before. For "ab*cd" in "xabycdz", "ab" is found
  // at 1 and at becomes 3, then "cd" is found at 4, so it matches. Text before the first piece and
  // after the last is allowed.
  if (p.find('*') != std::string_view::npos) {
    std::size_t at = 0;
    while (!p.empty()) {
      const std::size_t star = p.find('*');
      const std::string_view piece = p.substr(0, star);
      p = star == std::string_view::npos ? std::string_view() : p.substr(star + 1);
      // Leading, trailing or doubled stars produce empty pieces, which demand nothing. A pattern
      // of stars alone therefore matches every value.
      if (piece.empty()) continue;
      const std::size_t found = value.find(piece, at);
      if (found == std::string_view::npos) return false;
      // Moving past the piece stops two pieces from sharing characters: "ab*ba" does not match
      // "aba".
      at = found + piece.size();
    }
    return true;
  }
  // An empty pattern ends up here and matches every value, since an empty string is found at
  // position 0.
  return value.find(p) != std::string_view::npos;
}

namespace {

std::string_view type_name(const core::Value& v) noexcept {
  switch (v.kind()) {
    case core::ValueKind::Null: return "null";
    case core::ValueKind::Bool: return "boolean";
    case core::ValueKind::Integer: return "integer";
    case core::ValueKind::Float: return "float";
    case core::ValueKind::String: return "string";
    case core::ValueKind::Bytes: return "bytes";
    case core::ValueKind::Array: return "array";
    case core::ValueKind::Object: return "object";
  }
  return "null";
}

// At most 100 bytes, never ending inside a character.
std::string cut_preview(std::string text) {
  if (text.size() <= 100) return text;
  std::size_t cut = 100;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + "...";
}

// Strings appear as their own text and other kinds in debug form. The masking function chooses its
// placeholder from prefixes such as "Integer(", so changing this form changes which placeholder is
// used.
std::string error_preview(const core::Value& v) {
  if (auto s = v.as_str()) return cut_preview(std::string(*s));
  return cut_preview(v.debug());
}

// An empty result means the rule holds; otherwise the text says what failed. A value of the wrong
// type gives a "cannot be evaluated" message instead of passing. Null values are filtered out by
// validate_fields before they get here.
std::optional<std::string> evaluate(const ValidationRule& rule, const core::Value& v) {
  using Kind = ValidationRule::Kind;
  auto wrong = [&](std::string_view expected) {
    return fmt::format("rule '{}' cannot be evaluated: expected {}, got {}", rule.name(), expected, type_name(v));
  };
  switch (rule.kind) {
    case Kind::MinLength:
    case Kind::MaxLength: {
      auto s = v.as_str();
      if (!s) return wrong("a string");
      // Lengths are in bytes, not characters, so a two-byte UTF-8 letter counts as 2. Both limits
      // are inclusive: a length equal to the minimum or the maximum passes.
      if (rule.kind == Kind::MinLength && s->size() < rule.length)
        return fmt::format("value length {} is less than minimum {}", s->size(), rule.length);
      if (rule.kind == Kind::MaxLength && s->size() > rule.length)
        return fmt::format("value length {} exceeds maximum {}", s->size(), rule.length);
      return std::nullopt;
    }
    case Kind::Pattern: {
      auto s = v.as_str();
      if (!s) return wrong("a string");
      if (!pattern_matches(*s, rule.text)) {
        return fmt::format("value '{}' does not match pattern '{}'", cut_preview(std::string(*s)), rule.text);
      }
      return std::nullopt;
    }
    case Kind::Range: {
      double d = 0;
      std::string shown;
      if (auto i = v.as_integer()) {
        // The bounds are doubles, so an integer is converted for the comparison, while the message
        // keeps its exact digits.
        d = static_cast<double>(*i);
        shown = std::to_string(*i);
      } else if (auto f = v.as_float()) {
        d = *f;
        shown = core::display_float(*f);
      } else {
        return wrong("a number");
      }
      // NaN is in no range; infinities compare as the numbers they are.
      if (std::isnan(d) || d < rule.min || d > rule.max) {
        return fmt::format("value {} is outside range [{}, {}]", shown, core::display_float(rule.min),
                           core::display_float(rule.max));
      }
      return std::nullopt;
    }
    case Kind::OneOf: {
      auto s = v.as_str();
      if (!s) return wrong("a string");
      // The match is exact and case-sensitive. With an empty list no value passes, and the message
      // shows empty brackets.
      for (const auto& a : rule.allowed) {
        if (a == *s) return std::nullopt;
      }
      std::string joined;
      for (std::size_t i = 0; i < rule.allowed.size(); ++i) joined += (i ? ", " : "") + rule.allowed[i];
      return fmt::format("value '{}' is not one of: [{}]", cut_preview(std::string(*s)), joined);
    }
    // A custom rule without a check function passes. With one, its result is used directly: empty
    // for success, text for a failure.
    case Kind::Custom: return rule.check ? (*rule.check)(v) : std::nullopt;
  }
  return std::nullopt;
}

// -1, 0, 1, or none when the two are not comparable.
std::optional<int> compare(const core::Value& a, const core::Value& b) {
  auto order = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  // Two integers are compared as integers, because converting large ones to double could make
  // different values look equal.
  if (a.is_integer() && b.is_integer()) return order(a.integer_unchecked(), b.integer_unchecked());
  // Reached when at least one side is a float. Integer 2 against 2.5 becomes 2.0 against 2.5 and
  // gives -1. NaN has no order, so it gives no result.
  if ((a.is_integer() || a.is_float()) && (b.is_integer() || b.is_float())) {
    const double x = a.is_integer() ? static_cast<double>(a.integer_unchecked()) : a.float_unchecked();
    const double y = b.is_integer() ? static_cast<double>(b.integer_unchecked()) : b.float_unchecked();
    if (std::isnan(x) || std::isnan(y)) return std::nullopt;
    return order(x, y);
  }
  // Strings are ordered byte by byte, not as numbers: "10" comes before "9".
  if (a.is_string() && b.is_string()) return order(a.string_unchecked().view(), b.string_unchecked().view());
  if (a.is_bool() && b.is_bool()) return order(a.bool_unchecked(), b.bool_unchecked());
  return std::nullopt;
}

}  // namespace

// Rules add up: registering another for the same field appends it, and rules of one field run in
// the order they were added. The lookup uses the view directly, and a key string for the model is
// built only when the model is new.
void ValidationLayer::add_rule(std::string_view model, std::string_view field, ValidationRule rule) {
  auto it = fields_.find(model);
  if (it == fields_.end()) it = fields_.emplace(std::string(model), decltype(fields_)::mapped_type{}).first;
  it->second[std::string(field)].push_back(std::move(rule));
}

void ValidationLayer::add_cross_field_rule(std::string_view model, CrossFieldRule rule) {
  auto it = cross_.find(model);
  if (it == cross_.end()) it = cross_.emplace(std::string(model), std::vector<CrossFieldRule>{}).first;
  it->second.push_back(std::move(rule));
}

// Runs the field rules alone, without cross-field rules. An unknown model gives an empty list.
// Fields sit in an unordered map, so the order of errors between fields is not fixed.
std::vector<ValidationError> ValidationLayer::validate_fields(std::string_view model, const core::ValueMap& record) const {
  std::vector<ValidationError> out;
  auto it = fields_.find(model);
  if (it == fields_.end()) return out;
  for (const auto& [field, rules] : it->second) {
    const core::Value* v = record.get(field);
    // A missing or null field is skipped, so these rules do not make a field required.
    if (!v || v->is_null()) continue;
    for (const auto& rule : rules) {
      // The loop goes on after a failure, so one field can contribute several errors.
      if (auto message = evaluate(rule, *v)) {
        out.push_back({field, std::string(rule.name()), std::move(*message), error_preview(*v)});
      }
    }
  }
  return out;
}

// Field errors come first in the report, followed by cross-field errors in the order those rules
// were added. Success is returned only if both groups are empty.
std::expected<void, ValidationErrors> ValidationLayer::validate(std::string_view model,
                                                                const core::ValueMap& record) const {
  ValidationErrors report;
  report.errors = validate_fields(model, record);
  if (auto it = cross_.find(model); it != cross_.end()) {
    for (const auto& rule : it->second) {
      const core::Value* a = record.get(rule.field_a);
      const core::Value* b = record.get(rule.field_b);
      // A comparison needs both values, so a record with just one of them passes this rule.
      if (!a || !b || a->is_null() || b->is_null()) continue;
      using C = CrossFieldRule::Comparison;
      // Both tables are indexed by the numeric value of the comparison, so their order must follow
      // the order of the enumerators. Adding or moving one means changing both.
      static constexpr std::string_view kNames[] = {"cross_field_lt",  "cross_field_lte", "cross_field_gt",
                                                    "cross_field_gte", "cross_field_eq",  "cross_field_ne"};
      static constexpr std::string_view kSymbols[] = {"<", "<=", ">", ">=", "==", "!="};
      const auto index = static_cast<std::size_t>(rule.comparison);
      const std::string field = rule.field_a + " vs " + rule.field_b;
      const std::string shown = fmt::format("{} {} {} (got {} {} {})", rule.field_a, kSymbols[index], rule.field_b,
                                            short_value_preview(*a), kSymbols[index], short_value_preview(*b));
      const auto c = compare(*a, *b);
      // Values such as a string and an integer have no order, so the rule is reported as not
      // evaluable, even for Ne, and the record fails.
      if (!c) {
        report.errors.push_back({field, std::string(kNames[index]),
                                 fmt::format("rule '{}' cannot be evaluated: '{}' is {} and '{}' is {}, which are not "
                                             "comparable",
                                             kNames[index], rule.field_a, type_name(*a), rule.field_b, type_name(*b)),
                                 shown});
        continue;
      }
      bool holds = false;
      // With 5 and 3, compare gives 1: Lt, Lte and Eq fail, while Gt, Gte and Ne hold.
      switch (rule.comparison) {
        case C::Lt: holds = *c < 0; break;
        case C::Lte: holds = *c <= 0; break;
        case C::Gt: holds = *c > 0; break;
        case C::Gte: holds = *c >= 0; break;
        case C::Eq: holds = *c == 0; break;
        case C::Ne: holds = *c != 0; break;
      }
      if (!holds) report.errors.push_back({field, std::string(kNames[index]), rule.message, shown});
    }
  }
  if (report.errors.empty()) return {};
  return std::unexpected(std::move(report));
}

// Looks for any field or cross-field rule of the model, without counting them.
bool ValidationLayer::has_rules(std::string_view model) const {
  auto it = fields_.find(model);
  if (it != fields_.end() && !it->second.empty()) return true;
  auto c = cross_.find(model);
  return c != cross_.end() && !c->second.empty();
}

// Counts individual rules, not fields: two rules on one field and one cross-field rule give 3. An
// unknown model gives 0.
std::size_t ValidationLayer::rule_count(std::string_view model) const {
  std::size_t n = 0;
  if (auto it = fields_.find(model); it != fields_.end()) {
    for (const auto& [field, rules] : it->second) n += rules.size();
  }
  if (auto c = cross_.find(model); c != cross_.end()) n += c->second.size();
  return n;
}

// Edits the report in place. Errors whose field name is not found in the model, or whose field is
// effectively Public, stay as they are.
void mask_classified_validation_errors(const ModelDefinition& model, ValidationErrors& report) {
  for (auto& e : report.errors) {
    const FieldDef* f = model.field_by_name(e.field);
    if (!f || model.effective_classification(*f) == DataClassification::Public) continue;
    std::string_view placeholder = "<classified>";
    // The type is read from the preview's prefix, so this has to come before the preview is
    // cleared. Without a preview the general placeholder stays.
    if (e.value) {
      if (e.value->starts_with("Integer(")) placeholder = "<classified integer>";
      else if (e.value->starts_with("Float(")) placeholder = "<classified float>";
      else if (e.value->starts_with("Bool(")) placeholder = "<classified boolean>";
      else placeholder = "<classified string>";
    }
    // Adds one per masked error, so two failed rules on the same field add 2.
    ++report.classified_field_count;
    // The old message can quote the value, so it is replaced whole. The rule name is kept, or
    // "field" stands in when it is empty.
    e.message = fmt::format("{} failed {} validation", placeholder, e.rule.empty() ? std::string("field") : e.rule);
    e.field = "<classified>";
    e.value.reset();
  }
}

}  // namespace rudivir::dudirar_evuvozaz
