// Error texts of the agent framework's budget splits, cost tracking, structured output
// extraction, manifests, the tools' path sandbox and context scopes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/uuid.h"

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

// "path: message" for each violation, joined by "; ".
std::string join_violations(const std::vector<SchemaViolation>& violations);

struct StructuredOutputError {
  enum class Kind : std::uint8_t { NoJson, SchemaValidation };
  Kind kind = Kind::NoJson;
  std::vector<SchemaViolation> violations;
  std::string response;  // NoJson: the response exactly as received
  std::string message() const;
};

// Agent and application manifests.
struct ManifestError {
  enum class Kind : std::uint8_t { InvalidToml, Validation, Io, Serialization };
  Kind kind = Kind::InvalidToml;
  std::string text;
  // "invalid TOML: {}", "validation failed: {}", "I/O error reading manifest: {}",
  // "TOML serialization failed: {}".
  std::string message() const;
};

// The tools' path sandbox.
struct PathSandboxError {
  enum class Kind : std::uint8_t { AccessDenied, TraversalBlocked, ResolutionFailed };
  Kind kind = Kind::AccessDenied;
  std::string path;    // ResolutionFailed: the reason
  std::string detail;  // AccessDenied: the pattern; TraversalBlocked: the project root
  // "access denied: {} matches deny pattern {}", "path traversal blocked: {} resolves
  // outside project root {}", "path resolution failed: {}".
  std::string message() const;
};

// Classification levels as context scopes print them: "Public", "Restricted",
// "Confidential", "Secret", "TopSecret" (0 to 4).
std::string_view scope_level_name(std::uint8_t level) noexcept;

// Context scopes and their projections.
struct ContextScopeError {
  enum class Kind : std::uint8_t {
    ProjectionNotSubset,
    WriteDenied,
    InvalidGlob,
    ClearanceExceedsParent,
    ClassificationExceedsScope,
    NotAChild,
    DefaultClassificationExceeds,
    IdUnavailable,  // no random scope id could be drawn; `text` says why
  };
  Kind kind = Kind::ProjectionNotSubset;
  std::string text;          // WriteDenied, ClassificationExceedsScope: the key; InvalidGlob: the glob error
  std::uint8_t level = 0;    // the requested or offending level
  std::uint8_t limit = 0;    // the parent, scope or effective clearance
  core::Uuid expected_parent;               // NotAChild
  std::optional<core::Uuid> actual_parent;  // NotAChild
  std::string message() const;
};

}  // namespace rudivir::morvel
