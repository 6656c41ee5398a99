// TerminationCondition: the small tree of tests a cycle group carries and the runtime
// evaluates after each iteration to decide whether the cycle is done, with its JSON
// form (read strictly: unknown keys are refused).
//
//   {"kind":"timeout","args":{"elapsed_ms":5000}}
//   {"kind":"not","args":{"kind":"field_compare","args":{"node":"n","path":"out.score","op":"ge","value":0.9}}}
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/shared_text.h"
#include "core/value.h"

namespace rudivir::core {

enum class CompareOp : std::uint8_t { Eq, Ne, Gt, Ge, Lt, Le, Contains, InList };

// "eq", "ne", "gt", "ge", "lt", "le", "contains", "in_list".
std::string_view compare_op_name(CompareOp op) noexcept;

class TerminationCondition {
 public:
  enum class Kind : std::uint8_t { FieldCompare, Converged, Timeout, All, Any, Not, Callback };

  struct FieldCompare {
    SharedText node;
    SharedText path;  // output name, then keys inside nested objects, split at "."
    CompareOp op = CompareOp::Eq;
    Value value;
    friend bool operator==(const FieldCompare&, const FieldCompare&) = default;
  };
  struct Converged {
    SharedText node;
    SharedText path;
    double tolerance = 0.0;
    std::uint32_t window = 0;
    friend bool operator==(const Converged&, const Converged&) = default;
  };
  struct Timeout {
    std::uint64_t elapsed_ms = 0;
    friend bool operator==(const Timeout&, const Timeout&) = default;
  };
  struct All {
    std::vector<TerminationCondition> children;
    friend bool operator==(const All&, const All&) = default;
  };
  struct Any {
    std::vector<TerminationCondition> children;
    friend bool operator==(const Any&, const Any&) = default;
  };
  // Owns its one child.
  class Not {
   public:
    explicit Not(TerminationCondition child);
    Not(const Not& other);
    Not& operator=(const Not& other);
    Not(Not&&) noexcept = default;
    Not& operator=(Not&&) noexcept = default;
    ~Not();
    const TerminationCondition& child() const noexcept { return *child_; }
    TerminationCondition& child() noexcept { return *child_; }
    friend bool operator==(const Not& a, const Not& b);

   private:
    std::unique_ptr<TerminationCondition> child_;
  };
  struct Callback {
    SharedText name;
    friend bool operator==(const Callback&, const Callback&) = default;
  };

  // Alternatives in the order of Kind.
  using Variant = std::variant<FieldCompare, Converged, Timeout, All, Any, Not, Callback>;

  // A zero timeout; present so records and containers can hold a condition before
  // it is read into.
  TerminationCondition() : v_(Timeout{}) {}
  // Implicit from each alternative.
  TerminationCondition(FieldCompare c) : v_(std::move(c)) {}  // NOLINT
  TerminationCondition(Converged c) : v_(std::move(c)) {}     // NOLINT
  TerminationCondition(Timeout c) : v_(c) {}                  // NOLINT
  TerminationCondition(All c) : v_(std::move(c)) {}           // NOLINT
  TerminationCondition(Any c) : v_(std::move(c)) {}           // NOLINT
  TerminationCondition(Not c) : v_(std::move(c)) {}           // NOLINT
  TerminationCondition(Callback c) : v_(std::move(c)) {}      // NOLINT

  static TerminationCondition field_compare(std::string_view node, std::string_view path,
                                            CompareOp op, Value value);
  static TerminationCondition converged(std::string_view node, std::string_view path,
                                        double tolerance, std::uint32_t window);
  static TerminationCondition timeout(std::uint64_t elapsed_ms);
  static TerminationCondition all(std::vector<TerminationCondition> children);
  static TerminationCondition any(std::vector<TerminationCondition> children);
  static TerminationCondition negate(TerminationCondition child);
  static TerminationCondition callback(std::string_view name);

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  const Variant& variant() const noexcept { return v_; }
  Variant& variant() noexcept { return v_; }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&v_);
  }

  // Nesting depth: a leaf is 1, each all/any/not adds one.
  std::size_t depth() const;

  friend bool operator==(const TerminationCondition&, const TerminationCondition&) = default;

  // Single-line JSON, tag first: {"kind":"timeout","args":{"elapsed_ms":5000}}.
  void write_json(std::string& out) const;
  std::string to_json() const;
  static std::expected<TerminationCondition, JsonError> from_json(std::string_view text);

 private:
  Variant v_;
};

// "field_compare", "converged", "timeout", "all", "any", "not", "callback".
std::string_view termination_kind_name(TerminationCondition::Kind kind) noexcept;

}  // namespace rudivir::core
