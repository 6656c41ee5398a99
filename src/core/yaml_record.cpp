/*
 * Turns parsed YAML nodes into JSON text or into plain C++ values for the typed codecs.
 * append_json walks a node depth first and appends to one string, which yaml_node_to_json hands to
 * types that are read through their JSON codec. The yaml_read functions and yaml_variant_name skip
 * JSON and read the node directly, sharing yaml_invalid_type for a node of the wrong type. Errors
 * are returned with the position of the offending node, and the first one ends the reading.
 */
#include "core/yaml_record.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/float_format.h"

namespace rudivir::core {

namespace {

// A tag written by the document author (not the core schema's and not "!").
std::string_view local_tag_name(const YamlNode& node) {
  const std::string& t = node.tag;
  // "!circle" gives "circle", while "!", "!!x" and a full URI give an empty view. The result
  // points into node.tag, so the node must outlive it.
  if (t.size() > 1 && t[0] == '!' && t[1] != '!') return std::string_view(t).substr(1);
  return {};
}

std::string integer_text(const YamlInteger& v) {
  // Zero loses its sign, so -0 is written as 0.
  return v.negative && v.magnitude != 0 ? fmt::format("-{}", v.magnitude) : fmt::format("{}", v.magnitude);
}

// skip_tag is true only when a tagged node calls back for its own value; without it the same tag
// would be wrapped again without end.
YamlResult append_json(const YamlNode& node, std::string& out, bool skip_tag) {
  if (!skip_tag) {
    std::string_view name = local_tag_name(node);
    if (!name.empty()) {
      out += '{';
      write_json_string(out, name);
      out += ':';
      // A bare tag has no value to resolve, so !a becomes {"a":null}. A quoted empty string is not
      // plain and goes on to the call below.
      if (node.is_empty_value() || (node.kind == YamlKind::Scalar && node.plain && node.text.empty())) {
        out += "null";
        out += '}';
        return {};
      }
      // The value goes inside the wrapper: !a [1, 2] becomes {"a":[1,2]}.
      if (auto r = append_json(node, out, true); !r) return r;
      out += '}';
      return {};
    }
  }
  switch (node.kind) {
    case YamlKind::Sequence: {
      out += '[';
      bool first = true;
      for (const YamlNode* item : node.items) {
        if (!first) out += ',';
        first = false;
        if (auto r = append_json(*item, out, false); !r) return r;
      }
      out += ']';
      return {};
    }
    case YamlKind::Mapping: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : node.entries) {
        // JSON keys must be strings, so a sequence or mapping as key is refused. Scalar keys use
        // their text unresolved (5 becomes "5"), and repeated keys are all written, leaving
        // duplicates to the JSON reader.
        if (key->kind != YamlKind::Scalar) return std::unexpected(internal::yaml_invalid_type(*key, "a string key"));
        if (!first) out += ',';
        first = false;
        write_json_string(out, key->text);
        out += ':';
        if (auto r = append_json(*value, out, false); !r) return r;
      }
      out += '}';
      return {};
    }
    case YamlKind::Scalar: break;
  }
  switch (resolve_yaml_scalar(node)) {
    case YamlScalarType::Null: out += "null"; return {};
    case YamlScalarType::Bool:
      if (auto b = yaml_bool(node)) {
        out += *b ? "true" : "false";
        return {};
      }
      break;
    case YamlScalarType::Int:
      if (auto i = yaml_integer(node); i && !i->overflow) {
        out += integer_text(*i);
        return {};
      }
      // An integer beyond 64 bits, such as 18446744073709551616, is tried as a float rather than
      // cut short.
      if (auto f = yaml_float(node); f && std::isfinite(*f)) {
        append_json_float(out, *f);
        return {};
      }
      break;
    case YamlScalarType::Float:
      // JSON has no infinity or NaN, so .inf leaves the switch and is written as the string
      // ".inf".
      if (auto f = yaml_float(node); f && std::isfinite(*f)) {
        append_json_float(out, *f);
        return {};
      }
      break;
    case YamlScalarType::String: break;
  }
  write_json_string(out, node.text);
  return {};
}

}  // namespace

std::expected<std::string, YamlError> yaml_node_to_json(const YamlNode& node) {
  std::string out;
  if (auto r = append_json(node, out, false); !r) return std::unexpected(std::move(r.error()));
  return out;
}

