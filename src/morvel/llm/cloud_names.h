// The caller-supplied names the cloud presets place in host names and URL paths, each
// checked against a fixed table or grammar first: AWS and Google Cloud regions, Azure
// resource names and deployment ids, Google Cloud project ids and Vertex AI endpoint ids.
// Refusals never echo the value, only its fingerprint (regions excepted: they are shown).
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "morvel/llm/deployment.h"

namespace rudivir::morvel {

// The AWS regions every Bedrock preset and the SigV4 credential builder accept.
inline constexpr std::array<std::string_view, 27> kBedrockRegions = {
    "us-east-1",      "us-east-2",      "us-west-2",      "us-gov-east-1",  "us-gov-west-1",  "ca-central-1",
    "sa-east-1",      "eu-central-1",   "eu-west-1",      "eu-west-2",      "eu-west-3",      "eu-north-1",
    "eu-south-1",     "eu-south-2",     "ap-south-1",     "ap-southeast-1", "ap-southeast-2", "ap-southeast-3",
    "ap-southeast-4", "ap-southeast-5", "ap-northeast-1", "ap-northeast-2", "ap-northeast-3", "ap-east-1",
    "me-south-1",     "me-central-1",   "af-south-1",
};

// The named Google Cloud regions of Vertex AI; "global", "us" and "eu" are accepted besides.
inline constexpr std::array<std::string_view, 29> kVertexRegions = {
    "us-central1",       "us-east1",        "us-east4",        "us-east5",        "us-west1",
    "us-west4",          "northamerica-northeast1",            "southamerica-east1",
    "europe-west1",      "europe-west2",    "europe-west3",    "europe-west4",    "europe-west6",
    "europe-west8",      "europe-west9",    "europe-west12",   "europe-central2", "europe-north1",
    "europe-southwest1", "asia-east1",      "asia-east2",      "asia-northeast1", "asia-northeast3",
    "asia-south1",       "asia-southeast1", "asia-southeast2", "australia-southeast1",
    "me-central1",       "me-west1",
};

// The Vertex AI global API host; the EU and regional hosts are built from it.
inline constexpr std::string_view kVertexGlobalHost = "aiplatform.googleapis.com";

// Where a Vertex AI region is reached: the host, the segment after "/locations/" and the
// value kept as the endpoint's region.
struct VertexHost {
  std::string host;
  std::string location;
  std::string region;
  friend bool operator==(const VertexHost&, const VertexHost&) = default;
};

// Exact, case-sensitive lookup in kBedrockRegions; else "region not in allowlist: {}".
std::expected<void, AuthStrategyError> check_bedrock_region(std::string_view region);
// A Vertex AI region or multi-region; else "region not in allowlist: {}".
std::expected<void, AuthStrategyError> resolve_cloud_region(std::string_view region);
// "global" → the global host; "eu" → "eu-" + host, location eu, region europe-west3; any
// other text r → "r-" + host with r as location and region. No validation.
VertexHost vertex_endpoint_for_region(std::string_view region);

// ^[a-z0-9][a-z0-9-]{2,23}$ not ending in "-"; else "auth strategy 'azure_openai' rejected
// by upstream (fingerprint: {})".
std::expected<void, AuthStrategyError> validate_azure_resource(std::string_view resource);
// ^[a-zA-Z0-9._-]{1,64}$ and not "..", refused as above.
std::expected<void, AuthStrategyError> validate_azure_deployment(std::string_view deployment);

// The grammars themselves, whole-value matches.
bool is_azure_resource_name(std::string_view text) noexcept;    // ^[a-z0-9][a-z0-9-]{2,23}$
bool is_azure_deployment_id(std::string_view text) noexcept;    // ^[a-zA-Z0-9._-]{1,64}$
bool is_gcp_project_id(std::string_view text) noexcept;         // ^[a-z][a-z0-9-]{5,29}$
bool is_vertex_endpoint_id(std::string_view text) noexcept;     // ^[0-9]{1,20}$

// The refusal of a cloud name: "auth strategy '{word}' rejected by upstream (fingerprint: {})".
AuthStrategyError refused_value(std::string_view strategy, std::string_view value);

}  // namespace rudivir::morvel
