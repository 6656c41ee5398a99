// McpClientSession: the client side of one MCP conversation over one transport. It runs
// the `initialize` handshake with protocol-version checking, sends requests bounded by a
// per-request time-out, recovers once from an HTTP session the server expired (a 404
// while a session id was held: re-handshake, then one retry), and offers tools/list,
// tools/call, resources/list, resources/read and ping.
//
//   McpClientSession session(std::move(transport), std::chrono::milliseconds(5000));
//   auto info = co_await session.initialize();           // ServerInfo or McpError
//   auto out = co_await session.call_tool("echo", args);  // the server's result, exact
//
// Copies share one state (the request counter and the transport); operations may run
// concurrently, the transport matches their replies. The session keeps no record of
// whether initialize has run, and declares no client capabilities.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json_text.h"
#include "core/value.h"
#include "mcp/error.h"
#include "mcp/protocol/records.h"
#include "mcp/transport/send_dispatch.h"

namespace rudivir::mcp {

inline constexpr std::string_view kClientName = "rudivir-mcp";
inline constexpr std::string_view kClientVersion = "4.47.2";
inline constexpr std::string_view kRequestedProtocolVersion = "2025-11-25";
inline constexpr std::array<std::string_view, 4> kSupportedProtocolVersions = {"2024-11-05", "2025-03-26",
                                                                               "2025-06-18", "2025-11-25"};
inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{30'000};

// The request time-out: whole milliseconds as reported by Timeout errors (saturating),
// and the wait actually used.
struct RequestTimeout {
  std::uint64_t millis = 30'000;
  std::chrono::milliseconds wait{30'000};

  static RequestTimeout from_millis(std::uint64_t millis);
  static RequestTimeout from_seconds(std::uint64_t seconds);
};

class McpClientSession {
 public:
  template <class T>
  using Result = boost::asio::awaitable<std::expected<T, McpError>>;

  // No time-out given: 30 seconds.
  explicit McpClientSession(McpTransport transport, std::optional<RequestTimeout> timeout = std::nullopt);

  // The handshake (never retried by session recovery).
  Result<ServerInfo> initialize() const;
  Result<std::vector<McpToolInfo>> list_tools() const;
  // JSON-RPC errors -32601 and -32602 become ToolNotFound "<name>: <message>", other
  // JSON-RPC errors ToolExecutionError; anything else passes unchanged.
  // Arguments and results are exact JSON texts: integers keep their value over the whole
  // signed and unsigned 64-bit ranges.
  Result<core::JsonText> call_tool(std::string name, core::JsonText arguments) const;
  Result<std::vector<McpResourceInfo>> list_resources() const;
  Result<core::JsonText> read_resource(std::string uri) const;
  Result<core::JsonText> ping() const;

  // One request, without session recovery: the result value or the failure.
  Result<core::JsonText> request(std::string method, std::optional<core::JsonText> params) const;

  const McpTransport& transport() const noexcept;
  const RequestTimeout& timeout() const noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The two warnings of a failed `notifications/initialized` send; the handshake result
// stands either way. Target rudivir_mcp::client.
void emit_initialized_send_failed_warning(std::string_view error_kind);
void emit_initialized_send_timeout_warning(std::uint64_t timeout_ms);

}  // namespace rudivir::mcp
