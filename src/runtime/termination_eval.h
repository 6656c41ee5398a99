// Evaluation of a cycle group's termination condition after each iteration: the faults it can
// end in (with their messages), the context it reads (retained iteration snapshots, elapsed
// time, iteration index, the runtime's callback registry) and its evaluation bound.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/termination.h"
#include "core/value.h"

namespace rudivir::runtime {

// One iteration's outputs of a group's members, by node id.
using IterationSnapshot = std::map<std::string, core::ValueMap, std::less<>>;

enum class OperandSide : std::uint8_t { Observed, Literal };
// "Observed", "Literal": the side as a fault's debug dump names it (messages use the
// lower-case words).
std::string_view operand_side_name(OperandSide side) noexcept;

class TerminationFault {
 public:
  struct MissingNode { std::string node; };
  struct MissingField { std::string node; std::string path; };
  struct TypeMismatch {
    OperandSide side;
    std::string node;
    std::string path;
    std::string_view expected;
    std::string_view got;
  };
  struct NonFiniteOperand { OperandSide side; };
  struct UnregisteredCallback { std::string name; };
  struct CallbackFailed { std::string name; std::string detail; };
  struct HistoryEvicted { std::uint32_t iteration; std::uint32_t retained_from; };
  struct ConditionTooComplex { std::uint32_t depth_limit; std::uint64_t breadth_limit; };
  struct MalformedCondition { std::string_view detail; };

  using Detail = std::variant<MissingNode, MissingField, TypeMismatch, NonFiniteOperand,
                              UnregisteredCallback, CallbackFailed, HistoryEvicted,
                              ConditionTooComplex, MalformedCondition>;

  template <class Alternative>
  TerminationFault(Alternative alternative)  // NOLINT: implicit from one alternative
      : detail_(std::move(alternative)) {}

  const Detail& detail() const noexcept { return detail_; }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&detail_);
  }
  std::string message() const;

 private:
  Detail detail_;
};

struct CallbackVerdict {
  enum class Kind : std::uint8_t { Terminate, Continue, NotRegistered, Failed };
  Kind kind = Kind::Continue;
  std::string detail;  // for Failed
};

struct TerminationCallbackContext {
  std::uint64_t elapsed_ms = 0;
  const IterationSnapshot* newest = nullptr;  // null when the history is empty
  std::uint32_t iteration = 0;
};

// Named callbacks a `callback` condition asks. Shared by every run of a runtime: call may run
// on several threads at once.
class TerminationCallbackRegistry {
 public:
  virtual ~TerminationCallbackRegistry() = default;
  virtual CallbackVerdict call(std::string_view name, const TerminationCallbackContext& ctx) const = 0;
};

struct TerminationContext {
  const std::deque<IterationSnapshot>& history;  // oldest first
  std::uint64_t elapsed_ms = 0;
  const TerminationCallbackRegistry* callbacks = nullptr;
  std::uint32_t iteration = 0;
};

// Outside the bound: nesting depth 32 or more, or an all/any with more than 64 sub-conditions.
bool termination_within_bounds(const core::TerminationCondition& condition);

// True (the cycle is done), false, or the fault. Check termination_within_bounds first.
std::expected<bool, TerminationFault> evaluate_termination(const core::TerminationCondition& condition,
                                                           const TerminationContext& ctx);

}  // namespace rudivir::runtime
