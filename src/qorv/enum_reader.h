// Reading the data-free enumerations of the trust records from JSON, one rule for
// all of them: a string naming the variant, or an object with exactly one member
// whose name is the variant and whose value is null. Names match exactly (no case
// folding, no trimming); an unknown name fails with "unknown variant `x`, expected
// one of `A`, `B`, ..." listing the names in variant order.
//
// An enumeration joins by declaring its names in variant order:
//
//   template <> struct rudivir::qorv::TrustEnumTraits<SubjectType> {
//     static constexpr std::array<std::string_view, 4> names{"Agent", "Delegation", "Operation", "Workflow"};
//   };
//
// It then reads from a value tree (errors without position) and from JSON text
// (errors " at line L column C"), writes as its name, and serves as a field of
// records declared with core/record.h.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/json.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/record.h"
#include "core/value.h"

namespace rudivir::qorv {

template <class E>
struct TrustEnumTraits;

template <class E>
concept TrustEnum = std::is_enum_v<E> && requires { TrustEnumTraits<E>::names; };

// The variant index of a value tree. Failures: "invalid type: <found>, expected
// string or map" for other kinds; "invalid value: map, expected map with a single
// key" for an object of zero or several members; "invalid type: <found>, expected
// unit" when the member's value is not null; the unknown-variant error.
std::expected<std::size_t, core::JsonError> read_enum_index(const core::Value& value,
                                                            std::span<const std::string_view> names);

// The variant index of the JSON value at the reader's position; the reader is left
// behind the value. Syntax errors: "EOF while parsing a value", "expected value",
// "key must be a string", "expected `:`", "EOF while parsing an object",
// "recursion limit exceeded".
std::expected<std::size_t, core::JsonError> read_enum_index(core::JsonReader& reader,
                                                            std::span<const std::string_view> names);

template <TrustEnum E>
constexpr std::string_view enum_name(E value) noexcept {
  return TrustEnumTraits<E>::names[static_cast<std::size_t>(value)];
}

template <TrustEnum E>
std::expected<E, core::JsonError> enum_from_value(const core::Value& value) {
  auto index = read_enum_index(value, TrustEnumTraits<E>::names);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

// One whole JSON document (only white space may follow the value). Text given as
// bytes reads the same way: strings that are not valid UTF-8 are refused.
template <TrustEnum E>
std::expected<E, core::JsonError> enum_from_json(std::string_view text) {
  core::JsonReader reader(text);
  auto index = read_enum_index(reader, TrustEnumTraits<E>::names);
  if (!index) return std::unexpected(std::move(index.error()));
  if (auto end = reader.end(); !end) return std::unexpected(std::move(end.error()));
  return static_cast<E>(*index);
}

// The JSON form: the variant name as a string.
template <TrustEnum E>
std::string enum_to_json(E value) {
  std::string out;
  core::write_json_string(out, enum_name(value));
  return out;
}

}  // namespace rudivir::qorv

// Fields of trust enumerations in records read and write by the same rule.
namespace rudivir::core {
template <qorv::TrustEnum E>
struct JsonCodec<E> {
  static JsonResult read(JsonReader& r, E& out) {
    auto index = qorv::read_enum_index(r, qorv::TrustEnumTraits<E>::names);
    if (!index) return std::unexpected(std::move(index.error()));
    out = static_cast<E>(*index);
    return {};
  }
  static void write(JsonWriter& w, E v) { w.string(qorv::enum_name(v)); }
};
}  // namespace rudivir::core
