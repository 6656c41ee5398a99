// The node interface: what a node type says about itself (NodeMetadata, ParamDef,
// ParamType), the factory that creates its nodes from a configuration (NodeFactory),
// the node object the runtime executes (Node), the errors of creation and execution
// (NodeError) and the verdict a gate node gives (GateVerdict).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/execution_context.h"
#include "core/shared_text.h"
#include "core/value.h"

namespace rudivir::core {

class AsyncNode;

// ---------------------------------------------------------------------------------
// Parameter declarations

// The kind of value a parameter expects. An array carries the kind of its elements.
class ParamType {
 public:
  enum class Kind : std::uint8_t { String, Integer, Float, Boolean, Bytes, Array, Object, Any };

  ParamType(Kind kind) : kind_(kind) {}  // NOLINT: implicit for the element-free kinds
  static ParamType array_of(ParamType element);

  ParamType(const ParamType& other);
  ParamType& operator=(const ParamType& other);
  ParamType(ParamType&&) noexcept = default;
  ParamType& operator=(ParamType&&) noexcept = default;
  ~ParamType() = default;

  Kind kind() const noexcept { return kind_; }
  // The element kind of an Array, null for every other kind.
  const ParamType* element() const noexcept { return element_.get(); }

  // "String", "Array(Any)", "Array(Array(Integer))".
  std::string debug() const;

  friend bool operator==(const ParamType& a, const ParamType& b) noexcept;

 private:
  Kind kind_;
  std::unique_ptr<ParamType> element_;
};

struct ParamDef {
  SharedText name;
  ParamType param_type = ParamType::Kind::Any;
  std::optional<std::string> description;
  std::optional<Value> default_value;
  bool required = false;

  friend bool operator==(const ParamDef&, const ParamDef&) = default;
};

struct NodeMetadata {
  std::string type_name;
  std::string description;
  std::string category;
  std::vector<ParamDef> inputs;
  std::vector<ParamDef> outputs;
  std::string version;
  std::string author;
  std::vector<std::string> tags;

  friend bool operator==(const NodeMetadata&, const NodeMetadata&) = default;
};

// ---------------------------------------------------------------------------------
// Errors

class NodeError {
 public:
  enum class Kind : std::uint8_t {
    MissingInput,
    InvalidInput,
    ExecutionFailed,
    Timeout,
    ResourceLimit,
    UnknownParameters,
    Cancelled,
    SoftTimeLimitExceeded,
    Internal,
  };

  struct MissingInput {
    std::string name;
  };
  struct InvalidInput {
    std::string name;
    std::string expected;
    std::string got;
  };
  struct ExecutionFailed {
    std::string message;
    // The display text of the underlying error, when there was one.
    std::optional<std::string> source;
  };
  struct Timeout {
    std::chrono::nanoseconds duration;
  };
  struct ResourceLimit {
    std::string resource;
    std::string limit;
  };
  struct UnknownParameters {
    std::string node_type;
    std::vector<std::string> unknown;
    std::vector<std::string> declared;
  };
  struct Cancelled {};
  struct SoftTimeLimitExceeded {};
  struct Internal {
    std::string message;
  };

  // Alternatives in the order of Kind.
  using Detail = std::variant<MissingInput, InvalidInput, ExecutionFailed, Timeout, ResourceLimit,
                              UnknownParameters, Cancelled, SoftTimeLimitExceeded, Internal>;

  NodeError(Detail detail) : detail_(std::move(detail)) {}  // NOLINT: implicit from a variant
  template <class Alternative>
    requires std::is_constructible_v<Detail, Alternative&&> &&
             (!std::is_same_v<std::remove_cvref_t<Alternative>, Detail>)
  NodeError(Alternative&& alternative)  // NOLINT: implicit from one alternative
      : detail_(std::forward<Alternative>(alternative)) {}

