// ZelkError: the one error type of the governance engine. Each nested family
// renders one fixed message, and the top-level error shows the nested message
// unchanged (only Governance and InvalidAction add a prefix). Callers match on
// kinds; the messages are what Python raises.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "governance/address.h"

namespace rudivir::zelk {

inline constexpr std::uint64_t kMaxOrgNodes = 100000;
inline constexpr std::uint64_t kMaxUnitChildren = 500;
inline constexpr std::uint64_t kMaxOrgDepth = 50;

// Failures of compiling an organisation definition.
struct CompileError {
  enum class Kind : std::uint8_t {
    DanglingReference,      // a = role, b = missing reference
    DuplicateRoleId,        // a
    CycleDetected,          // chain
    DepthExceeded,          // n1 = depth, n2 = max
    ChildrenExceeded,       // a = parent address, n1 = count, n2 = max
    NodeLimitExceeded,      // n1 = count, n2 = max
    GrammarViolation,       // grammar
    InconsistentStructure,  // a = reason
  };

  Kind kind = Kind::InconsistentStructure;
  std::string a, b;
  std::vector<std::string> chain;
  std::uint64_t n1 = 0, n2 = 0;
  governance::GrammarError grammar{governance::GrammarError::Kind::EmptyAddress};

  std::string message() const;
  friend bool operator==(const CompileError&, const CompileError&) = default;
};

// Failures of access and clearance decisions.
struct AccessError {
  enum class Kind : std::uint8_t { RoleNotFound, KnowledgeNotFound, OrgMismatch, VacantRole, UnknownClassification };
  Kind kind = Kind::RoleNotFound;
  std::string text;

  std::string message() const;
  friend bool operator==(const AccessError&, const AccessError&) = default;
};

// Failures of computing and changing envelopes.
struct EnvelopeError {
  enum class Kind : std::uint8_t { MissingAncestor, WideningViolation, NaNOrInf, NullDimension, RoleFetchFailed, Toctou };
  Kind kind = Kind::MissingAncestor;
  std::string text;

  std::string message() const;
  friend bool operator==(const EnvelopeError&, const EnvelopeError&) = default;
};

// Failures of the engine's stores.
struct StoreError {
  enum class Kind : std::uint8_t {
    NotFound,
    CapacityExceeded,  // n1 = current, n2 = max
    SerializationError,
    DatabaseError,
    ConcurrencyError,
    IntegrityError,
    EnumerationUnsupported,
  };
  Kind kind = Kind::NotFound;
  std::string text;
  std::uint64_t n1 = 0, n2 = 0;

  static StoreError capacity_exceeded(std::uint64_t current, std::uint64_t max) {
    return StoreError{Kind::CapacityExceeded, {}, current, max};
  }

  std::string message() const;
  friend bool operator==(const StoreError&, const StoreError&) = default;
};

class ZelkError {
 public:
  // In declaration order; Python names the variant by kind_name().
  enum class Kind : std::uint8_t { Address, Compilation, Access, Envelope, Store, Governance, InvalidAction };

  ZelkError(governance::AddressError e) : v_(std::move(e)) {}
  ZelkError(CompileError e) : v_(std::move(e)) {}
  ZelkError(AccessError e) : v_(std::move(e)) {}
  ZelkError(EnvelopeError e) : v_(std::move(e)) {}
  ZelkError(StoreError e) : v_(std::move(e)) {}

  // "governance: {}".
  static ZelkError governance(std::string text) { return ZelkError(Governance{std::move(text)}); }
  // "action refused: {}".
  static ZelkError invalid_action(std::string reason) { return ZelkError(InvalidAction{std::move(reason)}); }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  // "Address", "Compilation", ...
  std::string_view kind_name() const noexcept;
  std::string message() const;

  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&v_);
  }
  // The text of a Governance error or the reason of an InvalidAction; empty otherwise.
  const std::string& text() const noexcept;

  friend bool operator==(const ZelkError&, const ZelkError&) = default;

 private:
  struct Governance {
    std::string text;
    friend bool operator==(const Governance&, const Governance&) = default;
  };
  struct InvalidAction {
    std::string reason;
    friend bool operator==(const InvalidAction&, const InvalidAction&) = default;
  };
  explicit ZelkError(Governance g) : v_(std::move(g)) {}
  explicit ZelkError(InvalidAction i) : v_(std::move(i)) {}

  std::variant<governance::AddressError, CompileError, AccessError, EnvelopeError, StoreError, Governance,
               InvalidAction>
      v_;
};

}  // namespace rudivir::zelk
