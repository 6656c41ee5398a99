// BuildError: every structural error a workflow build can report, with its fixed
// display text. The builder raises the first seven variants and the last, the graph
// condensation the rest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/node.h"

namespace rudivir::core {

class BuildError {
 public:
  enum class Kind : std::uint8_t {
    UnknownNodeType,
    DuplicateNodeId,
    InvalidConnection,
    GateBypassed,
    CycleDetected,
    NodeCreationFailed,
    EmptyWorkflow,
    CycleMissingMaxIterations,
    CycleIterationLimitExceedsCap,
    CycleHistoryWindowTooSmall,
    CycleHistoryWindowTooLarge,
    CycleTerminationTooComplex,
    CycleTerminationUnknownNode,
    CycleDeclarationNotACycle,
    GateDeclaredButNodeDoesNotGate,
  };

  struct UnknownNodeType {
    std::string type_name;
  };
  struct DuplicateNodeId {
    std::string node_id;
  };
  struct InvalidConnection {
    std::string source_node;
    std::string source_output;
    std::string target_node;
    std::string target_input;
    std::string reason;
  };
  struct GateBypassed {
    std::string gate_node_id;
    std::string source_node;
    std::string source_output;
    std::string target_node;
    std::string target_input;
  };
  struct CycleDetected {
    std::vector<std::string> nodes;
  };
  struct NodeCreationFailed {
    std::string node_id;
    std::string type_name;
    NodeError source;  // the factory's error: the cause, not part of the message
  };
  struct EmptyWorkflow {};
  struct CycleMissingMaxIterations {
    std::vector<std::string> cycle_nodes;
    std::uint32_t cap;
  };
  struct CycleIterationLimitExceedsCap {
    std::vector<std::string> cycle_nodes;
    std::uint32_t declared;
    std::uint32_t cap;
  };
  struct CycleHistoryWindowTooSmall {
    std::vector<std::string> cycle_nodes;
    std::uint32_t required;
    std::uint32_t configured;
  };
  struct CycleHistoryWindowTooLarge {
    std::vector<std::string> cycle_nodes;
    std::uint32_t requested;
    std::uint32_t cap;
  };
  struct CycleTerminationTooComplex {
    std::vector<std::string> cycle_nodes;
    std::uint64_t max_depth;
    std::uint64_t max_breadth;
  };
  struct CycleTerminationUnknownNode {
    std::vector<std::string> cycle_nodes;
    std::string node_id;
  };
  struct CycleDeclarationNotACycle {
    std::string cycle_name;
    std::vector<std::string> nodes;
  };
  struct GateDeclaredButNodeDoesNotGate {
    std::string node_id;
    std::string type_name;
  };

  // Alternatives in the order of Kind.
  using Detail =
      std::variant<UnknownNodeType, DuplicateNodeId, InvalidConnection, GateBypassed, CycleDetected,
                   NodeCreationFailed, EmptyWorkflow, CycleMissingMaxIterations,
                   CycleIterationLimitExceedsCap, CycleHistoryWindowTooSmall,
                   CycleHistoryWindowTooLarge, CycleTerminationTooComplex,
                   CycleTerminationUnknownNode, CycleDeclarationNotACycle,
                   GateDeclaredButNodeDoesNotGate>;

  BuildError(Detail detail) : detail_(std::move(detail)) {}  // NOLINT: implicit from a variant
  template <class Alternative>
  requires std::is_constructible_v<Detail, Alternative&&> &&
      (!std::is_same_v<std::remove_cvref_t<Alternative>, Detail>)&&(
          !std::is_same_v<std::remove_cvref_t<Alternative>, BuildError>)
          BuildError(Alternative&& alternative)  // NOLINT: implicit from one alternative
      : detail_(std::forward<Alternative>(alternative)) {}

  Kind kind() const noexcept { return static_cast<Kind>(detail_.index()); }
  const Detail& detail() const noexcept { return detail_; }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&detail_);
  }

  // The display text, e.g. "duplicate node ID: a".
  std::string message() const;
  // The variant name with its fields by name, e.g. DuplicateNodeId { node_id: "a" }.
  std::string debug() const;
  // The error that caused this one: the factory's error of NodeCreationFailed, else null.
  const NodeError* source() const noexcept;

 private:
  Detail detail_;
};

// "UnknownNodeType", "DuplicateNodeId", ...
std::string_view build_error_kind_name(BuildError::Kind kind) noexcept;

}  // namespace rudivir::core
