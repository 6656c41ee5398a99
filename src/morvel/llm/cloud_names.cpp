/*
 * Tests caller-supplied cloud names against tables and character grammars, and maps a Vertex AI
 * region to its host. The is_ predicates answer yes or no; the check, resolve and validate
 * functions turn a failed test into an AuthStrategyError. vertex_endpoint_for_region tests nothing
 * itself, so resolve_cloud_region has to run before it.
 */
#include "morvel/llm/cloud_names.h"

#include <algorithm>

#include "morvel/llm/chat.h"

namespace rudivir::morvel {

namespace {

bool lower_or_digit(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool digit(char c) noexcept { return c >= '0' && c <= '9'; }

AuthStrategyError region_refused(std::string_view region) {
  return AuthStrategyError{AuthStrategyError::Kind::RegionNotAllowed, std::string(region), {}, 0};
}

}  // namespace

// The strategy word goes into `first` and the fingerprint into `second`, the places
// AuthStrategyError::message() reads them from for this kind.
AuthStrategyError refused_value(std::string_view strategy, std::string_view value) {
  return AuthStrategyError{AuthStrategyError::Kind::UpstreamRejected, std::string(strategy), name_fingerprint(value),
                           0};
}

std::expected<void, AuthStrategyError> check_bedrock_region(std::string_view region) {
  if (std::find(kBedrockRegions.begin(), kBedrockRegions.end(), region) != kBedrockRegions.end()) return {};
  return std::unexpected(region_refused(region));
}

std::expected<void, AuthStrategyError> resolve_cloud_region(std::string_view region) {
  if (std::find(kVertexRegions.begin(), kVertexRegions.end(), region) != kVertexRegions.end()) return {};
  // These three words are absent from kVertexRegions, so they need their own exact match.
  if (region == "global" || region == "us" || region == "eu") return {};
  return std::unexpected(region_refused(region));
}

VertexHost vertex_endpoint_for_region(std::string_view region) {
  if (region == "global") return {std::string(kVertexGlobalHost), "global", "global"};
  if (region == "eu") return {"eu-" + std::string(kVertexGlobalHost), "eu", "europe-west3"};
  return {std::string(region) + "-" + std::string(kVertexGlobalHost), std::string(region), std::string(region)};
}

bool is_azure_resource_name(std::string_view text) noexcept {
  // The size test comes first, so text[0] is read only when it exists. "ab" fails on length, "-ab"
  // on its first character, and "a-1" passes.
  if (text.size() < 3 || text.size() > 24 || !lower_or_digit(text[0])) return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) { return lower_or_digit(c) || c == '-'; });
}

bool is_azure_deployment_id(std::string_view text) noexcept {
  // std::all_of is true for an empty range, so emptiness needs its own test.
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return lower_or_digit(c) || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' || c == '-';
  });
}

bool is_gcp_project_id(std::string_view text) noexcept {
  if (text.size() < 6 || text.size() > 30 || !(text[0] >= 'a' && text[0] <= 'z')) return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) { return lower_or_digit(c) || c == '-'; });
}

bool is_vertex_endpoint_id(std::string_view text) noexcept {
  return !text.empty() && text.size() <= 20 && std::all_of(text.begin(), text.end(), digit);
}

std::expected<void, AuthStrategyError> validate_azure_resource(std::string_view resource) {
  // The grammar lets a hyphen stand last: "abc-" matches it and is refused only by the second
  // condition.
  if (is_azure_resource_name(resource) && !resource.ends_with('-')) return {};
  return std::unexpected(refused_value("azure_openai", resource));
}

std::expected<void, AuthStrategyError> validate_azure_deployment(std::string_view deployment) {
  if (is_azure_deployment_id(deployment) && !has_traversal_segment(deployment)) return {};
  return std::unexpected(refused_value("azure_openai", deployment));
}

}  // namespace rudivir::morvel
