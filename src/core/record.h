// The record layer: how every record of the engine is read from and written to
// JSON, declared in a few lines per type.
//
// Writing: an object with the fields in declaration order; a std::optional field
// that is empty is left out (never written as null); compact or pretty (two
// spaces). Reading: a JSON object whose keys are the field names (exact, any
// order; unknown keys skipped, or refused when the record says so), or a JSON
// array of the field values in declaration order. Errors are the fixed texts:
// "missing field `x`", "duplicate field `x`", "unknown field `x`, expected ...",
// "unknown variant `x`, expected ...", "invalid type: ..., expected ...",
// "invalid value: ..., expected ...", "invalid length N, expected ...", plus the
// syntax messages, each with " at line L column C". A failed read returns no
// record.
//
// Declaring a record:
//
//   struct Limits {
//     std::string name;
//     std::uint32_t max = 0;
//     std::optional<std::uint64_t> budget;  // absent key -> nullopt; omitted when empty
//     std::vector<std::string> tags;        // field_default: absent key keeps the default
//   };
//   template <> struct rudivir::core::RecordTraits<Limits> {
//     static constexpr std::string_view name = "Limits";  // "struct Limits" in errors
//     static constexpr bool deny_unknown_fields = false;  // optional, default false
//     static constexpr auto fields = std::make_tuple(
//         field("name", &Limits::name), field("max", &Limits::max),
//         field("budget", &Limits::budget), field_default("tags", &Limits::tags));
//     // Optional check after a successful read (errors sit after the record):
//     // static JsonResult finish(JsonReader& r, Limits& v);
//   };
//
//   auto limits = record_from_json<Limits>(text);   // std::expected<Limits, JsonError>
//   std::string json = record_to_json(*limits);     // {"name":..,"max":..,"tags":[..]}
//
// Unit-only enumerations read and write as their variant names:
//
//   template <> struct rudivir::core::EnumTraits<Mode> {
//     static constexpr std::string_view name = "Mode";
//     static constexpr std::array variants{std::pair{Mode::Fast, std::string_view("fast")},
//                                          std::pair{Mode::Safe, std::string_view("safe")}};
//   };
//
// Internally tagged enumerations ({"kind":"fixed","delay":...}, or the array
// ["fixed", delay]) are std::variants of records:
//
//   using Backoff = std::variant<FixedBackoff, LinearBackoff>;  // each with RecordTraits
//   template <> struct rudivir::core::TaggedTraits<Backoff> {
//     static constexpr std::string_view name = "Backoff";     // "internally tagged enum Backoff"
//     static constexpr std::string_view tag = "kind";
//     static constexpr std::array<std::string_view, 2> tags{"fixed", "linear"};
//     static constexpr std::array<std::string_view, 2> variant_names{"Fixed", "Linear"};
//   };
//
// Any other type reads and writes through a JsonCodec<T> specialisation with
//   static JsonResult read(JsonReader& r, T& out);
//   static void write(JsonWriter& w, const T& v);
// Codecs exist for bool, every integer width (checked: "invalid value: integer
// `300`, expected u8"), float, double, std::string, SharedText, Value, ValueMap,
// std::optional, std::vector, and maps from text keys.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/value.h"

namespace rudivir::core {

using JsonResult = std::expected<void, JsonError>;

template <class T, class Enable = void>
struct JsonCodec;
template <class T>
struct RecordTraits;
template <class E>
struct EnumTraits;
template <class V>
struct TaggedTraits;

// ---- message helpers ----------------------------------------------------------

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);
std::string missing_field_message(std::string_view name);
std::string duplicate_field_message(std::string_view name);
// "unknown field `x`, expected ..." ("there are no fields" when empty).
std::string unknown_field_message(std::string_view key, std::span<const std::string_view> expected);
// "unknown variant `x`, expected ..." ("there are no variants" when empty).
std::string unknown_variant_message(std::string_view key, std::span<const std::string_view> expected);
// "invalid length N, expected <what>".
std::string invalid_length_message(std::size_t length, std::string_view expected);
// "<prefix> with N element(s)".
std::string with_elements(std::string_view prefix, std::size_t count);
// "invalid value: <found>, expected <expected>".
std::string invalid_value_message(std::string_view found, std::string_view expected);

