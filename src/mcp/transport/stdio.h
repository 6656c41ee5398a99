// The MCP client's transport to a local server run as a child process: the command is
// checked against the launcher policy, the child starts with piped standard input and
// output, and send() writes one framed message and waits for the matching reply.
//
//   std::vector<std::string> args{"server.py"};
//   auto transport = StdioTransport::spawn("python3", args);   // or an McpError
//   auto reply = co_await (*transport)->send(R"({"jsonrpc":"2.0","method":"ping","id":1})");
//
// Any number of calls (up to kMaxInFlight) may be in flight at once: each message is
// written as it comes (a small request that comes while another call writes is queued
// whole behind it), one reader runs while replies are awaited and hands each response
// to the call whose id it carries, whatever the order. Messages that answer nobody are
// skipped, and a request of the server is answered (ping with an empty result, anything
// else with "Method not found"). A call abandoned by its caller (a time-out) gives up
// only its own wait (see write_locked for its message). A stream that ends or breaks
// fails every waiting call with that error, and every later one. Dropping the last
// handle closes the server's input and sends the child SIGTERM (SIGKILL a few seconds
// later if it still runs); its exit status is collected in the background. The child inherits the working directory, no
// descriptor besides its standard input, output and error, and of the environment only PATH, HOME, LANG, LC_ALL, TERM,
// USER, LOGNAME, SHELL and TMPDIR plus the variables the caller names (pass_env), each when set.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/async_mutex.h"
#include "core/async/semaphore.h"
#include "mcp/error.h"
#include "mcp/protocol/jsonrpc.h"
#include "mcp/transport/byte_stream.h"
#include "mcp/transport/command_validator.h"

namespace rudivir::mcp {

// Complete stale lines dropped before a request is written (newline-delimited mode).
inline constexpr std::size_t kStaleLinesExamined = 256;
// Inbound messages in a row that answer no waiting call; the last of them fails the
// calls that wait.
inline constexpr std::size_t kMaxSkippedMessages = 4096;
// Calls waiting for a reply at once on one transport; further calls wait for a place.
inline constexpr std::size_t kMaxInFlight = 256;

class StdioTransport : public std::enable_shared_from_this<StdioTransport> {
 public:
  // Validates with the default CommandValidator, starts the child (newline-delimited
  // framing) with its pipes on the shared runtime. Errors: the validator's Transport
  // refusals; ConnectionError "failed to spawn '<command>': <os error>".
  static std::expected<std::shared_ptr<StdioTransport>, McpError> spawn(std::string_view command,
                                                                        std::span<const std::string> args);
  static std::expected<std::shared_ptr<StdioTransport>, McpError> spawn(const CommandValidator& validator,
                                                                        std::string_view command,
                                                                        std::span<const std::string> args,
                                                                        boost::asio::any_io_executor executor,
                                                                        std::span<const std::string> pass_env = {});

  // A transport over streams the caller provides (no child process).
  static std::shared_ptr<StdioTransport> over_streams(std::unique_ptr<ByteSource> from_server,
                                                      std::unique_ptr<ByteSink> to_server,
                                                      bool content_length_framing);

  StdioTransport(const StdioTransport&) = delete;
  StdioTransport& operator=(const StdioTransport&) = delete;
  ~StdioTransport();

  // Writes `message` and returns the reply text: the matching response for a request
  // (AwaitsResponse), the empty text for NoResponse once written, the next inbound
  // message whatever it is for Unrecognised. An error reply without id answers the
  // longest-waiting request. Abandoning the call (a caller's time-out) ends only its wait.
  boost::asio::awaitable<std::expected<std::string, McpError>> send(std::string message,
                                                                    JsonRpcMessageClass message_class);
  // The same, classifying `message` with classify_jsonrpc_message first.
  boost::asio::awaitable<std::expected<std::string, McpError>> send(std::string message);
  // As send(), for a call driven alone on its thread (drive_call_here) with no timer of its
  // caller's: the call itself ends by `deadline` (nullopt: it passed first), its request
  // and the reader treated as when a timer ends it.
  boost::asio::awaitable<std::optional<std::expected<std::string, McpError>>> send_until(
      std::string message, JsonRpcMessageClass message_class, std::chrono::steady_clock::time_point deadline);

  // Buffers for long messages, kept across calls: an empty text whose capacity holds
  // `bytes` when a spare one is kept (else an empty string), and the hand-back of a
  // message text its reader or writer is done with.
  std::string take_buffer(std::size_t bytes);
  void recycle_buffer(std::string buffer);

  bool content_length_framing() const noexcept { return content_length_framing_; }
  // The child's process id, when the transport started one.
  std::optional<pid_t> child_pid() const noexcept;

 private:
  struct PrivateTag {};

 public:
  StdioTransport(PrivateTag, std::unique_ptr<ByteSource> from_server, std::unique_ptr<ByteSink> to_server,
                 bool content_length_framing, pid_t child, boost::asio::any_io_executor executor);

  // The calls waiting and the reader they share; outlives the transport while a read runs.
  struct Inbound;
  // Writes one framed message under the writer lock; a write failure stays for every later
  // send. A call writes a message up to 64 KiB itself (it fits the pipe, so a time-out can
  // cut it only when the server stopped reading, which then fails every later write); a
  // larger one goes out from a task of its own, whole whatever becomes of the call.
  boost::asio::awaitable<std::expected<void, McpError>> write_locked(std::string_view message);
  // Writes the frames small requests left while another call wrote, until none is left
  // (a task of its own, so nothing a caller does can stop it half way); `held`: the writer
  // lock, when the frames start with the rest of one cut short.
  static boost::asio::awaitable<void> write_queued(std::shared_ptr<StdioTransport> self,
                                                   std::optional<core::async::AsyncMutexGuard> held);
  // Ends the turn of the call that wrote: the frames queued meanwhile go to write_queued.
  void end_writing_turn();

 private:
  // send() and send_until(): with `until`, a deadline passed sets `*timed_out`.
  boost::asio::awaitable<std::expected<std::string, McpError>> send_impl(
      std::string message, JsonRpcMessageClass message_class,
      std::optional<std::chrono::steady_clock::time_point> until, bool* timed_out);
  // write_locked, ended by `deadline` (nullopt) as a caller's timer ends it; a frame that
  // the pipe takes at once is written without a wait.
  boost::asio::awaitable<std::optional<std::expected<void, McpError>>> write_until(
      std::string_view message, std::chrono::steady_clock::time_point deadline);
  // The rest of `frame` from `sent`, under the writer lock `guard`.
  boost::asio::awaitable<std::expected<void, McpError>> write_rest(core::async::AsyncMutexGuard guard,
                                                                   std::string frame, std::size_t sent);

  pid_t child_ = -1;
  int child_pidfd_ = -1;
  bool content_length_framing_ = false;
  // The child's own pipes: a wait for them on a lone caller's thread ends by its deadline.
  bool child_pipes_ = false;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<Inbound> inbound_;
  core::async::Semaphore in_flight_{kMaxInFlight};
  core::async::AsyncMutex writer_lock_;
  std::unique_ptr<ByteSink> writer_;
  std::optional<McpError> write_failure_;  // under writer_lock_
  // A small request sent while another call writes is queued here as a whole frame, and
  // its caller goes on to wait for the reply: callers never wait for one another to write.
  struct QueuedCall {
    std::optional<std::string> key;
    std::uint64_t seq = 0;
  };
  std::mutex queue_mu_;
  bool writing_ = false;  // a call or write_queued writes; under queue_mu_
  std::string queued_frames_;
  std::vector<QueuedCall> queued_calls_;
};

}  // namespace rudivir::mcp
