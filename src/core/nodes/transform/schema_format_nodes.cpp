/*
 * Checks a value against a small schema, and converts values to and from JSON text. Validation
 * collects mismatches in a list and goes on, so one call can report several; only missing or
 * wrongly typed inputs make the node itself fail. Schema parts of an unexpected kind are skipped,
 * not reported. Conversion works the other way: unparsable text or an unknown operation is a node
 * error.
 */
#include "core/nodes/transform/schema_format_nodes.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/nodes/internal/inputs.h"

namespace rudivir::core::nodes {
namespace {

// An Integer satisfies "float" and "number", but a Float never satisfies "integer", not even 1.0.
// A type name not listed here matches nothing, so a schema using one always reports a mismatch.
bool type_matches(std::string_view type, const Value& v) noexcept {
  switch (v.kind()) {
    case ValueKind::Null: return type == "null";
    case ValueKind::Bool: return type == "bool" || type == "boolean";
    case ValueKind::Integer: return type == "integer" || type == "float" || type == "number";
    case ValueKind::Float: return type == "float" || type == "number";
    case ValueKind::String: return type == "string";
    // Bytes match no type name, so any text "type" in the schema rejects them.
    case ValueKind::Bytes: return false;
    case ValueKind::Array: return type == "array";
    case ValueKind::Object: return type == "object";
  }
  return false;
}

// An absent key and a member that is not text both give nullopt, which callers read as "no
// constraint".
std::optional<std::string_view> string_member(const ValueMap& map, std::string_view key) {
  const Value* v = map.get(key);
  return v != nullptr ? v->as_str() : std::nullopt;
}

}  // namespace

std::expected<ValueMap, NodeError> SchemaValidatorNode::execute(const ExecutionContext& /*ctx*/,
                                                                ValueMap inputs) const {
  auto data_in = internal::require(inputs, "data");
  if (!data_in) return std::unexpected(std::move(data_in.error()));
  auto schema_in = internal::require_object(inputs, "schema");
  if (!schema_in) return std::unexpected(std::move(schema_in.error()));
  const Value& data = **data_in;
  const ValueMap& schema = **schema_in;

  ValueArray errors;
  // A failed type check does not stop the checks below, so their errors can follow this one in the
  // list.
  if (const auto type = string_member(schema, "type"); type && !type_matches(*type, data)) {
    errors.emplace_back(fmt::format("expected type '{}', got '{}'", *type, data.kind_name()));
  }
  // "required" and "properties" apply to objects only. The number 5 against a schema holding
  // nothing but "required" is therefore valid.
  if (const ValueMap* object = data.as_object()) {
    if (const Value* required = schema.get("required"); required != nullptr) {
      if (const ValueArray* names = required->as_array()) {
        for (const Value& name : *names) {
          const auto field = name.as_str();
          // Only the presence of the key counts; a field holding null is not missing.
          if (field && !object->contains(*field)) {
            errors.emplace_back(fmt::format("missing required field: '{}'", *field));
          }
        }
      }
    }
    if (const Value* properties = schema.get("properties"); properties != nullptr) {
      if (const ValueMap* props = properties->as_object()) {
        // Given data {"n": 1.5}, required ["id"] and property "n" of type "integer", the list
        // holds the missing "id" first and then the type error for "n". Nested schemas are not
        // followed: only the "type" of each property is read.
        for (const auto& [field, property] : *props) {
          const Value* value = object->get(field.view());
          const ValueMap* property_schema = property.as_object();
          // An absent field is no error here, because only "required" demands presence.
          if (value == nullptr || property_schema == nullptr) continue;
          const auto type = string_member(*property_schema, "type");
          if (type && !type_matches(*type, *value)) {
            errors.emplace_back(fmt::format("field '{}': expected type '{}', got '{}'",
                                            field.view(), *type, value->kind_name()));
          }
        }
      }
    }
  }
  ValueMap out;
  // Must come before the next line, which moves errors away; afterwards empty() would no longer
  // tell whether mismatches were found.
  out.insert(std::string_view("valid"), Value(errors.empty()));
  out.insert(std::string_view("errors"), Value(std::move(errors)));
  return out;
}

std::expected<ValueMap, NodeError> FormatConverterNode::execute(const ExecutionContext& /*ctx*/,
                                                                ValueMap inputs) const {
  auto data = internal::require(inputs, "data");
  if (!data) return std::unexpected(std::move(data.error()));
  auto op = internal::require_string(inputs, "operation");
  if (!op) return std::unexpected(std::move(op.error()));
  if (*op == "serialize") {
    // The engine's writer cannot fail: bytes become base64, non-finite floats null.
    return internal::result_map(Value(to_json(**data)));
  }
  if (*op == "deserialize") {
    // Only text can be parsed; any other kind is refused as a wrong input before the reader is
    // called.
    const auto text = (*data)->as_str();
    if (!text) return internal::wrong_kind("data", "string (JSON)", **data);
    auto parsed = read_json_value(*text);
    if (!parsed) {
      return std::unexpected(NodeError::execution_failed(
          fmt::format("deserialization failed: {}", parsed.error().to_string())));
    }
    return internal::result_map(std::move(*parsed));
  }
  return internal::unknown_operation("one of: serialize, deserialize", *op);
}

}  // namespace rudivir::core::nodes