namespace internal {
std::expected<std::uint64_t, JsonError> read_unsigned(JsonReader& r, std::uint64_t max, std::string_view type);
std::expected<std::int64_t, JsonError> read_signed(JsonReader& r, std::int64_t min, std::int64_t max,
                                                   std::string_view type);
std::expected<double, JsonError> read_double(JsonReader& r, std::string_view type);
std::expected<bool, JsonError> read_null(JsonReader& r);  // consumes null when present
JsonResult expect_object(JsonReader& r, std::string_view expected);
JsonResult expect_array(JsonReader& r, std::string_view expected);

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class T>
inline constexpr bool is_variant_v = false;
template <class... Ts>
inline constexpr bool is_variant_v<std::variant<Ts...>> = true;

template <std::integral I>
constexpr std::string_view integer_type_name() {
  constexpr bool u = std::is_unsigned_v<I>;
  switch (sizeof(I)) {
    case 1: return u ? "u8" : "i8";
    case 2: return u ? "u16" : "i16";
    case 4: return u ? "u32" : "i32";
    default: return u ? "u64" : "i64";
  }
}

// Calls f(std::integral_constant<size_t, I>) for the I equal to `index`.
template <std::size_t N, class F>
bool visit_index(std::size_t index, F&& f) {
  return [&]<std::size_t... Is>(std::index_sequence<Is...>) {
    return ((index == Is ? (f(std::integral_constant<std::size_t, Is>{}), true) : false) || ...);
  }(std::make_index_sequence<N>{});
}

inline int find_name(std::span<const std::string_view> names, std::string_view key) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == key) return static_cast<int>(i);
  return -1;
}
}  // namespace internal

// ---- fields --------------------------------------------------------------------

enum class Presence : std::uint8_t {
  Required,  // absent key: "missing field `x`"
  Optional,  // std::optional member: absent key gives nullopt (array form: required)
  Default,   // absent key (or missing trailing array element) keeps the default
};

template <class C, class M, class Codec>
struct FieldDesc {
  using Class = C;
  using Member = M;
  using CodecType = Codec;
  std::string_view name;
  M C::*member;
  Presence presence;
  // An empty std::optional is written as null instead of being left out.
  bool write_null = false;
  // An empty container or text is left out when written.
  bool omit_empty = false;
};

template <class C, class M>
constexpr FieldDesc<C, M, JsonCodec<M>> field(std::string_view name, M C::*member) {
  return {name, member, internal::is_optional_v<M> ? Presence::Optional : Presence::Required};
}
template <class C, class M>
constexpr FieldDesc<C, M, JsonCodec<M>> field_default(std::string_view name, M C::*member) {
  return {name, member, Presence::Default};
}
// With a codec of its own (e.g. a duration as a nanosecond count).
template <class Codec, class C, class M>
constexpr FieldDesc<C, M, Codec> field_with(std::string_view name, M C::*member) {
  return {name, member, internal::is_optional_v<M> ? Presence::Optional : Presence::Required};
}
template <class Codec, class C, class M>
constexpr FieldDesc<C, M, Codec> field_default_with(std::string_view name, M C::*member) {
  return {name, member, Presence::Default};
}
// A field with a default, left out when written empty (a list, a map, a text).
template <class C, class M>
constexpr FieldDesc<C, M, JsonCodec<M>> field_default_omit_empty(std::string_view name, M C::*member) {
  return {name, member, Presence::Default, false, true};
}
// Optional fields written as null when empty (read as field() / field_default() do).
template <class C, class M>
constexpr FieldDesc<C, M, JsonCodec<M>> field_nullable(std::string_view name, M C::*member) {
  return {name, member, Presence::Optional, true};
}
template <class Codec, class C, class M>
constexpr FieldDesc<C, M, Codec> field_nullable_with(std::string_view name, M C::*member) {
  return {name, member, Presence::Optional, true};
}
template <class C, class M>
constexpr FieldDesc<C, M, JsonCodec<M>> field_default_nullable(std::string_view name, M C::*member) {
  return {name, member, Presence::Default, true};
}
template <class Codec, class C, class M>
constexpr FieldDesc<C, M, Codec> field_default_nullable_with(std::string_view name, M C::*member) {
  return {name, member, Presence::Default, true};
}

