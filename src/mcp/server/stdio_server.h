// The stdio server: serves one MCP client over a pair of byte streams (the process's own
// standard input and output for serve_stdio) until the input ends. One message is read,
// handed to the server core and answered at a time; messages the core sends of its own go
// through the same output lock, so frames never interleave.
//
// A line that is not UTF-8 is answered with Parse error and the next line is served; a
// line longer than max_message_bytes is answered with Invalid Request (data
// {"maxMessageBytes": n}) and ends the server, as does any read, framing or write
// failure: the input is never resynchronised.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>

#include "mcp/error.h"
#include "mcp/server/caller.h"
#include "mcp/server/core.h"
#include "mcp/server/handler.h"
#include "mcp/transport/byte_stream.h"
#include "mcp/transport/framing.h"

namespace rudivir::mcp {

// Who is on the other end, as whoever launched the process states it.
struct StdioCaller {
  std::optional<CallerIdentity> verified;

  static StdioCaller unauthenticated() { return {}; }
  static StdioCaller verified_as(CallerIdentity identity) { return {std::move(identity)}; }
};

struct StdioServerConfig {
  std::shared_ptr<McpServerCore> core;
  StdioCaller caller;
  std::size_t max_message_bytes = kMaxMessageBytes;
  bool content_length_framing = false;
};

// Serves until the input ends (success) or a fatal error.
boost::asio::awaitable<std::expected<void, McpError>> run_stdio_server(StdioServerConfig config,
                                                                      std::unique_ptr<ByteSource> input,
                                                                      std::unique_ptr<ByteSink> output);

// Builds a core for `handler` and serves it over this process's standard input and output
// (pipes or sockets), newline-delimited with the 64 MiB line limit; blocks the calling
// thread until the input ends.
std::expected<void, McpError> serve_stdio(std::shared_ptr<McpServerHandler> handler, StdioCaller caller);

}  // namespace rudivir::mcp
