// Pieces both HTTP-based MCP client transports share: header checks, error-body
// collection, reply matching on event streams, and running one blocking HTTP
// exchange off the runtime's threads with a stop that follows the caller.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/value.h"
#include "http/client.h"
#include "http/error.h"
#include "mcp/error.h"
#include "mcp/protocol/jsonrpc.h"

namespace rudivir::mcp::internal {

// Most bytes read from a non-success response body.
inline constexpr std::size_t kErrorBodyLimit = 65'536;
// Most bytes of one reply.
inline constexpr std::size_t kReplyCeiling = 33'554'432;

inline bool is_success_status(int status) noexcept { return status >= 200 && status <= 299; }

// The header's value when it is all visible ASCII or tab; otherwise as if absent.
std::optional<std::string_view> checked_header(const http::ResponseHead& head, std::string_view name);
// The body size a Content-Length of plain digits announces, when at most `ceiling`; else 0
// (only room to reserve: the body read is what counts).
std::size_t announced_length(const http::ResponseHead& head, std::size_t ceiling) noexcept;
// "text/event-stream" after leading white space, ASCII case-insensitive; parameters may follow.
bool is_event_stream(std::optional<std::string_view> content_type) noexcept;
// Space, tab, LF, FF and CR only (true for the empty text).
bool is_blank(std::string_view bytes) noexcept;
// Ill-formed UTF-8 replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);
// The same, keeping the text itself when it is well-formed (no copy of a large body).
std::string decode_utf8_lossy(std::string&& bytes);

// Whether a `message` event's data is the reply awaited for a message of this class.
bool is_awaited_reply(const JsonRpcMessageClass& message_class, std::string_view data);

// The first bytes of an error response.
class ErrorBody {
 public:
  // False once the limit is reached (more bytes were sent): stop reading.
  bool add(std::string_view chunk);
  // Decoded, masked, with the truncation note when the server sent more.
  std::string text() const;

 private:
  std::string bytes_;
  bool truncated_ = false;
};

// The error chain of an HTTP client error ("message: cause: ...").
std::string chain_text(const http::Error& error);

// Runs `exchange` on the blocking pool. The token it gets is stopped when this
// coroutine ends or is destroyed (a caller's time-out), so an abandoned stream does
// not keep reading. Everything `exchange` touches must be owned by it.
boost::asio::awaitable<std::expected<void, McpError>> run_exchange(std::function<void(std::stop_token)> exchange);

}  // namespace rudivir::mcp::internal
