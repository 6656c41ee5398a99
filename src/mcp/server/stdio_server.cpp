#include "mcp/server/stdio_server.h"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <future>
#include <span>
#include <string_view>
#include <utility>

#include "core/async/async_mutex.h"
#include "core/async/error.h"
#include "core/async/executor_host.h"
#include "mcp/protocol/json_members.h"
#include "mcp/transport/internal/pipe_stream.h"
#include "utf8/utf8.h"

namespace rudivir::mcp {

namespace {

using boost::asio::awaitable;

// The output stream and its lock, shared by the loop's replies and every outbound sender.
// While more complete lines are already buffered (a client pipelining requests), replies
// are gathered and written together; they go out before the loop waits for input, before
// any message of the server's own, and at the end.
struct Output {
  static constexpr std::size_t kGatherLimit = 64 * 1024;

  core::async::AsyncMutex lock;
  std::unique_ptr<ByteSink> sink;
  bool content_length_framing = false;
  // Touched only under the lock.
  std::string gathered;
  // Whether `gathered` holds anything, for a look from outside the lock (the loop's, and
  // the cheap way out of flush()); set and cleared under the lock.
  std::atomic<bool> any_gathered{false};

  // Takes the text by value: the frame keeps it while the write is suspended.
  awaitable<std::expected<void, McpError>> write(std::string text) {
    auto guard = co_await lock.lock();
    if (!guard) co_return std::unexpected(McpError::transport("stdio output lock was cancelled"));
    if (auto f = co_await flush_locked(); !f) co_return f;
    co_return co_await write_message(*sink, text, content_length_framing);
  }

  awaitable<std::expected<void, McpError>> reply(std::string text, bool more_input_buffered) {
    if (content_length_framing || !more_input_buffered || text.find('\n') != std::string::npos) {
      if (!content_length_framing && text.find('\n') == std::string::npos) {
        // The usual reply: the lock is free, so the reply is framed in its own string (no
        // copy into a frame of its own) and written under the lock at once, after whatever
        // was gathered.
        if (auto guard = lock.try_lock()) {
          if (!gathered.empty()) {
            if (auto f = co_await flush_locked(); !f) co_return f;
          }
          text += '\n';
          // What the pipe takes at once goes out right here; a rest, or a failure (which
          // the retry reports), takes the usual way.
          std::string_view rest = text;
          if (auto n = sink->try_write_some(std::span<const char>(rest.data(), rest.size())); n && *n) {
            rest.remove_prefix(std::min(**n, rest.size()));
          }
          if (!rest.empty()) co_return co_await write_line_frames(*sink, rest);
          auto flushing = sink->flush();
          if (auto f = co_await std::move(flushing); !f) {
            co_return std::unexpected(McpError::transport(fmt::format("stdio flush failed: {}", f.error())));
          }
          co_return std::expected<void, McpError>();
        }
      }
      co_return co_await write(std::move(text));
    }
    auto guard = co_await lock.lock();
    if (!guard) co_return std::unexpected(McpError::transport("stdio output lock was cancelled"));
    if (gathered.size() + text.size() >= kGatherLimit) {
      // No room left: what was gathered goes out, then this reply, as write() would.
      if (auto f = co_await flush_locked(); !f) co_return f;
      co_return co_await write_message(*sink, text, content_length_framing);
    }
    gathered += text;
    gathered += '\n';
    any_gathered.store(true, std::memory_order_release);
    co_return std::expected<void, McpError>();
  }

  awaitable<std::expected<void, McpError>> flush() {
    if (!any_gathered.load(std::memory_order_acquire)) co_return std::expected<void, McpError>();
    auto guard = co_await lock.lock();
    if (!guard) co_return std::unexpected(McpError::transport("stdio output lock was cancelled"));
    co_return co_await flush_locked();
  }

