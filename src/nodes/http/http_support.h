// What the HTTP nodes share: authentication kinds and how they go on a request, the
// three client variants, header and query conversion, request bodies and the reading
// of a response into status, headers and a body value. Clients come from the guarded
// builders: without permission for internal targets, names are resolved once and
// internal answers are refused at connect time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/node.h"
#include "core/value.h"
#include "http/client.h"

namespace rudivir::nodes {

// Response bodies are held in memory; past this the request fails.
inline constexpr std::uint64_t kMaxResponseBodyBytes = 256ull << 20;

struct AuthKind {
  enum class Kind : std::uint8_t { Basic, Bearer, ApiKey } kind;
  std::string header_name;  // ApiKey only
};

std::expected<AuthKind, core::NodeError> parse_auth_kind(std::string_view auth_type,
                                                         std::optional<std::string_view> header_name);

// Adds the authentication header after those already on the request.
void apply_auth(http::Request& request, const AuthKind& auth, std::string_view credentials);

enum class ClientVariant : std::uint8_t { Guarded, CredentialGuarded, NoRedirect };

// `allow_private_targets` false adds the connect-time address guard to any variant.
std::expected<http::Client, core::NodeError> build_node_client(ClientVariant variant, std::uint64_t timeout_ms,
                                                               bool allow_private_targets);

// Lower-case names; non-String entries skipped; later (key-order) entries replace
// earlier ones of the same name.
std::expected<std::vector<http::Header>, core::NodeError> to_header_map(const core::ValueMap& headers);

// Sets each header, replacing one of the same name already on the request.
void set_headers(http::Request& request, std::vector<http::Header> headers);

std::vector<std::pair<std::string, std::string>> query_pairs(const core::ValueMap& params);

// The URL with the pairs appended to its query, form-urlencoded.
std::string append_query(std::string_view url, const std::vector<std::pair<std::string, std::string>>& pairs);

// String and Bytes as they are; anything else as compact JSON with a JSON content
// type unless one is set.
void apply_body(http::Request& request, const core::Value& body);

// Visible-ASCII header values by lower-case name (last wins).
core::ValueMap response_headers(const http::ResponseHead& head);

// UTF-8 with every invalid sequence replaced.
std::string decode_body_text(std::string_view bytes);

struct ReadResponse {
  std::int64_t status;
  core::ValueMap headers;
  core::Value body;  // parsed JSON when the content type says so, else text
};
ReadResponse read_response(const http::Response& response);

// One of the seven methods the request nodes send.
bool is_request_method(std::string_view method) noexcept;

// A URL for an error text: credentials and query masked.
std::string masked_url(std::string_view url);

// The client error's text with its causes, URLs in it masked.
std::string client_error_text(const http::Error& error);


// Unicode upper-casing (the input itself when it cannot be mapped).
std::string upper(std::string_view text);

// An Integer setting that must not be negative (a negative one would hang or overflow
// once read as an unsigned count); another kind gives the fallback.
std::expected<std::uint64_t, core::NodeError> read_non_negative(const core::ValueMap& config, std::string_view key,
                                                                std::uint64_t fallback);

// Whole milliseconds since `start` (0 if the clock went backwards).
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start);

}  // namespace rudivir::nodes
