// Error texts of the agent framework's budget splits, cost tracking and structured
// output extraction.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rudivir::morvel {

struct AllocationError {
  enum class Kind : std::uint8_t {
    RatioSumExceeded,
    NegativeRatio,
    NonFiniteRatio,
    OverrideNotTighter,
    InvalidReservePercentage,
    NoAllocations,
    UnboundedParentDimension,
  };
  Kind kind = Kind::NoAllocations;
  std::string child;
  std::string dimension;
  double value = 0.0;  // total ratio, ratio or percentage
  std::string message() const;
};

struct CostError {
  enum class Kind : std::uint8_t { BudgetExceeded, UnknownModel, AmountNotRepresentable, InvalidConfig, Io, Json };
  Kind kind = Kind::InvalidConfig;
  std::string text;     // model, label or message
  double spent = 0.0;   // BudgetExceeded; AmountNotRepresentable: the amount
  double limit = 0.0;   // BudgetExceeded
  std::string message() const;
};

struct SchemaViolation {
  std::string path;
  std::string message;
};

struct StructuredOutputError {
  enum class Kind : std::uint8_t { NoJson, SchemaValidation };
  Kind kind = Kind::NoJson;
  std::vector<SchemaViolation> violations;
  std::string message() const;
};

}  // namespace rudivir::morvel