 private:
  awaitable<std::expected<void, McpError>> flush_locked() {
    if (gathered.empty()) co_return std::expected<void, McpError>();
    const std::string frames = std::move(gathered);
    gathered.clear();
    any_gathered.store(false, std::memory_order_release);
    co_return co_await write_line_frames(*sink, frames);
  }
};

// A request whose id is null is dispatched with the id -1 (so the core answers it) and
// its reply gets the null id back; both come out with their members sorted.
std::optional<core::JsonText> with_id(std::string_view text, std::string_view id_json, bool only_if_null) {
  // Cheap test first: no null anywhere, no null id.
  if (only_if_null && text.find("null") == std::string_view::npos) return std::nullopt;
  auto parsed = core::JsonText::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  if (only_if_null) {
    auto id = member_text(*parsed, "id");
    if (!id || !id->is_null()) return std::nullopt;
  }
  auto value = core::JsonText::parse(id_json);
  const std::pair<std::string_view, core::JsonText> set[] = {{"id", std::move(*value)}};
  return with_members(*parsed, set, true);
}

// A coroutine of its own (not a capturing lambda), so nothing it uses lives in the
// sender object, which may be gone before the write completes.
awaitable<std::expected<void, McpError>> send_outbound(std::shared_ptr<Output> out, JsonRpcRequest request) {
  co_return co_await out->write(request.to_json());
}

}  // namespace

awaitable<std::expected<void, McpError>> run_stdio_server(StdioServerConfig config, std::unique_ptr<ByteSource> input,
                                                          std::unique_ptr<ByteSink> output) {
  // Room for what a pipe holds at once: a large request arrives in few reads.
  constexpr std::size_t kReadBufferBytes = 64 * 1024;
  BufferedReader in(std::move(input), kReadBufferBytes);
  auto out = std::make_shared<Output>();
  out->sink = std::move(output);
  out->content_length_framing = config.content_length_framing;

  // Whether the next message is already complete in the buffer (blank lines, which the
  // reader skips, do not count): only then may replies wait to be written together.
  auto more_buffered = [&in] {
    std::string_view rest = in.buffered();
    for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
      if (!utf8::is_blank(rest.substr(0, nl + 1))) return true;
    }
    return false;
  };

