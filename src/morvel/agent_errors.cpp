/*
 * Turns the framework's error records into readable text. Each message() picks a wording by kind
 * and fills it from the record's shared fields, so one field can mean different things under
 * different kinds and whoever builds the record must set those its kind prints. The functions only
 * format and leave the record unchanged.
 */
#include "morvel/agent_errors.h"

#include <fmt/format.h>

#include "core/float_format.h"

namespace rudivir::morvel {

std::string AllocationError::message() const {
  // Formatted ahead of the switch because four of the kinds print it; the others ignore value.
  std::string v = core::display_float(value);
  switch (kind) {
    case Kind::RatioSumExceeded: return fmt::format("ratio sum exceeds 1.0 for dimension {}: total = {}", dimension, v);
    case Kind::NegativeRatio: return fmt::format("negative ratio for child {}, dimension {}: {}", child, dimension, v);
    case Kind::NonFiniteRatio:
      return fmt::format("non-finite ratio for child {}, dimension {}: {}", child, dimension, v);
    case Kind::OverrideNotTighter:
      return fmt::format("override for child {}, dimension {} is not tighter than parent", child, dimension);
    case Kind::InvalidReservePercentage: return fmt::format("reserve percentage is invalid: {}", v);
    case Kind::NoAllocations: return "at least one allocation is required";
    case Kind::UnboundedParentDimension:
      return fmt::format("parent dimension {} is unbounded, cannot allocate ratio", dimension);
  }
  // Reached only if kind holds a number outside the enumeration. The switch has no default label,
  // so compilers can warn when a new enumerator is not handled.
  return {};
}

std::string CostError::message() const {
  switch (kind) {
    // Six decimals show amounts down to one microdollar: 0.5 against a limit of 0.25 prints "spent
    // $0.500000, limit $0.250000".
    case Kind::BudgetExceeded: return fmt::format("budget exceeded: spent ${:.6f}, limit ${:.6f}", spent, limit);
    case Kind::UnknownModel: return fmt::format("unknown model with no default pricing: {}", text);
    case Kind::AmountNotRepresentable:
      // Here spent carries the amount that could not be converted and text is its label.
      return fmt::format("amount not representable in microdollars: {} = {}", text, core::display_float(spent));
    case Kind::InvalidConfig: return fmt::format("invalid cost config: {}", text);
    case Kind::Io: return fmt::format("IO error: {}", text);
    case Kind::Json: return fmt::format("JSON parse error: {}", text);
  }
  return {};
}

std::string join_violations(const std::vector<SchemaViolation>& violations) {
  std::string out;
  for (std::size_t i = 0; i < violations.size(); ++i) {
    // The separator precedes every item but the first, so two violations read "/a: missing; /b:
    // too long" and an empty list gives an empty string.
    if (i != 0) out += "; ";
    out += violations[i].path;
    out += ": ";
    out += violations[i].message;
  }
  return out;
}

std::string StructuredOutputError::message() const {
  // The raw response is not part of this text; a caller who wants it reads the response field.
  if (kind == Kind::NoJson) return "no JSON could be extracted from the LLM response";
  // If violations is empty, the text simply ends after the colon and space.
  return "extracted JSON failed schema validation: " + join_violations(violations);
}

std::string ManifestError::message() const {
  switch (kind) {
    case Kind::InvalidToml: return fmt::format("invalid TOML: {}", text);
    case Kind::Validation: return fmt::format("validation failed: {}", text);
    case Kind::Io: return fmt::format("I/O error reading manifest: {}", text);
    case Kind::Serialization: return fmt::format("TOML serialization failed: {}", text);
  }
  return text;
}

std::string PathSandboxError::message() const {
  switch (kind) {
    case Kind::AccessDenied: return fmt::format("access denied: {} matches deny pattern {}", path, detail);
    case Kind::TraversalBlocked:
      return fmt::format("path traversal blocked: {} resolves outside project root {}", path, detail);
    // For this kind path holds the reason, not a path, and detail is not printed.
    case Kind::ResolutionFailed: return fmt::format("path resolution failed: {}", path);
  }
  return path;
}

std::string_view scope_level_name(std::uint8_t level) noexcept {
  static constexpr std::array<std::string_view, 5> kNames = {"Public", "Restricted", "Confidential", "Secret",
                                                             "TopSecret"};
  // Levels beyond the table get the highest name instead of reading past its end: 1 gives
  // "Restricted", while 4 and 9 both give "TopSecret".
  return level < kNames.size() ? kNames[level] : std::string_view("TopSecret");
}

std::string ContextScopeError::message() const {
  switch (kind) {
    case Kind::ProjectionNotSubset: return "projection not subset of parent";
    case Kind::WriteDenied: return fmt::format("write projection denied key: {}", text);
    case Kind::InvalidGlob: return fmt::format("invalid glob pattern: {}", text);
    case Kind::ClearanceExceedsParent:
      return fmt::format("clearance {} exceeds parent clearance {}", scope_level_name(level), scope_level_name(limit));
    // level is the offending side and limit the bound it broke: level 3, limit 1 and key "k" print
    // "classification Secret exceeds scope clearance Restricted for key: k".
    case Kind::ClassificationExceedsScope:
      return fmt::format("classification {} exceeds scope clearance {} for key: {}", scope_level_name(level),
                         scope_level_name(limit), text);
    case Kind::NotAChild:
      // A scope that has a parent prints its id inside "Some(...)"; one without a parent prints
      // "None".
      return fmt::format("scope is not a child: expected parent {}, got {}", expected_parent.hyphenated(),
                         actual_parent ? "Some(" + actual_parent->hyphenated() + ")" : std::string("None"));
    case Kind::DefaultClassificationExceeds:
      return fmt::format("default classification {} exceeds effective clearance {}", scope_level_name(level),
                         scope_level_name(limit));
    case Kind::IdUnavailable: return text;
  }
  return text;
}

}  // namespace rudivir::morvel
