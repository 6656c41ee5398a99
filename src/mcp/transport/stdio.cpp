#include "mcp/transport/stdio.h"

#include <fmt/format.h>

#include <utility>

#include "core/async/executor_host.h"
#include "core/log.h"
#include "mcp/protocol/response_match.h"
#include "mcp/transport/framing.h"
#include "mcp/transport/internal/child_process.h"
#include "mcp/transport/internal/pipe_stream.h"

namespace rudivir::mcp {

namespace {

using boost::asio::awaitable;

constexpr std::string_view kTarget = "rudivir_mcp::transport::stdio";

McpError lock_failed() { return McpError::transport("stdio transport lock was cancelled"); }

bool holds_content(std::string_view line) noexcept {
  return line.find_first_not_of("\t\n\f\r ") != std::string_view::npos;
}

}  // namespace

StdioTransport::StdioTransport(PrivateTag, std::unique_ptr<ByteSource> from_server, std::unique_ptr<ByteSink> to_server,
                               bool content_length_framing, pid_t child)
    : child_(child),
      content_length_framing_(content_length_framing),
      reader_(std::move(from_server)),
      writer_(std::move(to_server)) {}

StdioTransport::~StdioTransport() {
  // Nobody can talk to the child any more: it is stopped and collected in the
  // background; the pipes close with the members.
  internal::release_child(child_pidfd_);
}

std::optional<pid_t> StdioTransport::child_pid() const noexcept {
  if (child_ <= 0) return std::nullopt;
  return child_;
}

std::expected<std::shared_ptr<StdioTransport>, McpError> StdioTransport::spawn(std::string_view command,
                                                                               std::span<const std::string> args) {
  return spawn(CommandValidator(), command, args, core::async::ThreadPoolHost::shared().executor());
}

std::expected<std::shared_ptr<StdioTransport>, McpError> StdioTransport::spawn(const CommandValidator& validator,
                                                                               std::string_view command,
                                                                               std::span<const std::string> args,
                                                                               boost::asio::any_io_executor executor) {
  auto program = validator.resolve(command);
  if (!program) return std::unexpected(std::move(program.error()));
  auto child = internal::spawn_child(*program, std::string(command), args);
  if (!child) {
    return std::unexpected(McpError::connection_error(fmt::format("failed to spawn '{}': {}", command, child.error())));
  }
  auto source = std::make_unique<internal::PipeSource>(executor, child->stdout_fd);
  auto sink = std::make_unique<internal::PipeSink>(executor, child->stdin_fd);
  auto transport = std::make_shared<StdioTransport>(PrivateTag{}, std::move(source), std::move(sink), false, child->pid);
  transport->child_pidfd_ = child->pidfd;
  return transport;
}

std::shared_ptr<StdioTransport> StdioTransport::over_streams(std::unique_ptr<ByteSource> from_server,
                                                             std::unique_ptr<ByteSink> to_server,
                                                             bool content_length_framing) {
  return std::make_shared<StdioTransport>(PrivateTag{}, std::move(from_server), std::move(to_server),
                                          content_length_framing, -1);
}

std::size_t StdioTransport::discard_stale_input() {
  std::size_t discarded = 0;
  for (std::size_t i = 0; i < kStaleLinesExamined; ++i) {
    if (reader_.empty()) {
      auto got = reader_.try_fill();
      // Would wait, failed (the error is not this request's) or ended.
      if (!got || !*got || **got == 0) break;
    }
    const std::string_view buffered = reader_.buffered();
    const std::size_t newline = buffered.find('\n');
    if (newline == std::string_view::npos) break;  // a partial line stays buffered
    if (holds_content(buffered.substr(0, newline + 1))) ++discarded;
    reader_.consume(newline + 1);
  }
  return discarded;
}

awaitable<std::expected<void, McpError>> StdioTransport::write_locked(std::string_view message) {
  auto guard = co_await writer_lock_.lock();
  if (!guard) co_return std::unexpected(lock_failed());
  co_return co_await write_message(*writer_, message, content_length_framing_);
}

awaitable<std::expected<std::string, McpError>> StdioTransport::send(std::string message) {
  JsonRpcMessageClass message_class = classify_jsonrpc_message(message);
  co_return co_await send(std::move(message), std::move(message_class));
}

awaitable<std::expected<std::string, McpError>> StdioTransport::send(std::string message,
                                                                     JsonRpcMessageClass message_class) {
  auto self = shared_from_this();  // the transport outlives the call
  using Kind = JsonRpcMessageClass::Kind;
  if (message_class.kind == Kind::NoResponse) {
    if (auto w = co_await write_locked(message); !w) co_return std::unexpected(std::move(w.error()));
    co_return std::string();
  }

  auto reading = co_await reader_lock_.lock();
  if (!reading) co_return std::unexpected(lock_failed());

  if (!content_length_framing_) {
    if (const std::size_t discarded = discard_stale_input(); discarded > 0) {
      RUDIVIR_LOG(core::LogLevel::Debug, kTarget,
                  "MCP stdio transport discarded inbound messages that arrived before the request was written",
                  {"discarded", discarded});
    }
  }
  if (auto w = co_await write_locked(message); !w) co_return std::unexpected(std::move(w.error()));

  if (message_class.kind == Kind::Unrecognised) co_return co_await read_message(reader_, content_length_framing_);

  std::size_t skipped = 0;
  for (;;) {
    auto inbound = co_await read_message(reader_, content_length_framing_);
    if (!inbound) co_return std::unexpected(std::move(inbound.error()));
    if (is_response_to(*inbound, message_class.id)) co_return std::move(*inbound);
    ++skipped;
    if (skipped >= kMaxSkippedMessages) {
      co_return std::unexpected(McpError::protocol_error(
          fmt::format("the server sent {} messages that are not the response to the pending request, reaching the "
                      "{} this client will skip; no reply to this request is on the stream",
                      kMaxSkippedMessages, kMaxSkippedMessages)));
    }
    RUDIVIR_LOG(core::LogLevel::Debug, kTarget,
                "MCP stdio transport skipped an inbound message that is not the response to the pending request",
                {"skipped", skipped});
  }
}

}  // namespace rudivir::mcp