template <class T>
concept Record = requires {
  RecordTraits<T>::name;
  RecordTraits<T>::fields;
};

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires { EnumTraits<E>::variants; };

template <class V>
concept TaggedEnum = internal::is_variant_v<V> && requires { TaggedTraits<V>::tag; };

// ---- entry points ----------------------------------------------------------------

template <class T>
JsonResult read_json_into(JsonReader& r, T& out) {
  return JsonCodec<T>::read(r, out);
}

// Reads exactly one value of T from the whole text.
template <class T>
std::expected<T, JsonError> record_from_json(std::string_view text) {
  JsonReader r(text);
  T out{};
  if (auto res = JsonCodec<T>::read(r, out); !res) return std::unexpected(std::move(res.error()));
  if (auto end = r.end(); !end) return std::unexpected(std::move(end.error()));
  return out;
}

template <class T>
void write_json_value(JsonWriter& w, const T& v) {
  JsonCodec<T>::write(w, v);
}

template <class T>
void record_to_json(std::string& out, const T& v) {
  JsonWriter w(out);
  JsonCodec<T>::write(w, v);
}
template <class T>
std::string record_to_json(const T& v) {
  std::string out;
  record_to_json(out, v);
  return out;
}
template <class T>
std::string record_to_json_pretty(const T& v) {
  std::string out;
  JsonWriter w(out, true);
  JsonCodec<T>::write(w, v);
  return out;
}

// The variant name of an enumeration with EnumTraits.
template <NamedEnum E>
constexpr std::string_view enum_name(E e) {
  for (const auto& [v, n] : EnumTraits<E>::variants)
    if (v == e) return n;
  return {};
}
template <NamedEnum E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
  for (const auto& [v, n] : EnumTraits<E>::variants)
    if (n == name) return v;
  return std::nullopt;
}

// ---- codecs for plain types ---------------------------------------------------

template <>
struct JsonCodec<bool> {
  static JsonResult read(JsonReader& r, bool& out);
  static void write(JsonWriter& w, bool v) { w.boolean(v); }
};

template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>)
struct JsonCodec<I> {
  static JsonResult read(JsonReader& r, I& out) {
    if constexpr (std::is_unsigned_v<I>) {
      auto v = internal::read_unsigned(r, std::numeric_limits<I>::max(), internal::integer_type_name<I>());
      if (!v) return std::unexpected(std::move(v.error()));
      out = static_cast<I>(*v);
    } else {
      auto v = internal::read_signed(r, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                                     internal::integer_type_name<I>());
      if (!v) return std::unexpected(std::move(v.error()));
      out = static_cast<I>(*v);
    }
    return {};
  }
  static void write(JsonWriter& w, I v) {
    if constexpr (std::is_unsigned_v<I>) {
      w.u64(v);
    } else {
      w.i64(v);
    }
  }
};

template <std::floating_point F>
struct JsonCodec<F> {
  static JsonResult read(JsonReader& r, F& out) {
    auto v = internal::read_double(r, sizeof(F) == 4 ? "f32" : "f64");
    if (!v) return std::unexpected(std::move(v.error()));
    out = static_cast<F>(*v);
    return {};
  }
  static void write(JsonWriter& w, F v) { w.f64(static_cast<double>(v)); }
};

template <>
struct JsonCodec<std::string> {
  static JsonResult read(JsonReader& r, std::string& out);
  static void write(JsonWriter& w, const std::string& v) { w.string(v); }
};

