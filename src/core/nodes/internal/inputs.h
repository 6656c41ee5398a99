// Reading core node inputs with the fixed errors: an absent required input is
// MissingInput naming it, one of another kind InvalidInput with the expected kind and the
// value's kind name.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/node.h"
#include "core/value.h"

namespace rudivir::core::nodes::internal {

template <class T>
using NodeResult = std::expected<T, NodeError>;

inline std::unexpected<NodeError> missing(std::string_view name) {
  return std::unexpected(NodeError::missing_input(std::string(name)));
}
inline std::unexpected<NodeError> wrong_kind(std::string_view name, std::string_view expected,
                                             const Value& got) {
  return std::unexpected(NodeError::invalid_input(std::string(name), std::string(expected),
                                                  std::string(got.kind_name())));
}
// An operation name outside the node's list.
inline std::unexpected<NodeError> unknown_operation(std::string_view list, std::string_view op) {
  return std::unexpected(NodeError::invalid_input("operation", std::string(list), std::string(op)));
}

inline NodeResult<const Value*> require(const ValueMap& inputs, std::string_view name) {
  const Value* v = inputs.get(name);
  if (v == nullptr) return missing(name);
  return v;
}
inline NodeResult<std::string_view> require_string(const ValueMap& inputs, std::string_view name) {
  const Value* v = inputs.get(name);
  if (v == nullptr) return missing(name);
  if (!v->is_string()) return wrong_kind(name, "string", *v);
  return v->string_unchecked().view();
}
inline NodeResult<std::int64_t> require_integer(const ValueMap& inputs, std::string_view name) {
  const Value* v = inputs.get(name);
  if (v == nullptr) return missing(name);
  if (!v->is_integer()) return wrong_kind(name, "integer", *v);
  return v->integer_unchecked();
}
inline NodeResult<const ValueArray*> require_array(const ValueMap& inputs, std::string_view name) {
  const Value* v = inputs.get(name);
  if (v == nullptr) return missing(name);
  if (!v->is_array()) return wrong_kind(name, "array", *v);
  return &v->array_unchecked();
}
inline NodeResult<const ValueMap*> require_object(const ValueMap& inputs, std::string_view name) {
  const Value* v = inputs.get(name);
  if (v == nullptr) return missing(name);
  if (!v->is_object()) return wrong_kind(name, "object", *v);
  return &v->object_unchecked();
}

// The output map of the nodes that produce one value.
inline ValueMap result_map(Value result) {
  ValueMap out;
  out.insert(std::string_view("result"), std::move(result));
  return out;
}

}  // namespace rudivir::core::nodes::internal