  static NodeError missing_input(std::string name) { return MissingInput{std::move(name)}; }
  static NodeError invalid_input(std::string name, std::string expected, std::string got) {
    return InvalidInput{std::move(name), std::move(expected), std::move(got)};
  }
  static NodeError execution_failed(std::string message,
                                    std::optional<std::string> source = std::nullopt) {
    return ExecutionFailed{std::move(message), std::move(source)};
  }
  static NodeError timeout(std::chrono::nanoseconds duration) { return Timeout{duration}; }
  static NodeError resource_limit(std::string resource, std::string limit) {
    return ResourceLimit{std::move(resource), std::move(limit)};
  }
  static NodeError unknown_parameters(std::string node_type, std::vector<std::string> unknown,
                                      std::vector<std::string> declared) {
    return UnknownParameters{std::move(node_type), std::move(unknown), std::move(declared)};
  }
  static NodeError cancelled() { return Cancelled{}; }
  static NodeError soft_time_limit_exceeded() { return SoftTimeLimitExceeded{}; }
  static NodeError internal(std::string message) { return Internal{std::move(message)}; }

  Kind kind() const noexcept { return static_cast<Kind>(detail_.index()); }
  const Detail& detail() const noexcept { return detail_; }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&detail_);
  }

  // The display text, e.g. "missing required input: a".
  std::string message() const;
  // The variant name with its fields by name, e.g. MissingInput { name: "a" }.
  std::string debug() const;

 private:
  Detail detail_;
};

// "MissingInput", "InvalidInput", ...
std::string_view node_error_kind_name(NodeError::Kind kind) noexcept;

// ---------------------------------------------------------------------------------
// Gate verdicts

// Why a gate could not decide.
struct GateInputAbsent {
  SharedText input;
  friend bool operator==(const GateInputAbsent&, const GateInputAbsent&) = default;
};
struct GateMalformedPredicate {
  std::string detail;
  friend bool operator==(const GateMalformedPredicate&, const GateMalformedPredicate&) = default;
};
using GateUndeterminedReason = std::variant<GateInputAbsent, GateMalformedPredicate>;

// The stable token of a reason: "input_absent" or "malformed_predicate".
std::string_view gate_undetermined_token(const GateUndeterminedReason& reason) noexcept;

// The answer of Node::gate. Every node but the gate node answers NotAGate; a gate node
// without a predicate is Inert.
class GateVerdict {
 public:
  enum class Kind : std::uint8_t { NotAGate, Inert, Open, Closed, Undetermined };

  static GateVerdict not_a_gate() noexcept { return GateVerdict(Kind::NotAGate); }
  static GateVerdict inert() noexcept { return GateVerdict(Kind::Inert); }
  static GateVerdict open() noexcept { return GateVerdict(Kind::Open); }
  static GateVerdict closed() noexcept { return GateVerdict(Kind::Closed); }
  static GateVerdict undetermined(GateUndeterminedReason reason) {
    GateVerdict v(Kind::Undetermined);
    v.reason_ = std::move(reason);
    return v;
  }

  Kind kind() const noexcept { return kind_; }
  // Set only for Undetermined.
  const std::optional<GateUndeterminedReason>& reason() const noexcept { return reason_; }

  friend bool operator==(const GateVerdict&, const GateVerdict&) = default;

 private:
  explicit GateVerdict(Kind kind) noexcept : kind_(kind) {}
  Kind kind_;
  std::optional<GateUndeterminedReason> reason_;
};

// ---------------------------------------------------------------------------------
// Node and factory

// A node is created once per built workflow and shared by all its runs: execute and
// gate must not change it and may run on several threads at once.
class Node {
 public:
  virtual ~Node() = default;

  // Static text, the same as the metadata's type_name.
  virtual std::string_view type_name() const noexcept = 0;
  virtual std::span<const ParamDef> input_params() const noexcept = 0;
  virtual std::span<const ParamDef> output_params() const noexcept = 0;

  // Runs the node on inputs it takes over. The runtime calls it inline on the run's task,
  // so it must not wait; a node that waits derives from AsyncNode.
  virtual std::expected<ValueMap, NodeError> execute(const ExecutionContext& ctx,
                                                     ValueMap inputs) const = 0;

  virtual GateVerdict gate(const ValueMap& inputs) const;

  // Non-null for a node with an asynchronous body (core/async_node.h): the runtime awaits
  // that body instead of calling execute inline.
  virtual const AsyncNode* as_async() const noexcept { return nullptr; }
};

// Registered once per node type. create and metadata may be called from several threads
// at once.
class NodeFactory {
 public:
  virtual ~NodeFactory() = default;

  // Takes the configuration over. A factory never learns the id of the node it creates.
  virtual std::expected<std::unique_ptr<Node>, NodeError> create(ValueMap config) const = 0;
  virtual const NodeMetadata& metadata() const noexcept = 0;
};

}  // namespace rudivir::core