  for (;;) {
    if (out->any_gathered.load(std::memory_order_acquire) && !more_buffered()) {
      auto flushing = out->flush();
      if (auto flushed = co_await std::move(flushing); !flushed) co_return flushed;
    }
    std::string message;
    if (config.content_length_framing) {
      if (in.empty()) {
        auto filled = co_await in.fill();
        if (!filled) co_return std::unexpected(McpError::transport(fmt::format("stdio read failed: {}", filled.error())));
        if (*filled == 0) co_return std::expected<void, McpError>();
      }
      auto read = co_await read_content_length_message(in);
      if (!read) co_return std::unexpected(std::move(read.error()));
      message = std::move(*read);
    } else {
      // A line that one read brings whole (the usual case) is taken without the line
      // reader's coroutine; anything else is left to it.
      std::optional<LineRead> ready = take_buffered_line(in, config.max_message_bytes);
      if (!ready && in.empty()) {
        auto filled = co_await in.fill();
        if (!filled) {
          ready = LineRead{LineRead::Kind::ReadFailure, std::move(filled.error())};
        } else if (*filled == 0) {
          ready = LineRead{LineRead::Kind::EndOfStream, {}};
        } else {
          ready = take_buffered_line(in, config.max_message_bytes);
        }
      }
      LineRead read;
      if (ready) {
        read = std::move(*ready);
      } else {
        auto reading = read_line_message(in, config.max_message_bytes);
        read = co_await std::move(reading);
      }
      switch (read.kind) {
        case LineRead::Kind::Message: message = std::move(read.text); break;
        case LineRead::Kind::EndOfStream: {
          // Replies still gathered go out first; a failure to write them is the outcome.
          auto flushing = out->flush();
          co_return co_await std::move(flushing);
        }
        case LineRead::Kind::NotUtf8: {
          auto writing = out->write(JsonRpcResponse::failure(std::nullopt, JsonRpcError::parse_error()).to_json());
          auto written = co_await std::move(writing);
          if (!written) co_return std::unexpected(std::move(written.error()));
          continue;
        }
        case LineRead::Kind::TooLarge: {
          core::ValueMap data{{"maxMessageBytes", core::Value(config.max_message_bytes)}};
          auto writing = out->write(
              JsonRpcResponse::failure(std::nullopt, JsonRpcError::invalid_request(core::JsonText::of(core::Value(std::move(data))))).to_json());
          auto written = co_await std::move(writing);
          if (!written) co_return std::unexpected(std::move(written.error()));
          co_return std::unexpected(McpError::transport(
              fmt::format("inbound message exceeded max_message_bytes ({})", config.max_message_bytes)));
        }
        case LineRead::Kind::ReadFailure: {
          auto flushing = out->flush();
          if (auto flushed = co_await std::move(flushing); !flushed) co_return flushed;
          co_return std::unexpected(McpError::transport(fmt::format("stdio read failed: {}", read.text)));
        }
      }
    }

    OutboundSender sender = [out](JsonRpcRequest request) { return send_outbound(out, std::move(request)); };
    std::optional<CallerIdentity> caller = config.caller.verified;
    std::optional<std::string> reply;
    if (auto rewritten = with_id(message, "-1", true)) {
      auto handling =
          config.core->handle_message(std::string(rewritten->text()), std::move(caller), std::move(sender));
      reply = co_await std::move(handling);
      if (reply) {
        if (auto back = with_id(*reply, "null", false)) reply = std::string(back->text());
      }
    } else {
      auto handling = config.core->handle_message(std::move(message), std::move(caller), std::move(sender));
      reply = co_await std::move(handling);
    }
    if (reply) {
      auto replying = out->reply(std::move(*reply), !config.content_length_framing && more_buffered());
      auto written = co_await std::move(replying);
      if (!written) co_return std::unexpected(std::move(written.error()));
    }
  }
}

std::expected<void, McpError> serve_stdio(std::shared_ptr<McpServerHandler> handler, StdioCaller caller) {
  // One connection, one message at a time: a single thread of its own keeps every read and
  // write completion on that thread instead of handing it between pool threads.
  core::async::ThreadPoolHost host("mcp-stdio", 1);
  const int in_fd = ::dup(STDIN_FILENO);
  const int out_fd = ::dup(STDOUT_FILENO);
  if (in_fd < 0 || out_fd < 0) {
    const std::string reason = std::strerror(errno);
    if (in_fd >= 0) ::close(in_fd);
    if (out_fd >= 0) ::close(out_fd);
    return std::unexpected(McpError::transport("stdio setup failed: " + reason));
  }
  auto source = std::make_unique<internal::PipeSource>(host.executor(), in_fd);
  auto sink = std::make_unique<internal::PipeSink>(host.executor(), out_fd);
  StdioServerConfig config{std::make_shared<McpServerCore>(std::move(handler)), std::move(caller), kMaxMessageBytes,
                           false};
  if (core::async::on_executor_pool_thread()) {
    // Blocking a pool thread could starve the very work being waited for.
    return std::unexpected(McpError::transport(
        "stdio server stopped: " +
        std::string(core::async::AsyncError(core::async::AsyncError::Kind::PoolThread).message())));
  }
  // Straight on the host's one thread, not on a strand of it: with one thread nothing can
  // overlap anyway, and a strand would add a queue hand-off to every completion.
  std::promise<std::expected<void, McpError>> served;
  auto outcome = served.get_future();
  boost::asio::co_spawn(host.executor(), run_stdio_server(std::move(config), std::move(source), std::move(sink)),
                        [&served](std::exception_ptr error, std::expected<void, McpError> result) {
                          if (error) {
                            served.set_exception(error);
                          } else {
                            served.set_value(std::move(result));
                          }
                        });
  return outcome.get();
}

}  // namespace rudivir::mcp
