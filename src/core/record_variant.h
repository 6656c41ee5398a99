// Externally tagged variants that carry data, {"<name>": value}, for codecs that
// read such a value by hand: open the object up to its value, read the value,
// close the object. Also declared externally tagged enumerations that mix unit
// and struct variants, read and written by the record layer.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/record.h"

namespace rudivir::core {

// Consumes '{', the one key (which must be among `names`) and its colon, and
// returns the key's index, the reader left at the value. An empty object is
// "invalid value: map, expected map with a single key"; anything but an object
// an invalid type naming `expected`.
inline std::expected<std::size_t, JsonError> open_tagged_variant(JsonReader& r, std::span<const std::string_view> names,
                                                                 std::string_view expected) {
  const int c = r.peek();
  if (c != '{') {
    if (c < 0) return std::unexpected(r.peek_error(JsonSyntax::EofWhileParsingValue));
    return std::unexpected(r.invalid_type(expected));
  }
  if (auto d = r.enter(); !d) return std::unexpected(std::move(d.error()));
  r.bump();
  bool first = true;
  auto more = r.next_key(first);
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return std::unexpected(r.data_error("invalid value: map, expected map with a single key"));
  std::string scratch;
  auto key = r.parse_string(scratch);
  if (!key) return std::unexpected(std::move(key.error()));
  const int index = internal::find_name(names, *key);
  if (index < 0) return std::unexpected(r.data_error(unknown_variant_message(*key, names)));
  if (auto colon = r.parse_colon(); !colon) return std::unexpected(std::move(colon.error()));
  return static_cast<std::size_t>(index);
}

// After the value: the object ends here.
inline JsonResult close_tagged_variant(JsonReader& r) {
  r.leave();
  return r.end_map();
}

// ---- declared externally tagged enumerations ------------------------------
//
// A std::variant whose alternatives are empty structs (unit variants) or records
// (struct variants):
//
//   struct Pending : core::UnitVariant {};
//   struct Failed { std::string error; ... };  // with RecordTraits
//   using State = std::variant<Pending, Failed>;
//   template <> struct rudivir::core::ExternalTraits<State> {
//     static constexpr std::string_view name = "State";
//     static constexpr std::array<std::string_view, 2> variant_names{"Pending", "Failed"};
//   };
//
// Written: a unit variant as its name ("Pending"), a struct variant as a one-key
// object holding its fields ({"Failed":{"error":"disk full"}}). Read: a unit variant
// from its name or {"Pending": null} (other content: "invalid type: map, expected
// unit"); a struct variant from {"Failed": {...}} or {"Failed": [...]} ("invalid
// length 0, expected struct variant State::Failed with 1 element"; another kind:
// "invalid type: ..., expected struct variant State::Failed"); the bare name of a
// struct variant is "invalid type: unit variant, expected struct variant"; an
// unknown name "unknown variant `x`, expected one of ..."; a second key, an empty
// object or a value that is neither a string nor an object "expected value"; a key
// that is no string "key must be a string".
//
// With `static constexpr bool newtype_variants = true;` in the traits, the alternatives
// that are not units are values of their own type ({"Status": <StatusPayload>}), read
// and written by their own codec (so a short array names "struct StatusPayload with 3
// elements"), and a bare name is "invalid type: unit variant, expected newtype variant".
template <class V>
struct ExternalTraits;

// A base for the empty structs of unit variants: they compare equal.
struct UnitVariant {
  friend constexpr bool operator==(const UnitVariant&, const UnitVariant&) = default;
};

template <class V>
concept ExternalEnum = internal::is_variant_v<V> && requires {
  ExternalTraits<V>::variant_names;
};

namespace internal {

template <class T>
concept UnitAlternative = std::is_empty_v<T> && !Record<T>;

template <class Traits>
constexpr bool has_newtype_variants() {
  if constexpr (requires { Traits::newtype_variants; }) {
    return Traits::newtype_variants;
  } else {
    return false;
  }
}

template <bool Newtype, class Alt>
JsonResult read_external_content(JsonReader& r, Alt& out, std::string_view enum_name, std::string_view variant) {
  if constexpr (UnitAlternative<Alt>) {
    auto is_null = read_null(r);
    if (!is_null) return std::unexpected(std::move(is_null.error()));
    if (!*is_null) return std::unexpected(r.invalid_type("unit"));
    return {};
  } else if constexpr (Newtype) {
    return JsonCodec<Alt>::read(r, out);
  } else {
    std::string what = "struct variant ";
    what.append(enum_name).append("::").append(variant);
    const int c = r.peek();
    if (c == '{') {
      if (auto d = r.enter(); !d) return d;
      r.bump();
      return read_record_fields_map(r, out);
    }
    if (c == '[') {
      if (auto d = r.enter(); !d) return d;
      r.bump();
      return read_record_fields_seq(r, out, what);
    }
    if (c < 0) return std::unexpected(r.peek_error(JsonSyntax::EofWhileParsingValue));
    return std::unexpected(r.invalid_type(what));
  }
}

}  // namespace internal

// The variant name of the alternative `v` holds.
template <ExternalEnum V>
std::string_view variant_name(const V& v) noexcept {
  return ExternalTraits<V>::variant_names[v.index()];
}

// The reading and writing behind JsonCodec of such an enumeration, for codecs
// declared in a header and defined where the traits are.
template <ExternalEnum V>
JsonResult read_external_enum(JsonReader& r, V& out) {
  using Traits = ExternalTraits<V>;
  constexpr std::size_t N = std::variant_size_v<V>;
  static_assert(Traits::variant_names.size() == N);
  const int c = r.peek();
  std::string scratch;
  if (c == '"') {
    auto key = r.parse_string(scratch);
    if (!key) return std::unexpected(std::move(key.error()));
    const int index = internal::find_name(Traits::variant_names, *key);
    if (index < 0) return std::unexpected(r.data_error(unknown_variant_message(*key, Traits::variant_names)));
    JsonResult res;
    internal::visit_index<N>(static_cast<std::size_t>(index), [&](auto I) {
      using Alt = std::variant_alternative_t<decltype(I)::value, V>;
      if constexpr (internal::UnitAlternative<Alt>) {
        out.template emplace<decltype(I)::value>();
      } else {
        res = std::unexpected(r.data_error(internal::has_newtype_variants<Traits>()
                                               ? "invalid type: unit variant, expected newtype variant"
                                               : "invalid type: unit variant, expected struct variant"));
      }
    });
    return res;
  }
  if (c != '{') {
    if (c < 0) return std::unexpected(r.peek_error(JsonSyntax::EofWhileParsingValue));
    return std::unexpected(r.peek_error(JsonSyntax::ExpectedSomeValue));
  }
  if (auto d = r.enter(); !d) return d;
  r.bump();
  const int k = r.peek();
  if (k != '"') {
    if (k < 0) return std::unexpected(r.peek_error(JsonSyntax::EofWhileParsingValue));
    if (k == '}') return std::unexpected(r.peek_error(JsonSyntax::ExpectedSomeValue));
    return std::unexpected(r.peek_error(JsonSyntax::KeyMustBeAString));
  }
  auto key = r.parse_string(scratch);
  if (!key) return std::unexpected(std::move(key.error()));
  const int index = internal::find_name(Traits::variant_names, *key);
  if (index < 0) return std::unexpected(r.data_error(unknown_variant_message(*key, Traits::variant_names)));
  if (auto colon = r.parse_colon(); !colon) return colon;
  JsonResult res;
  internal::visit_index<N>(static_cast<std::size_t>(index), [&](auto I) {
    using Alt = std::variant_alternative_t<decltype(I)::value, V>;
    Alt alt{};
    res = internal::read_external_content<internal::has_newtype_variants<Traits>()>(r, alt, Traits::name,
                                                                                  Traits::variant_names[I]);
    if (res) out.template emplace<decltype(I)::value>(std::move(alt));
  });
  if (!res) return res;
  r.leave();
  const int end = r.peek();
  if (end == '}') {
    r.bump();
    return {};
  }
  if (end < 0) return std::unexpected(r.error(JsonSyntax::EofWhileParsingObject));
  return std::unexpected(r.error(JsonSyntax::ExpectedSomeValue));
}

template <ExternalEnum V>
void write_external_enum(JsonWriter& w, const V& v) {
  using Traits = ExternalTraits<V>;
  std::visit(
      [&](const auto& alt) {
        using Alt = std::remove_cvref_t<decltype(alt)>;
        const std::string_view name = Traits::variant_names[v.index()];
        if constexpr (internal::UnitAlternative<Alt>) {
          w.string(name);
        } else {
          w.begin_object();
          w.key(name);
          if constexpr (internal::has_newtype_variants<Traits>()) {
            JsonCodec<Alt>::write(w, alt);
          } else {
            write_record(w, alt);
          }
          w.end_object();
        }
      },
      v);
}

template <ExternalEnum V>
struct JsonCodec<V> {
  static JsonResult read(JsonReader& r, V& out) { return read_external_enum(r, out); }
  static void write(JsonWriter& w, const V& v) { write_external_enum(w, v); }
};

}  // namespace rudivir::core
