/*
 * Converts security schemes, OAuth flows and requirements between JSON and records. Schemes and
 * flows share one pair of templates, where a key's position in a table doubles as the index of the
 * variant alternative: reading goes from key to type, writing from type to key. Requirements are
 * captured as raw JSON values first, and each is then decoded by shape. In both paths the inner
 * decoding yields a message without position, which the outer reader turns into its own error.
 */
#include "a2a/security.h"

#include <array>
#include <string_view>
#include <utility>

#include "a2a/records_json.h"

namespace rudivir::a2a {
namespace {

using Members = std::map<std::string, core::JsonText, std::less<>>;

// The order must match the alternatives of SecurityScheme::scheme: "oauth2SecurityScheme" at index
// 2 selects OAuth2SecurityScheme.
constexpr std::array<std::string_view, 5> kSchemeKeys{"apiKeySecurityScheme", "httpAuthSecurityScheme",
                                                      "oauth2SecurityScheme", "openIdConnectSecurityScheme",
                                                      "mtlsSecurityScheme"};
// Tied in the same way to OAuthFlows::flow; an object holding "password" and then "implicit" reads
// as implicit, index 3 before 4.
constexpr std::array<std::string_view, 5> kFlowKeys{"authorizationCode", "clientCredentials", "deviceCode",
                                                    "implicit", "password"};

// Takes an object whole (anything else: "expected a map"), then reads the
// alternative of the first of `keys` it holds, from its parsed value. Errors
// are placed where the object ended.
template <class Variant, std::size_t N>
core::JsonResult read_one_of(core::JsonReader& r, Variant& out, const std::array<std::string_view, N>& keys,
                             std::string_view unknown) {
  const int c = r.peek();
  if (c < 0) return std::unexpected(r.peek_error(core::JsonSyntax::EofWhileParsingValue));
  if (c != '{') return std::unexpected(r.invalid_type("a map"));
  Members members;
  if (auto res = core::JsonCodec<Members>::read(r, members); !res) return res;
  for (std::size_t i = 0; i < N; ++i) {
    auto it = members.find(keys[i]);
    if (it == members.end()) continue;
    core::JsonResult res;
    // The alternative's type needs a compile-time index, which visit_index supplies from i. The
    // lambda cannot return from the function, so a failure travels out through res.
    core::internal::visit_index<N>(i, [&](auto I) {
      auto alt = from_value<std::variant_alternative_t<decltype(I)::value, Variant>>(it->second);
      if (!alt) {
        res = std::unexpected(r.data_error(std::move(alt.error())));
        return;
      }
      out.template emplace<decltype(I)::value>(std::move(*alt));
    });
    // The first key found decides even when its value is refused; later keys are not tried.
    return res;
  }
  return std::unexpected(r.data_error(std::string(unknown)));
}

template <class Variant, std::size_t N>
void write_one_of(core::JsonWriter& w, const Variant& v, const std::array<std::string_view, N>& keys) {
  w.begin_object();
  w.key(keys[v.index()]);
  std::visit([&](const auto& alt) { core::JsonCodec<std::remove_cvref_t<decltype(alt)>>::write(w, alt); }, v);
  w.end_object();
}

}  // namespace

std::expected<SecurityRequirement, std::string> read_security_requirement(const core::JsonText& element) {
  // Flat goes first and its error is dropped, so {"schemes": ["read"]} is a requirement on a
  // scheme named "schemes", while {"schemes": {"oauth": ["read"]}} fails here and goes on as
  // wrapped.
  if (auto flat = from_value<SecurityRequirement>(element)) return std::move(*flat);
  if (!element.is_object()) return std::unexpected("security requirement must be an object");
  auto members = from_value<Members>(element);
  if (!members) return std::unexpected(std::move(members.error()));
  auto schemes_it = members->find("schemes");
  if (schemes_it == members->end()) return std::unexpected("invalid security requirement shape");
  if (!schemes_it->second.is_object()) return std::unexpected("security requirement schemes must be an object");
  auto schemes = from_value<Members>(schemes_it->second);
  if (!schemes) return std::unexpected(std::move(schemes.error()));
  SecurityRequirement out;
  // Each entry picks its own form, so {"a": ["x"], "b": {"list": []}} gives a the scope x and b
  // none.
  for (const auto& [name, entry] : *schemes) {
    if (entry.is_array()) {
      auto scopes = from_value<std::vector<std::string>>(entry);
      if (!scopes) return std::unexpected("invalid security scopes for " + name + ": " + scopes.error());
      out.emplace(name, std::move(*scopes));
    } else if (entry.is_object()) {
      auto wrapped = from_value<Members>(entry);
      if (!wrapped) return std::unexpected(std::move(wrapped.error()));
      auto list = wrapped->find("list");
      if (list == wrapped->end()) return std::unexpected("invalid wrapped security scopes for " + name);
      auto scopes = from_value<std::vector<std::string>>(list->second);
      if (!scopes) return std::unexpected("invalid wrapped security scopes for " + name + ": " + scopes.error());
      out.emplace(name, std::move(*scopes));
    } else {
      return std::unexpected("security scopes for " + name + " must be a list");
    }
  }
  return out;
}

core::JsonResult SecurityRequirementsCodec::read(core::JsonReader& r,
                                                 std::optional<std::vector<SecurityRequirement>>& out) {
  // Raw elements let read_security_requirement try several shapes on the same value, which a
  // reader moving forward could not.
  std::optional<std::vector<core::JsonText>> elements;
  if (auto res = core::JsonCodec<decltype(elements)>::read(r, elements); !res) return res;
  if (!elements) {
    out.reset();
    return {};
  }
  // Filled aside, so a refused element leaves out unchanged.
  std::vector<SecurityRequirement> list;
  list.reserve(elements->size());
  for (const core::JsonText& e : *elements) {
    auto requirement = read_security_requirement(e);
    if (!requirement) return std::unexpected(r.data_error(std::move(requirement.error())));
    list.push_back(std::move(*requirement));
  }
  out = std::move(list);
  return {};
}

void SecurityRequirementsCodec::write(core::JsonWriter& w, const std::optional<std::vector<SecurityRequirement>>& v) {
  // The form read is not remembered: {"schemes": {"oauth": ["read"]}} is written back as {"oauth":
  // ["read"]}.
  core::JsonCodec<std::optional<std::vector<SecurityRequirement>>>::write(w, v);
}

}  // namespace rudivir::a2a

namespace rudivir::core {

JsonResult JsonCodec<a2a::OAuthFlows>::read(JsonReader& r, a2a::OAuthFlows& out) {
  return a2a::read_one_of(r, out.flow, a2a::kFlowKeys, "unknown OAuth flow variant");
}
void JsonCodec<a2a::OAuthFlows>::write(JsonWriter& w, const a2a::OAuthFlows& v) {
  a2a::write_one_of(w, v.flow, a2a::kFlowKeys);
}
JsonResult JsonCodec<a2a::SecurityScheme>::read(JsonReader& r, a2a::SecurityScheme& out) {
  return a2a::read_one_of(r, out.scheme, a2a::kSchemeKeys, "unknown security scheme variant");
}
// An implicit flow in an OAuth 2 scheme nests as {"oauth2SecurityScheme": {"flows": {"implicit":
// {...}}}}.
void JsonCodec<a2a::SecurityScheme>::write(JsonWriter& w, const a2a::SecurityScheme& v) {
  a2a::write_one_of(w, v.scheme, a2a::kSchemeKeys);
}

}  // namespace rudivir::core
