// Small operations the MCP server core applies to each request: the tool label of its
// metrics and their recording, the logging levels, list cache hints, protocol-version
// negotiation and the per-request `_meta` form of the protocol.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.h"
#include "core/value.h"
#include "mcp/error.h"

namespace rudivir::mcp {

// ---- metrics --------------------------------------------------------------------

// The method for the known methods; for a successful tools/call the text of params.name;
// "unknown" for every other method.
std::string mcp_metric_tool_label(std::string_view method, const core::Value* params, bool failed);

// Counts and times one dispatch in the process-wide metrics registry (nothing before one
// is installed); registers the help texts once per process.
void record_mcp_request_metrics(std::string_view tool_label, std::chrono::nanoseconds elapsed, bool failed);

// ---- logging levels -----------------------------------------------------------------

// "debug" 0 ... "emergency" 7, exact and case-sensitive.
std::optional<std::uint8_t> parse_logging_level(std::string_view text);

// ---- list cache hints ---------------------------------------------------------------

enum class CacheScope : unsigned char { None, Public, Private };

struct CacheHints {
  std::optional<std::uint64_t> ttl_ms;
  CacheScope scope = CacheScope::None;
};

// Sets "ttlMs" and "cacheScope" on an object result (replacing members of those names);
// anything else is returned unchanged.
core::JsonText apply_cache_hints(const CacheHints& hints, core::JsonText result);

// ---- protocol versions --------------------------------------------------------------

inline constexpr std::array<std::string_view, 4> kHandshakeVersions = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                                       "2025-11-25"};
inline constexpr std::string_view kNewestHandshakeVersion = "2025-11-25";
inline constexpr std::string_view kPerRequestVersion = "2026-07-28";
inline constexpr std::string_view kMetaProtocolVersion = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kMetaClientCapabilities = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kMetaServerInfo = "io.modelcontextprotocol/serverInfo";

struct NegotiatedVersion {
  std::string_view version;
  // A version was requested that is not spoken.
  bool unsupported = false;
};
NegotiatedVersion negotiate_protocol_version(std::optional<std::string_view> requested);

// Which form a request's params declare.
struct PerRequestMeta {
  enum class Kind : unsigned char { Older, Declared, Malformed };
  Kind kind = Kind::Older;
  // Declared: the version text; Malformed: the name of the missing member.
  std::string text;
};
PerRequestMeta per_request_meta(const core::Value* params);

// The `_meta` check before every method but initialize: Protocol "malformed 2026-07-28
// request: ..." or UnsupportedProtocolVersion; server/discover needs the per-request form.
std::expected<PerRequestMeta::Kind, McpError> check_per_request_meta(std::string_view method,
                                                                     const core::Value* params);

// Adds "resultType":"complete" when missing, and for the list methods and
// resources/read with that type also "cacheScope":"private" and "ttlMs":0 when missing.
core::JsonText decorate_per_request_result(std::string_view method, core::JsonText result);

// Whether the params' `_meta` has the protocol-version member (any value).
bool declares_per_request_version(const core::Value* params);

}  // namespace rudivir::mcp
