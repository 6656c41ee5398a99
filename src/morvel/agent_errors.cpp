#include "morvel/agent_errors.h"

#include <fmt/format.h>

#include "core/float_format.h"

namespace rudivir::morvel {

std::string AllocationError::message() const {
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
  return {};
}

std::string CostError::message() const {
  switch (kind) {
    case Kind::BudgetExceeded: return fmt::format("budget exceeded: spent ${:.6f}, limit ${:.6f}", spent, limit);
    case Kind::UnknownModel: return fmt::format("unknown model with no default pricing: {}", text);
    case Kind::AmountNotRepresentable:
      return fmt::format("amount not representable in microdollars: {} = {}", text, core::display_float(spent));
    case Kind::InvalidConfig: return fmt::format("invalid cost config: {}", text);
    case Kind::Io: return fmt::format("IO error: {}", text);
    case Kind::Json: return fmt::format("JSON parse error: {}", text);
  }
  return {};
}

std::string StructuredOutputError::message() const {
  if (kind == Kind::NoJson) return "no JSON could be extracted from the LLM response";
  std::string out = "extracted JSON failed schema validation: ";
  for (std::size_t i = 0; i < violations.size(); ++i) {
    if (i != 0) out += "; ";
    out += violations[i].path;
    out += ": ";
    out += violations[i].message;
  }
  return out;
}

}  // namespace rudivir::morvel
