/*
 * Maps each value kind to fixed wording through two parallel switches, one with an article where
 * the noun takes one and one without; the returned views point at string literals and so never
 * dangle.
 */
#include "nodes/value_kinds.h"

namespace rudivir::nodes {

using core::ValueKind;

std::string_view kind_phrase(ValueKind kind) noexcept {
  switch (kind) {
    case ValueKind::Null: return "null";
    case ValueKind::Bool: return "a boolean";
    case ValueKind::Integer: return "an integer";
    case ValueKind::Float: return "a float";
    case ValueKind::String: return "a string";
    case ValueKind::Bytes: return "bytes";
    case ValueKind::Array: return "an array";
    case ValueKind::Object: return "an object";
  }
  // Reached only by a value outside the listed enumerators, which the switch lets through.
  return "null";
}

std::string_view kind_word(ValueKind kind) noexcept {
  switch (kind) {
    case ValueKind::Null: return "null";
    case ValueKind::Bool: return "boolean";
    case ValueKind::Integer: return "integer";
    case ValueKind::Float: return "float";
    case ValueKind::String: return "string";
    case ValueKind::Bytes: return "bytes";
    case ValueKind::Array: return "array";
    case ValueKind::Object: return "object";
  }
  return "null";
}

}  // namespace rudivir::nodes