template <>
struct JsonCodec<SharedText> {
  static JsonResult read(JsonReader& r, SharedText& out);
  static void write(JsonWriter& w, const SharedText& v) { w.string(v.view()); }
};

template <>
struct JsonCodec<Value> {
  static JsonResult read(JsonReader& r, Value& out);
  static void write(JsonWriter& w, const Value& v) { w.value(v); }
};

template <>
struct JsonCodec<ValueMap> {
  static JsonResult read(JsonReader& r, ValueMap& out);
  static void write(JsonWriter& w, const ValueMap& v) { w.value_map(v); }
};

// null reads as nullopt; an empty optional writes null (record fields leave it out).
template <class T>
struct JsonCodec<std::optional<T>> {
  static JsonResult read(JsonReader& r, std::optional<T>& out) {
    auto is_null = internal::read_null(r);
    if (!is_null) return std::unexpected(std::move(is_null.error()));
    if (*is_null) {
      out.reset();
      return {};
    }
    T v{};
    if (auto res = JsonCodec<T>::read(r, v); !res) return res;
    out = std::move(v);
    return {};
  }
  static void write(JsonWriter& w, const std::optional<T>& v) {
    if (v) {
      JsonCodec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

template <class T, class A>
struct JsonCodec<std::vector<T, A>> {
  static JsonResult read(JsonReader& r, std::vector<T, A>& out) {
    if (auto res = internal::expect_array(r, "a sequence"); !res) return res;
    out.clear();
    bool first = true;
    for (;;) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      T item{};
      if (auto res = JsonCodec<T>::read(r, item); !res) return res;
      out.push_back(std::move(item));
    }
    r.leave();
    return r.end_seq();
  }
  static void write(JsonWriter& w, const std::vector<T, A>& v) {
    w.begin_array();
    for (const auto& item : v) JsonCodec<T>::write(w, item);
    w.end_array();
  }
};

namespace internal {
template <class M>
JsonResult read_text_keyed_map(JsonReader& r, M& out) {
  using T = typename M::mapped_type;
  if (auto res = expect_object(r, "a map"); !res) return res;
  out.clear();
  std::string scratch;
  bool first = true;
  for (;;) {
    auto more = r.next_key(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto key = r.parse_string(scratch);
    if (!key) return std::unexpected(std::move(key.error()));
    typename M::key_type k(*key);
    if (auto c = r.parse_colon(); !c) return c;
    T item{};
    if (auto res = JsonCodec<T>::read(r, item); !res) return res;
    out.insert_or_assign(std::move(k), std::move(item));
  }
  r.leave();
  return r.end_map();
}
template <class M>
void write_text_keyed_map(JsonWriter& w, const M& m) {
  w.begin_object();
  for (const auto& [k, v] : m) {
    w.key(std::string_view(k));
    JsonCodec<typename M::mapped_type>::write(w, v);
  }
  w.end_object();
}
}  // namespace internal

// Maps from text keys (a repeated key keeps the later value).
template <class T, class C, class A>
struct JsonCodec<std::map<std::string, T, C, A>> {
  using M = std::map<std::string, T, C, A>;
  static JsonResult read(JsonReader& r, M& out) { return internal::read_text_keyed_map(r, out); }
  static void write(JsonWriter& w, const M& m) { internal::write_text_keyed_map(w, m); }
};
template <class T, class C, class A>
struct JsonCodec<absl::btree_map<std::string, T, C, A>> {
  using M = absl::btree_map<std::string, T, C, A>;
  static JsonResult read(JsonReader& r, M& out) { return internal::read_text_keyed_map(r, out); }
  static void write(JsonWriter& w, const M& m) { internal::write_text_keyed_map(w, m); }
};

// ---- records ------------------------------------------------------------------

namespace internal {

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(RecordTraits<T>::fields)>>;
}

template <class T>
constexpr auto field_names() {
  return std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; },
      RecordTraits<T>::fields);
}

template <class T>
constexpr bool denies_unknown() {
  if constexpr (requires { RecordTraits<T>::deny_unknown_fields; }) {
    return RecordTraits<T>::deny_unknown_fields;
  } else {
    return false;
  }
}

template <class T>
std::string struct_expected() {
  return "struct " + std::string(RecordTraits<T>::name);
}

template <class F, class C>
JsonResult read_field(const F& f, JsonReader& r, C& out) {
  return F::CodecType::read(r, out.*(f.member));
}

template <class T>
JsonResult finish_record(JsonReader& r, T& out) {
  if constexpr (requires { RecordTraits<T>::finish(r, out); }) {
    return RecordTraits<T>::finish(r, out);
  } else {
    return {};
  }
}

// After the fields were read: absent fields take their defaults or fail.
template <class T, std::size_t N>
JsonResult complete_fields(JsonReader& r, T& out, const std::array<bool, N>& seen) {
  JsonResult result;
  [&]<std::size_t... Is>(std::index_sequence<Is...>) {
    (([&] {
       if (!result || seen[Is]) return;
       const auto& f = std::get<Is>(RecordTraits<T>::fields);
       if (f.presence == Presence::Required) {
         result = std::unexpected(r.data_error(missing_field_message(f.name)));
       } else if (f.presence == Presence::Optional) {
         using M = typename std::remove_cvref_t<decltype(f)>::Member;
         out.*(f.member) = M{};
       }
     }()),
     ...);
  }(std::make_index_sequence<N>{});
  return result;
}

// Reads the fields of an object whose '{' was consumed (depth entered).
template <class T>
JsonResult read_record_fields_map(JsonReader& r, T& out) {
  constexpr std::size_t N = field_count<T>();
  static constexpr auto names = field_names<T>();
  std::array<bool, N> seen{};
  std::string scratch;
  bool first = true;
  for (;;) {
    auto more = r.next_key(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto key = r.parse_string(scratch);
    if (!key) return std::unexpected(std::move(key.error()));
    int idx = find_name(names, *key);
    if (idx < 0) {
      if constexpr (denies_unknown<T>()) {
        return std::unexpected(r.data_error(unknown_field_message(*key, names)));
      } else {
        if (auto c = r.parse_colon(); !c) return c;
        if (auto s = r.skip_value(); !s) return s;
        continue;
      }
    }
    if (seen[idx]) return std::unexpected(r.data_error(duplicate_field_message(names[idx])));
    seen[idx] = true;
    if (auto c = r.parse_colon(); !c) return c;
    JsonResult res;
    visit_index<N>(static_cast<std::size_t>(idx), [&](auto I) {
      res = read_field(std::get<decltype(I)::value>(RecordTraits<T>::fields), r, out);
    });
    if (!res) return res;
  }
  r.leave();
  if (auto e = r.end_map(); !e) return e;
  if (auto c = complete_fields(r, out, seen); !c) return c;
  return finish_record(r, out);
}

// Reads the fields of an array whose '[' was consumed (depth entered).
template <class T>
JsonResult read_record_fields_seq(JsonReader& r, T& out, std::string_view expected_prefix) {
  constexpr std::size_t N = field_count<T>();
  bool first = true;
  JsonResult result;
  bool ended = false;
  [&]<std::size_t... Is>(std::index_sequence<Is...>) {
    (([&] {
       if (!result) return;
       const auto& f = std::get<Is>(RecordTraits<T>::fields);
       if (!ended) {
         auto more = r.next_element(first);
         if (!more) {
           result = std::unexpected(std::move(more.error()));
           return;
         }
         ended = !*more;
       }
       if (ended) {
         if (f.presence == Presence::Default) return;
         r.bump();  // the closing bracket
         r.leave();
         result = std::unexpected(r.data_error(invalid_length_message(Is, with_elements(expected_prefix, N))));
         return;
       }
       result = read_field(f, r, out);
     }()),
     ...);
  }(std::make_index_sequence<N>{});
  if (!result) return result;
  if (ended) {
    r.bump();
    r.leave();
  } else {
    r.leave();
    if (auto e = r.end_seq_after(N); !e) return e;
  }
  return finish_record(r, out);
}

template <class T>
void write_record_fields(JsonWriter& w, const T& v) {
  std::apply(
      [&](const auto&... f) {
        ((
             [&] {
               using F = std::remove_cvref_t<decltype(f)>;
               const auto& m = v.*(f.member);
               if constexpr (is_optional_v<typename F::Member>) {
                 if (!m.has_value()) {
                   if (f.write_null) {
                     w.key(f.name);
                     w.null();
                   }
                   return;
                 }
               } else if constexpr (requires { m.empty(); }) {
                 if (f.omit_empty && m.empty()) return;
               }
               w.key(f.name);
               F::CodecType::write(w, m);
             }()),
         ...);
      },
      RecordTraits<T>::fields);
}

}  // namespace internal

// The record reading and writing behind JsonCodec of a record, for codecs
// that wrap it (extra checks, fields written only when non-empty, ...).
template <Record T>
JsonResult read_record(JsonReader& r, T& out) {
  int c = r.peek();
  if (c == '{') {
    if (auto d = r.enter(); !d) return d;
    r.bump();
    return internal::read_record_fields_map(r, out);
  }
  if (c == '[') {
    if (auto d = r.enter(); !d) return d;
    r.bump();
    return internal::read_record_fields_seq(r, out, internal::struct_expected<T>());
  }
  if (c < 0) return std::unexpected(r.peek_error(JsonSyntax::EofWhileParsingValue));
  return std::unexpected(r.invalid_type(internal::struct_expected<T>()));
}
// Writes the fields as keys of an object the caller has opened.
template <Record T>
void write_record_fields(JsonWriter& w, const T& v) {
  internal::write_record_fields(w, v);
}
template <Record T>
void write_record(JsonWriter& w, const T& v) {
  w.begin_object();
  internal::write_record_fields(w, v);
  w.end_object();
}

template <Record T>
struct JsonCodec<T> {
  static JsonResult read(JsonReader& r, T& out) { return read_record(r, out); }
  static void write(JsonWriter& w, const T& v) { write_record(w, v); }
};

// ---- unit-only enumerations ---------------------------------------------------

namespace internal {
// Reads a variant name: a JSON string, or {"name": null}.
std::expected<std::size_t, JsonError> read_variant_index(JsonReader& r, std::span<const std::string_view> names);
// Reading a parsed JSON value (JsonReader::from_value()), the shape errors of a unit
// variant come before its name is looked at: "invalid type: <found>, expected string or
// map" for a value that is neither, "invalid value: map, expected map with a single key"
// for an object without exactly one member. Returns the error, or nothing to go on.
std::optional<JsonError> value_enum_shape_error(JsonReader& r);
}  // namespace internal

template <NamedEnum E>
struct JsonCodec<E> {
  static constexpr auto names = [] {
    std::array<std::string_view, EnumTraits<E>::variants.size()> n{};
    for (std::size_t i = 0; i < n.size(); ++i) n[i] = EnumTraits<E>::variants[i].second;
    return n;
  }();
  static JsonResult read(JsonReader& r, E& out) {
    auto idx = internal::read_variant_index(r, names);
    if (!idx) return std::unexpected(std::move(idx.error()));
    out = EnumTraits<E>::variants[*idx].first;
    return {};
  }
  static void write(JsonWriter& w, E v) { w.string(enum_name(v)); }
};

// ---- internally tagged enumerations ------------------------------------------

namespace internal {

// A value held back while the tag is not known yet: its key and offset.
struct HeldField {
  std::string key;
  std::size_t offset;
};

// Scans an internally tagged object or array; returns the tag index and the
// held-back fields (object) or elements (array, keys empty).
struct TaggedScan {
  std::size_t tag_index = 0;
  bool is_array = false;
  std::vector<HeldField> held;
  int inner_depth = 0;
};
std::expected<TaggedScan, JsonError> scan_tagged(JsonReader& r, std::string_view tag,
                                                 std::span<const std::string_view> tags,
                                                 std::string_view expected);

template <class Alt>
JsonResult read_tagged_alternative(JsonReader& r, const TaggedScan& scan, Alt& out, std::string_view enum_name,
                                   std::string_view variant_name) {
  // Errors inside held-back values are reported where the enclosing value ended.
  auto relocate = [&](JsonResult res) -> JsonResult {
    if (!res) return std::unexpected(r.relocate(std::move(res.error())));
    return res;
  };
  std::string what = std::string(enum_name) + "::" + std::string(variant_name);
  if constexpr (field_count<Alt>() == 0) {
    if (scan.is_array)
      return std::unexpected(r.data_error("invalid type: sequence, expected unit variant " + what));
    return {};
  } else {
    constexpr std::size_t N = field_count<Alt>();
    static constexpr auto names = field_names<Alt>();
    std::array<bool, N> seen{};
    if (!scan.is_array) {
      for (const HeldField& h : scan.held) {
        int idx = find_name(names, h.key);
        if (idx < 0) continue;
        if (seen[idx]) return std::unexpected(r.data_error(duplicate_field_message(names[idx])));
        seen[idx] = true;
        JsonReader sub(r.text(), h.offset, scan.inner_depth);
        JsonResult res;
        visit_index<N>(static_cast<std::size_t>(idx),
                       [&](auto I) { res = read_field(std::get<decltype(I)::value>(RecordTraits<Alt>::fields), sub, out); });
        if (!res) return relocate(std::move(res));
      }
      if (auto c = complete_fields(r, out, seen); !c) return c;
      return relocate(finish_record(r, out));
    }
    std::size_t i = 0;
    JsonResult result;
    [&]<std::size_t... Is>(std::index_sequence<Is...>) {
      (([&] {
         if (!result) return;
         const auto& f = std::get<Is>(RecordTraits<Alt>::fields);
         if (i >= scan.held.size()) {
           if (f.presence == Presence::Default) return;
           result = std::unexpected(
               r.data_error(invalid_length_message(Is, with_elements("struct variant " + what, N))));
           return;
         }
         JsonReader sub(r.text(), scan.held[i++].offset, scan.inner_depth);
         result = relocate(read_field(f, sub, out));
       }()),
       ...);
    }(std::make_index_sequence<N>{});
    if (!result) return result;
    if (i < scan.held.size()) {
      std::string expected = std::to_string(i) + (i == 1 ? " element in sequence" : " elements in sequence");
      return std::unexpected(r.data_error(invalid_length_message(scan.held.size(), expected)));
    }
    return relocate(finish_record(r, out));
  }
}

}  // namespace internal

template <TaggedEnum V>
struct JsonCodec<V> {
  using Traits = TaggedTraits<V>;
  static JsonResult read(JsonReader& r, V& out) {
    std::string expected = "internally tagged enum " + std::string(Traits::name);
    auto scan = internal::scan_tagged(r, Traits::tag, Traits::tags, expected);
    if (!scan) return std::unexpected(std::move(scan.error()));
    JsonResult res;
    internal::visit_index<std::variant_size_v<V>>(scan->tag_index, [&](auto I) {
      using Alt = std::variant_alternative_t<decltype(I)::value, V>;
      Alt alt{};
      res = internal::read_tagged_alternative(r, *scan, alt, Traits::name, Traits::variant_names[I]);
      if (res) out.template emplace<decltype(I)::value>(std::move(alt));
    });
    return res;
  }
  static void write(JsonWriter& w, const V& v) {
    w.begin_object();
    w.key(Traits::tag);
    w.string(Traits::tags[v.index()]);
    std::visit([&](const auto& alt) { internal::write_record_fields(w, alt); }, v);
    w.end_object();
  }
};

}  // namespace rudivir::core
