/*
 * Implements the parts of the node interface that need more than a one-line body: copying,
 * comparing and printing parameter types, rendering node errors and answering the default gate
 * query. A parameter type is a singly linked chain, one link per array level, so its operations
 * are loops along that chain. An error is a variant, and both of its renderings visit it: one
 * gives a sentence for display, the other a struct-like dump with named fields. The two renderings
 * share the small append helpers, so lists and durations read the same in both.
 */
#include "core/node.h"

#include <fmt/format.h>

#include "core/debug_text.h"
#include "core/duration.h"

#include <string>

namespace rudivir::core {
namespace {

void append_quoted(std::string& out, std::string_view text) { append_debug_str(out, text); }

// An empty list gives "[]"; the separator goes before every item but the first, so no trailing
// comma has to be removed.
void append_quoted_list(std::string& out, const std::vector<std::string>& items) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out.append(", ");
    append_quoted(out, items[i]);
  }
  out.push_back(']');
}

void append_duration(std::string& out, std::chrono::nanoseconds duration) {
  append_duration_text(out, Duration::from_chrono(duration));
}

}  // namespace

// ---------------------------------------------------------------------------------

ParamType ParamType::array_of(ParamType element) {
  // The outer node is built bare and then given its element, because the Kind constructor leaves
  // element_ null.
  ParamType t(Kind::Array);
  t.element_ = std::make_unique<ParamType>(std::move(element));
  return t;
}

ParamType::ParamType(const ParamType& other) : kind_(other.kind_) {
  // Nested array kinds are shallow in practice; the copy follows the chain iteratively.
  const ParamType* from = &other;
  ParamType* to = this;
  while (from->element_) {
    // Only the kind is copied here, which makes a node without an element; the next pass attaches
    // the deeper one if the source has it.
    to->element_ = std::make_unique<ParamType>(from->element_->kind_);
    from = from->element_.get();
    to = to->element_.get();
  }
}

ParamType& ParamType::operator=(const ParamType& other) {
  // The full copy exists before this object changes, so a failed allocation leaves it intact, and
  // assigning a type from its own nested element works although the move then frees that element.
  if (this != &other) *this = ParamType(other);
  return *this;
}

bool operator==(const ParamType& a, const ParamType& b) noexcept {
  const ParamType* x = &a;
  const ParamType* y = &b;
  while (x != nullptr && y != nullptr) {
    if (x->kind_ != y->kind_) return false;
    x = x->element_.get();
    y = y->element_.get();
  }
  // The loop ends once either chain runs out, so the pointers are equal only when both are null. A
  // bare Array against Array(Integer) leaves one pointer set and compares unequal.
  return x == y;
}

std::string ParamType::debug() const {
  // Indexed by the numeric value of Kind, so the names must stay in the order of the enumerators.
  static constexpr std::string_view kNames[] = {"String", "Integer", "Float", "Boolean",
                                                "Bytes",  "Array",   "Object", "Any"};
  std::string out;
  std::size_t open = 0;
  for (const ParamType* t = this; t != nullptr; t = t->element_.get()) {
    out.append(kNames[static_cast<std::size_t>(t->kind_)]);
    if (t->element_) {
      out.push_back('(');
      ++open;
    }
  }
  // Closes every parenthesis at once: for Array(Array(Integer)) the loop writes
  // "Array(Array(Integer" with open at 2, and this adds "))".
  out.append(open, ')');
  return out;
}

// ---------------------------------------------------------------------------------

std::string_view node_error_kind_name(NodeError::Kind kind) noexcept {
  // There is no default case, so compilers that check enum switches can report an enumerator left
  // out; the return below covers values outside the enumeration.
  switch (kind) {
    case NodeError::Kind::MissingInput: return "MissingInput";
    case NodeError::Kind::InvalidInput: return "InvalidInput";
    case NodeError::Kind::ExecutionFailed: return "ExecutionFailed";
    case NodeError::Kind::Timeout: return "Timeout";
    case NodeError::Kind::ResourceLimit: return "ResourceLimit";
    case NodeError::Kind::UnknownParameters: return "UnknownParameters";
    case NodeError::Kind::Cancelled: return "Cancelled";
    case NodeError::Kind::SoftTimeLimitExceeded: return "SoftTimeLimitExceeded";
    case NodeError::Kind::Internal: return "Internal";
  }
  return "Internal";
}

