/*
 * Claims become an SsoUser by way of dotted paths. map_user asks claim_as_text for each text
 * field, which walks the path with resolve_claim_path and turns the scalar it finds into text.
 * Failing to read the user id or email ends the mapping with an error, while an unreadable name,
 * role list or custom attribute is just left out.
 */
#include "enterprise/sso/mapping.h"

#include <fmt/format.h>

#include "core/float_format.h"
#include "utf8/utf8.h"

namespace rudivir::enterprise::sso {

namespace {

std::string_view type_name(const core::Value& v) {
  if (v.is_null()) return "null";
  if (v.is_bool()) return "bool";
  if (v.is_integer() || v.is_float()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

}  // namespace

// For "org.roles" the first dot is at 3, so "org" is looked up in the claims and "roles" in the
// object under it. The result points into `claims`, which must outlive it.
std::expected<const core::Value*, std::string> resolve_claim_path(const ClaimMap& claims, std::string_view path) {
  if (path.empty()) return std::unexpected(std::string("empty claim path"));
  std::size_t dot = path.find('.');
  std::string_view first = path.substr(0, dot);
  const core::Value* current = claims.get(first);
  if (!current) return std::unexpected(fmt::format("claim not found: {}", first));
  while (dot != std::string_view::npos) {
    std::size_t next = path.find('.', dot + 1);
    std::string_view segment = path.substr(dot + 1, next == std::string_view::npos ? next : next - dot - 1);
    const core::ValueMap* object = current->as_object();
    if (!object) return std::unexpected(fmt::format("expected object at '{}' but got {}", first, type_name(*current)));
    current = object->get(segment);
    if (!current) return std::unexpected(fmt::format("nested claim not found: {} in path {}", segment, path));
    dot = next;
  }
  return current;
}

// Null is an error here, so a required claim sent as null fails like an absent one. Booleans and
// numbers are accepted: 42 reads as "42". Arrays and objects are refused.
std::expected<std::string, std::string> claim_as_text(const ClaimMap& claims, std::string_view path) {
  auto value = resolve_claim_path(claims, path);
  if (!value) return std::unexpected(std::move(value.error()));
  const core::Value& v = **value;
  if (v.is_null()) return std::unexpected(std::string("claim value is null"));
  if (auto b = v.as_bool()) return std::string(*b ? "true" : "false");
  if (auto i = v.as_integer()) return std::to_string(*i);
  if (auto f = v.as_float()) return core::json_float(*f);
  if (auto s = v.as_str()) return std::string(*s);
  return std::unexpected(fmt::format("expected string, got {}", type_name(v)));
}

std::expected<SsoUser, SsoError> map_user(const MappingContext& context, const ClaimMap& claims) {
  const SsoAttributeMapping& m = context.mapping;
  SsoUser user;
  auto user_id = claim_as_text(claims, m.user_id);
  if (!user_id)
    return std::unexpected(
        SsoError::attribute_mapping(fmt::format("required claim '{}' (user_id): {}", m.user_id, user_id.error())));
  user.user_id = std::move(*user_id);
  auto email = claim_as_text(claims, m.email);
  if (!email)
    return std::unexpected(
        SsoError::attribute_mapping(fmt::format("required claim '{}' (email): {}", m.email, email.error())));
  user.email = std::move(*email);
  if (m.name) {
    if (auto name = claim_as_text(claims, *m.name)) user.name = std::move(*name);
  }
  if (m.roles) {
    if (auto roles = resolve_claim_path(claims, *m.roles)) {
      const core::Value& v = **roles;
      if (const auto* array = v.as_array()) {
        // Elements that are not strings are skipped without failing the login.
        for (const auto& element : *array) {
          if (auto s = element.as_str()) user.roles.emplace_back(*s);
        }
      } else if (auto s = v.as_str()) {
        std::string_view rest = *s;
        // "admin, ,dev" yields "admin" and "dev", the blank piece being dropped. The break must
        // come before remove_prefix: with no comma left, npos + 1 wraps to 0 and the loop would
        // never end.
        while (true) {
          std::size_t comma = rest.find(',');
          std::string_view piece = utf8::trim_white_space(rest.substr(0, comma));
          if (!piece.empty()) user.roles.emplace_back(piece);
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
      }
    }
  }
  for (const auto& [name, path] : m.custom) {
    if (auto text = claim_as_text(claims, path)) user.attributes.emplace(name, std::move(*text));
  }
  user.provider = context.provider_name;
  return user;
}

}  // namespace rudivir::enterprise::sso
