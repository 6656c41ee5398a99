/*
 * Splits a JSON object into its top-level members and puts such objects together again while
 * leaving the values as raw text. object_members does the one scan on which member_text and
 * with_members both build. The views it returns point into the caller's text, so that text has to
 * outlive them.
 */
#include "mcp/protocol/json_members.h"

#include <map>

#include "core/json.h"
#include "core/json_reader.h"

namespace rudivir::mcp {

std::optional<std::vector<std::pair<std::string, std::string_view>>> object_members(const core::JsonText& object) {
  if (!object.is_object()) return std::nullopt;
  return object_members(object.text());
}

// Yields nothing as soon as one step of the scan fails, so a caller never sees part of an object.
std::optional<std::vector<std::pair<std::string, std::string_view>>> object_members(std::string_view object_text) {
  core::JsonReader r(object_text);
  if (r.peek() != '{' || !r.enter()) return std::nullopt;
  r.bump();
  std::vector<std::pair<std::string, std::string_view>> out;
  std::string scratch;
  bool first = true;
  for (;;) {
    auto more = r.next_key(first);
    if (!more) return std::nullopt;
    if (!*more) break;
    auto key = r.parse_string(scratch);
    if (!key) return std::nullopt;
    // The key is copied because `scratch` is used again for the next one.
    std::string name(*key);
    if (!r.parse_colon()) return std::nullopt;
    auto raw = r.raw_value();
    if (!raw) return std::nullopt;
    out.emplace_back(std::move(name), *raw);
  }
  r.leave();
  // Text after the closing brace fails here: {"a":1} 2 yields nothing.
  if (!r.end_map() || !r.end()) return std::nullopt;
  return out;
}

std::optional<core::JsonText> member_text(const core::JsonText& object, std::string_view key) {
  auto members = object_members(object);
  if (!members) return std::nullopt;
  for (const auto& [name, text] : *members) {
    // A member of a normalised value is normalised itself.
    if (name == key) return core::JsonText::from_normalised(std::string(text));
  }
  return std::nullopt;
}

std::optional<core::JsonText> member_text(std::string_view object_text, std::string_view key) {
  auto members = object_members(object_text);
  if (!members) return std::nullopt;
  // The last of repeated members counts, as in every parsed value.
  for (auto it = members->rbegin(); it != members->rend(); ++it) {
    if (it->first != key) continue;
    auto value = core::JsonText::parse(it->second);
    // If the last member of this name does not parse, the search ends; it does not fall back to an
    // earlier one.
    if (!value) return std::nullopt;
    return std::move(*value);
  }
  return std::nullopt;
}

core::JsonText with_members(const core::JsonText& object,
                            std::span<const std::pair<std::string_view, core::JsonText>> members, bool replace) {
  auto existing = object_members(object);
  if (!existing) return object;
  // The map sorts the members by key, which the normalised result needs. Its values are views into
  // `object` and `members`, both of which must stay alive until `out` is built. Adding a=2 to
  // {"b":1} gives {"a":2,"b":1}; adding b=3 with `replace` false leaves 1.
  std::map<std::string, std::string_view, std::less<>> merged;
  for (const auto& [name, text] : *existing) merged.insert_or_assign(name, text);
  for (const auto& [name, value] : members) {
    auto it = merged.find(name);
    if (it == merged.end()) {
      merged.emplace(std::string(name), value.text());
    } else if (replace) {
      it->second = value.text();
    }
  }
  std::string out = "{";
  bool any = false;
  for (const auto& [name, text] : merged) {
    if (any) out += ',';
    any = true;
    core::write_json_string(out, name);
    out += ':';
    out += text;
  }
  out += '}';
  // Normalised members in key order under the engine's key escapes.
  return core::JsonText::from_normalised(std::move(out));
}

}  // namespace rudivir::mcp
