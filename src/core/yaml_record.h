// Records read from YAML through the same declarations as their JSON form
// (RecordTraits, EnumTraits, core/record.h), with YAML's own value rules:
//
//  - a text field takes any scalar as its text (an unquoted 5 is "5", ~ is "~",
//    nothing after the key is "");
//  - booleans, integers and floats take the core-schema forms only (a quoted
//    "true" is text, not a boolean);
//  - an optional field that is null (empty, ~, null, Null, NULL) is absent;
//  - a list written with nothing after its key is empty, an explicit null is refused;
//  - a record written with nothing after its key is a mapping without keys (so
//    it fails on its first required field); a scalar is refused;
//  - a unit variant is its name, a one-key mapping {name: ~} or the tag !name;
//  - a repeated known key is "duplicate field `x`", unknown keys are skipped
//    (they may repeat) unless the record refuses them.
// Types without a YAML reading of their own (custom JSON codecs, field codecs)
// read the node's JSON form under the core schema, a local tag !name becoming
// the one-key object {"name": value}. Errors carry the node's line and column.
#pragma once

#include <concepts>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/record.h"
#include "core/yaml.h"

namespace rudivir::core {

using YamlResult = std::expected<void, YamlError>;

template <class T>
struct YamlCodec;

// The JSON text of a node under the core schema (see above).
std::expected<std::string, YamlError> yaml_node_to_json(const YamlNode& node);

namespace internal {

// "invalid type: <node>, expected <expected>" at the node.
YamlError yaml_invalid_type(const YamlNode& node, std::string_view expected);

// Runs a JSON reading on the node's JSON form; its errors are placed at the node.
template <class F>
YamlResult yaml_via_json(const YamlNode& node, F&& read) {
  auto json = yaml_node_to_json(node);
  if (!json) return std::unexpected(std::move(json.error()));
  JsonReader r(*json);
  JsonResult res = read(r);
  if (res) res = r.end();
  if (!res) return std::unexpected(node.error(std::move(res.error().message)));
  return {};
}

YamlResult yaml_read_text(const YamlNode& node, std::string& out);
YamlResult yaml_read_bool(const YamlNode& node, bool& out);
std::expected<std::uint64_t, YamlError> yaml_read_unsigned(const YamlNode& node, std::uint64_t max,
                                                           std::string_view type);
std::expected<std::int64_t, YamlError> yaml_read_signed(const YamlNode& node, std::int64_t min, std::int64_t max,
                                                        std::string_view type);
std::expected<double, YamlError> yaml_read_double(const YamlNode& node, std::string_view type);
// The variant name a unit variant is written with (scalar, {name: ~} or !name).
std::expected<std::string_view, YamlError> yaml_variant_name(const YamlNode& node);

template <class F, class C>
YamlResult yaml_read_field(const F& f, const YamlNode& node, C& out) {
  using M = typename F::Member;
  using Codec = typename F::CodecType;
  if constexpr (std::is_same_v<Codec, JsonCodec<M>>) {
    return YamlCodec<M>::read(node, out.*(f.member));
  } else {
    return yaml_via_json(node, [&](JsonReader& r) { return Codec::read(r, out.*(f.member)); });
  }
}

}  // namespace internal

// Reads a record declared with RecordTraits from a mapping node.
template <Record T>
YamlResult read_yaml_record(const YamlNode& node, T& out) {
  if (node.kind != YamlKind::Mapping && !node.is_empty_value())
    return std::unexpected(internal::yaml_invalid_type(node, internal::struct_expected<T>()));
  constexpr std::size_t N = internal::field_count<T>();
  static constexpr auto names = internal::field_names<T>();
  std::array<bool, N> seen{};
  for (const auto& [key, value] : node.entries) {
    if (key->kind != YamlKind::Scalar) return std::unexpected(internal::yaml_invalid_type(*key, "a field name"));
    int idx = internal::find_name(names, key->text);
    if (idx < 0) {
      if constexpr (internal::denies_unknown<T>()) {
        return std::unexpected(key->error(unknown_field_message(key->text, names)));
      } else {
        continue;
      }
    }
    if (seen[idx]) return std::unexpected(key->error(duplicate_field_message(names[idx])));
    seen[idx] = true;
    YamlResult res;
    internal::visit_index<N>(static_cast<std::size_t>(idx), [&](auto I) {
      res = internal::yaml_read_field(std::get<decltype(I)::value>(RecordTraits<T>::fields), *value, out);
    });
    if (!res) return res;
  }
  // Absent fields: defaults, or the first missing required one in declaration order.
  JsonReader none(std::string_view{});
  if (auto c = internal::complete_fields(none, out, seen); !c) return std::unexpected(node.error(c.error().message));
  if (auto f = internal::finish_record(none, out); !f) return std::unexpected(node.error(f.error().message));
  return {};
}

// The whole text as one document holding a T.
template <class T>
std::expected<T, YamlError> record_from_yaml(std::string_view text) {
  auto doc = parse_yaml_document(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  T out{};
  if (auto res = YamlCodec<T>::read(doc->root(), out); !res) return std::unexpected(std::move(res.error()));
  return out;
}

// ---- codecs ----------------------------------------------------------------------

// Anything without a YAML reading of its own goes through its JSON codec.
template <class T>
struct YamlCodec {
  static YamlResult read(const YamlNode& node, T& out) {
    return internal::yaml_via_json(node, [&](JsonReader& r) { return JsonCodec<T>::read(r, out); });
  }
};

template <>
struct YamlCodec<std::string> {
  static YamlResult read(const YamlNode& node, std::string& out) { return internal::yaml_read_text(node, out); }
};

template <>
struct YamlCodec<bool> {
  static YamlResult read(const YamlNode& node, bool& out) { return internal::yaml_read_bool(node, out); }
};

template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>)
struct YamlCodec<I> {
  static YamlResult read(const YamlNode& node, I& out) {
    if constexpr (std::is_unsigned_v<I>) {
      auto v = internal::yaml_read_unsigned(node, std::numeric_limits<I>::max(), internal::integer_type_name<I>());
      if (!v) return std::unexpected(std::move(v.error()));
      out = static_cast<I>(*v);
    } else {
      auto v = internal::yaml_read_signed(node, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                                          internal::integer_type_name<I>());
      if (!v) return std::unexpected(std::move(v.error()));
      out = static_cast<I>(*v);
    }
    return {};
  }
};

template <std::floating_point F>
struct YamlCodec<F> {
  static YamlResult read(const YamlNode& node, F& out) {
    auto v = internal::yaml_read_double(node, sizeof(F) == 4 ? "f32" : "f64");
    if (!v) return std::unexpected(std::move(v.error()));
    out = static_cast<F>(*v);
    return {};
  }
};

template <class T>
struct YamlCodec<std::optional<T>> {
  static YamlResult read(const YamlNode& node, std::optional<T>& out) {
    if (yaml_is_null(node)) {
      out.reset();
      return {};
    }
    T v{};
    if (auto res = YamlCodec<T>::read(node, v); !res) return res;
    out = std::move(v);
    return {};
  }
};

template <class T, class A>
struct YamlCodec<std::vector<T, A>> {
  static YamlResult read(const YamlNode& node, std::vector<T, A>& out) {
    out.clear();
    if (node.is_empty_value()) return {};
    if (node.kind != YamlKind::Sequence) return std::unexpected(internal::yaml_invalid_type(node, "a sequence"));
    out.reserve(node.items.size());
    for (const YamlNode* item : node.items) {
      T v{};
      if (auto res = YamlCodec<T>::read(*item, v); !res) return res;
      out.push_back(std::move(v));
    }
    return {};
  }
};

template <class T, class C, class A>
struct YamlCodec<std::set<T, C, A>> {
  static YamlResult read(const YamlNode& node, std::set<T, C, A>& out) {
    std::vector<T> items;
    if (auto res = YamlCodec<std::vector<T>>::read(node, items); !res) return res;
    out.clear();
    for (auto& item : items) out.insert(std::move(item));
    return {};
  }
};

template <Record T>
struct YamlCodec<T> {
  static YamlResult read(const YamlNode& node, T& out) { return read_yaml_record(node, out); }
};

template <NamedEnum E>
struct YamlCodec<E> {
  static YamlResult read(const YamlNode& node, E& out) {
    auto name = internal::yaml_variant_name(node);
    if (!name) return std::unexpected(std::move(name.error()));
    for (const auto& [v, n] : EnumTraits<E>::variants) {
      if (n == *name) {
        out = v;
        return {};
      }
    }
    return std::unexpected(node.error(unknown_variant_message(*name, JsonCodec<E>::names)));
  }
};

}  // namespace rudivir::core