namespace internal {

YamlError yaml_invalid_type(const YamlNode& node, std::string_view expected) {
  return node.error(fmt::format("invalid type: {}, expected {}", describe_yaml_node(node), expected));
}

YamlResult yaml_read_text(const YamlNode& node, std::string& out) {
  if (node.kind != YamlKind::Scalar) return std::unexpected(yaml_invalid_type(node, "a string"));
  out = node.text;
  return {};
}

YamlResult yaml_read_bool(const YamlNode& node, bool& out) {
  auto b = yaml_bool(node);
  if (!b) return std::unexpected(yaml_invalid_type(node, "a boolean"));
  out = *b;
  return {};
}

std::expected<std::uint64_t, YamlError> yaml_read_unsigned(const YamlNode& node, std::uint64_t max,
                                                           std::string_view type) {
  auto i = yaml_integer(node);
  if (!i) return std::unexpected(yaml_invalid_type(node, type));
  // -0 passes as 0. With max 255, both 256 and -1 are refused as out of range, not as a wrong
  // type.
  if (i->overflow || (i->negative && i->magnitude != 0) || i->magnitude > max)
    return std::unexpected(node.error(invalid_value_message(fmt::format("integer `{}`", node.text), type)));
  return i->magnitude;
}

std::expected<std::int64_t, YamlError> yaml_read_signed(const YamlNode& node, std::int64_t min, std::int64_t max,
                                                        std::string_view type) {
  auto i = yaml_integer(node);
  if (!i) return std::unexpected(yaml_invalid_type(node, type));
  auto out_of_range = [&] {
    return std::unexpected(node.error(invalid_value_message(fmt::format("integer `{}`", node.text), type)));
  };
  if (i->overflow) return out_of_range();
  if (i->negative) {
    // Negating the lowest int64 would overflow, so one is added before negating and again
    // afterwards as unsigned: min -128 gives 127, then 128.
    std::uint64_t limit = static_cast<std::uint64_t>(-(min + 1)) + 1;
    if (i->magnitude > limit) return out_of_range();
    // The magnitude of the lowest int64 does not fit in int64, so min is returned directly instead
    // of being negated.
    return i->magnitude == limit ? min : -static_cast<std::int64_t>(i->magnitude);
  }
  if (i->magnitude > static_cast<std::uint64_t>(max)) return out_of_range();
  return static_cast<std::int64_t>(i->magnitude);
}

std::expected<double, YamlError> yaml_read_double(const YamlNode& node, std::string_view type) {
  auto f = yaml_float(node);
  // Unlike the JSON path, infinity and NaN are passed on to the caller.
  if (!f) return std::unexpected(yaml_invalid_type(node, type));
  return *f;
}

// The returned view points into the node's tag or text, so the document must stay alive while the
// name is used.
std::expected<std::string_view, YamlError> yaml_variant_name(const YamlNode& node) {
  std::string_view tag = local_tag_name(node);
  if (!tag.empty()) {
    // A tag already names the variant, so any content beside it is refused: !red 5 fails.
    if (!node.is_empty_value() && !(node.kind == YamlKind::Scalar && node.text.empty()))
      return std::unexpected(node.error(fmt::format("invalid type: {}, expected unit variant {}",
                                                    describe_yaml_node(node), tag)));
    return tag;
  }
  if (node.kind == YamlKind::Scalar) {
    // A plain ~ is no name, but a quoted "null" is one.
    if (yaml_is_null(node) && node.plain) return std::unexpected(yaml_invalid_type(node, "a variant name"));
    return std::string_view(node.text);
  }
  if (node.kind == YamlKind::Mapping && node.entries.size() == 1 && node.entries[0].first->kind == YamlKind::Scalar) {
    const YamlNode& value = *node.entries[0].second;
    // {red: ~} gives "red"; {red: 1} fails at the position of the value, not of the mapping.
    if (!yaml_is_null(value))
      return std::unexpected(value.error(fmt::format("invalid type: {}, expected unit variant {}",
                                                     describe_yaml_node(value), node.entries[0].first->text)));
    return std::string_view(node.entries[0].first->text);
  }
  return std::unexpected(yaml_invalid_type(node, "a variant name"));
}

}  // namespace internal

}  // namespace rudivir::core