std::string NodeError::message() const {
  // One overload per alternative of Detail: std::visit does not compile if an added alternative
  // has no matching overload.
  struct Render {
    std::string operator()(const MissingInput& e) const {
      return fmt::format("missing required input: {}", e.name);
    }
    std::string operator()(const InvalidInput& e) const {
      return fmt::format("invalid input '{}': expected {}, got {}", e.name, e.expected, e.got);
    }
    std::string operator()(const ExecutionFailed& e) const {
      return fmt::format("node execution failed: {}", e.message);
    }
    std::string operator()(const Timeout& e) const {
      std::string out = "node execution timed out after ";
      append_duration(out, e.duration);
      return out;
    }
    std::string operator()(const ResourceLimit& e) const {
      return fmt::format("resource limit exceeded: {} (limit: {})", e.resource, e.limit);
    }
    std::string operator()(const UnknownParameters& e) const {
      std::string out = fmt::format("unknown parameter(s) for node '{}': ", e.node_type);
      append_quoted_list(out, e.unknown);
      out.append(" (declared: ");
      append_quoted_list(out, e.declared);
      out.push_back(')');
      return out;
    }
    std::string operator()(const Cancelled&) const { return "node execution was cancelled"; }
    std::string operator()(const SoftTimeLimitExceeded&) const {
      return "workflow soft time-limit exceeded";
    }
    std::string operator()(const Internal& e) const {
      return fmt::format("internal node error: {}", e.message);
    }
  };
  return std::visit(Render{}, detail_);
}

std::string NodeError::debug() const {
  std::string out(node_error_kind_name(kind()));
  // Writes the separator and the name of a field. The first call opens the brace and later ones
  // write a comma, so this state must be shared by all fields of one rendering.
  auto field = [&out, first = true](std::string_view name) mutable {
    out.append(first ? " { " : ", ");
    first = false;
    out.append(name);
    out.append(": ");
  };
  auto text = [&](std::string_view name, std::string_view value) {
    field(name);
    append_quoted(out, value);
  };
  struct Fields {
    // Held by reference because text calls the same closure: a copy would carry its own first flag
    // and open a second brace. ExecutionFailed mixes both, giving ExecutionFailed { message:
    // "boom", source: None } when there is no source.
    decltype(field)& f;
    decltype(text)& t;
    std::string& out;
    void operator()(const MissingInput& e) const { t("name", e.name); }
    void operator()(const InvalidInput& e) const {
      t("name", e.name);
      t("expected", e.expected);
      t("got", e.got);
    }
    void operator()(const ExecutionFailed& e) const {
      t("message", e.message);
      f("source");
      if (e.source) {
        out.append("Some(");
        append_quoted(out, *e.source);
        out.push_back(')');
      } else {
        out.append("None");
      }
    }
    void operator()(const Timeout& e) const {
      f("duration");
      append_duration(out, e.duration);
    }
    void operator()(const ResourceLimit& e) const {
      t("resource", e.resource);
      t("limit", e.limit);
    }
    void operator()(const UnknownParameters& e) const {
      t("node_type", e.node_type);
      f("unknown");
      append_quoted_list(out, e.unknown);
      f("declared");
      append_quoted_list(out, e.declared);
    }
    void operator()(const Cancelled&) const {}
    void operator()(const SoftTimeLimitExceeded&) const {}
    void operator()(const Internal& e) const { t("message", e.message); }
  };
  std::visit(Fields{field, text, out}, detail_);
  // The two kinds without fields never call field, so no brace was opened. Another alternative
  // without fields has to be excluded here too, or its text ends in a stray brace.
  const bool has_fields = kind() != Kind::Cancelled && kind() != Kind::SoftTimeLimitExceeded;
  if (has_fields) out.append(" }");
  return out;
}

// ---------------------------------------------------------------------------------

std::string_view gate_undetermined_token(const GateUndeterminedReason& reason) noexcept {
  // Everything but GateInputAbsent takes the second token, so a further alternative of the reason
  // needs its own branch.
  return std::holds_alternative<GateInputAbsent>(reason) ? "input_absent" : "malformed_predicate";
}

// The default for nodes that don't override it; the inputs play no part in the answer.
GateVerdict Node::gate(const ValueMap& /*inputs*/) const { return GateVerdict::not_a_gate(); }

}  // namespace rudivir::core
