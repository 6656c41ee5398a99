#include "mcp/transport/stdio.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/async/block_on.h"
#include "core/async/channel.h"
#include "core/async/executor_host.h"
#include "core/async/race.h"
#include "core/json.h"
#include "core/spare_buffers.h"
#include "mcp/protocol/jsonrpc.h"
#include "core/log.h"
#include "mcp/transport/framing.h"
#include "mcp/transport/internal/child_process.h"
#include "mcp/transport/internal/lone_call.h"
#include "mcp/transport/internal/pipe_stream.h"

namespace rudivir::mcp {

namespace {

using boost::asio::awaitable;
using Reply = std::expected<std::string, McpError>;

// A sleep on a word, woken by a store to it and wake_one(): a futex, so that the sleeper
// and the thread that wakes it make one system call each (a condition variable adds a
// third, the wake that its mutex owes after every wait).
class Parker {
 public:
  // Sleeps while no wake came since arm(), until `deadline` at the latest; true when woken.
  bool sleep_until(std::chrono::steady_clock::time_point deadline) {
    while (word_.load(std::memory_order_acquire) == 0) {
      const auto nanos =
          std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
      if (std::chrono::steady_clock::now() >= deadline) return false;
      // An absolute time on the monotonic clock, which the steady clock reads.
      const timespec until{static_cast<time_t>(nanos / 1'000'000'000), static_cast<long>(nanos % 1'000'000'000)};
      ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), FUTEX_WAIT_BITSET_PRIVATE, 0u, &until, nullptr,
                FUTEX_BITSET_MATCH_ANY);
    }
    return true;
  }
  void arm() noexcept { word_.store(0, std::memory_order_relaxed); }
  void wake_one() noexcept {
    word_.store(1, std::memory_order_release);
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

 private:
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  std::atomic<std::uint32_t> word_{0};
};

// Where one call's reply lands; the reader and the write fill it, the call awaits it. A
// call driven alone on its thread may first sleep on the slot itself (wait_alone), so
// that the thread filling it wakes that thread directly rather than through its loop.
class Slot {
 public:
  // Delivers `reply` unless one was delivered already (a later one is dropped). The wake
  // goes after the lock is let go, so that the caller it wakes does not block at once on
  // the lock still held here (the slot's owners hold it by a share).
  void try_send(Reply reply) {
    {
      std::lock_guard lock(mu_);
      if (!sleeping_) {
        // Under `mu_`, so that a caller going to sleep finds what came before.
        (void)channel_.try_send(std::move(reply));
        return;
      }
      if (value_) return;
      value_.emplace(std::move(reply));
    }
    parker_.wake_one();
  }

  // Ends a sleep in wait_alone, or the next one, without a reply: the caller's loop has
  // work for it (the reader handed over to it).
  void wake() {
    {
      std::lock_guard lock(mu_);
      woken_ = true;
      if (!sleeping_) return;
    }
    parker_.wake_one();
  }

  // Sleeps until the reply comes (returned), until wake() or until `deadline` (nullopt:
  // `woken` tells which).
  std::optional<Reply> wait_alone(std::chrono::steady_clock::time_point deadline, bool& woken) {
    std::unique_lock lock(mu_);
    if (auto got = channel_.try_receive()) return std::move(*got);
    sleeping_ = true;
    // A wake that finds neither a reply nor wake() (a late one of an earlier sleep) sleeps on.
    while (!value_ && !woken_ && std::chrono::steady_clock::now() < deadline) {
      parker_.arm();
      lock.unlock();
      (void)parker_.sleep_until(deadline);
      lock.lock();
    }
    sleeping_ = false;
    woken = woken_;
    woken_ = false;
    if (!value_) return std::nullopt;
    Reply out = std::move(*value_);
    value_.reset();
    return out;
  }

  // Ends the receive of a call whose deadline passed (Closed), unless its reply came first.
  void expire() {
    expired_.store(true, std::memory_order_relaxed);
    channel_.close();
  }
  static void expire_slot(void* slot) { static_cast<Slot*>(slot)->expire(); }
  bool expired() const noexcept { return expired_.load(std::memory_order_relaxed); }

  // Whether a reader may move to the loop of the call waiting here: for a call alone on its
  // thread, once its request is out (a reader there waits for the pipe outside the loop,
  // which would hold up a write still waiting on that loop). Read under the inbound lock,
  // set without it.
  bool may_read_there() const noexcept { return may_read_there_.load(std::memory_order_acquire); }
  void set_may_read_there(bool may) noexcept { may_read_there_.store(may, std::memory_order_release); }

  boost::asio::awaitable<std::expected<Reply, core::async::AsyncError>> receive() { return channel_.receive(); }

 private:
  std::mutex mu_;
  Parker parker_;
  bool sleeping_ = false;
  bool woken_ = false;
  std::atomic<bool> expired_{false};
  std::atomic<bool> may_read_there_{true};
  std::optional<Reply> value_;
  core::async::Channel<Reply> channel_{1};
};

constexpr std::string_view kTarget = "rudivir_mcp::transport::stdio";

McpError lock_failed() { return McpError::transport("stdio transport lock was cancelled"); }

bool holds_content(std::string_view line) noexcept {
  return line.find_first_not_of("\t\n\f\r ") != std::string_view::npos;
}

// What an inbound message is to the calls that wait.
struct InboundKind {
  enum class Kind : std::uint8_t { Response, UnaddressedError, ServerRequest, Other };
  Kind kind = Kind::Other;
  std::string id_key;  // Response, ServerRequest: the id as JSON text
  std::string method;  // ServerRequest
};

// The key a reply is matched on: the id's JSON text, so 1, 1.0 and "1" stay apart.
std::string id_key(const core::Value& id) { return core::to_json(id); }

InboundKind classify_inbound(std::string_view text) {
  InboundKind out;
  auto members = skim_jsonrpc_members(text);
  if (!members || !members->object) return out;
  const std::optional<core::Value>& id = members->id;
  if (members->has_method) {
    if (id && !id->is_null() && members->method) {
      out.kind = InboundKind::Kind::ServerRequest;
      out.id_key = id_key(*id);
      out.method = std::move(*members->method);
    }
    return out;
  }
  if (!members->has_error && !members->has_result) return out;
  if (id) {
    // A request sent with a null id is answered with a null id: that key is tried first.
    out.kind = id->is_null() && members->has_error ? InboundKind::Kind::UnaddressedError : InboundKind::Kind::Response;
    out.id_key = id_key(*id);
    return out;
  }
  if (members->has_error) out.kind = InboundKind::Kind::UnaddressedError;
  return out;
}

// The answer to a request of the server: this client offers nothing but ping.
std::string answer_server_request(const InboundKind& request) {
  if (request.method == "ping") return fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{}}}})", request.id_key);
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":-32601,"message":"Method not found"}}}})",
                     request.id_key);
}

}  // namespace

struct StdioTransport::Inbound {
  struct Waiter {
    std::uint64_t seq = 0;
    std::shared_ptr<Slot> slot;
    // The loop of a caller driving the call on its own thread: a reader may run there once
    // the slot allows it (Slot::may_read_there).
    std::optional<boost::asio::any_io_executor> own_loop;
  };

  explicit Inbound(std::unique_ptr<ByteSource> source, bool content_length)
      : reader(std::move(source), kReadBufferBytes), content_length_framing(content_length) {}

  // A pipe holds 64 KiB: one read can take all of it.
  static constexpr std::size_t kReadBufferBytes = 65'536;

  // Read only by the running reader, or under `mu` while none runs.
  BufferedReader reader;
  const bool content_length_framing;

  std::mutex mu;
  std::unordered_map<std::string, std::deque<Waiter>> by_id;
  std::deque<Waiter> takes_next;  // Unrecognised sends: the next message, whatever it is
  std::size_t waiting = 0;
  std::uint64_t next_seq = 0;
  bool reading = false;
  std::optional<McpError> ended;  // the stream's end or failure, for every later call
  // A line over the size limit failed the calls waiting then; the next reader drops what is
  // left of it before it reads on. Newline-delimited framing only.
  bool skip_rest_of_line = false;

  // Drops a waiter that is still registered (its call ended or was abandoned).
  void forget(const std::optional<std::string>& key, std::uint64_t seq) {
    std::lock_guard lock(mu);
    auto drop = [&](std::deque<Waiter>& queue) {
      for (auto it = queue.begin(); it != queue.end(); ++it) {
        if (it->seq != seq) continue;
        queue.erase(it);
        --waiting;
        return true;
      }
      return false;
    };
    if (!key) {
      drop(takes_next);
      return;
    }
    auto found = by_id.find(*key);
    if (found == by_id.end()) return;
    if (drop(found->second) && found->second.empty()) by_id.erase(found);
  }

  // Takes the waiter `seq` out when it is still registered (for delivering to it).
  std::shared_ptr<Slot> take(const std::optional<std::string>& key, std::uint64_t seq) {
    std::lock_guard lock(mu);
    std::deque<Waiter>* queue = &takes_next;
    std::unordered_map<std::string, std::deque<Waiter>>::iterator found = by_id.end();
    if (key) {
      found = by_id.find(*key);
      if (found == by_id.end()) return nullptr;
      queue = &found->second;
    }
    for (auto it = queue->begin(); it != queue->end(); ++it) {
      if (it->seq != seq) continue;
      std::shared_ptr<Slot> slot = std::move(it->slot);
      queue->erase(it);
      --waiting;
      if (found != by_id.end() && found->second.empty()) by_id.erase(found);
      return slot;
    }
    return nullptr;
  }

  // Every waiter, removed (under `mu`).
  std::vector<std::shared_ptr<Slot>> take_all_locked() {
    std::vector<std::shared_ptr<Slot>> out;
    out.reserve(waiting);
    for (Waiter& w : takes_next) out.push_back(std::move(w.slot));
    for (auto& [key, queue] : by_id) {
      for (Waiter& w : queue) out.push_back(std::move(w.slot));
    }
    takes_next.clear();
    by_id.clear();
    waiting = 0;
    return out;
  }

  // The first waiter for `key`, removed (under `mu`).
  std::shared_ptr<Slot> take_for_locked(const std::string& key) {
    auto found = by_id.find(key);
    if (found == by_id.end()) return nullptr;
    std::shared_ptr<Slot> slot = std::move(found->second.front().slot);
    found->second.pop_front();
    if (found->second.empty()) by_id.erase(found);
    --waiting;
    return slot;
  }

  // The longest-waiting request, removed (under `mu`).
  std::shared_ptr<Slot> take_oldest_locked() {
    auto oldest = by_id.end();
    for (auto it = by_id.begin(); it != by_id.end(); ++it) {
      if (oldest == by_id.end() || it->second.front().seq < oldest->second.front().seq) oldest = it;
    }
    if (oldest == by_id.end()) return nullptr;
    return take_for_locked(oldest->first);
  }

  // A waiting call whose caller drives it on its own loop, for the next reader (under `mu`):
  // the one sent last, whose reply most likely comes after the others', so that the
  // reading moves from thread to thread as seldom as it can.
  const Waiter* own_loop_waiter_locked(std::optional<std::string>& key) const {
    const Waiter* best = nullptr;
    for (const Waiter& w : takes_next) {
      if (w.own_loop && w.slot->may_read_there() && (!best || w.seq > best->seq)) {
        key.reset();
        best = &w;
      }
    }
    for (const auto& [id, queue] : by_id) {
      for (const Waiter& w : queue) {
        if (w.own_loop && w.slot->may_read_there() && (!best || w.seq > best->seq)) {
          key = id;
          best = &w;
        }
      }
    }
    return best;
  }

  // Whether the call `seq` still waits for its reply (under `mu`).
  bool registered_locked(const std::optional<std::string>& key, std::uint64_t seq) const {
    const std::deque<Waiter>* queue = &takes_next;
    if (key) {
      auto found = by_id.find(*key);
      if (found == by_id.end()) return false;
      queue = &found->second;
    }
    for (const Waiter& w : *queue) {
      if (w.seq == seq) return true;
    }
    return false;
  }

  std::size_t discard_stale_input_locked();

  // Buffers of long messages handed back once read or written, for the next long one.
  core::SpareBuffers spares;
};

namespace {

using Inbound = StdioTransport::Inbound;

void fill_all(std::vector<std::shared_ptr<Slot>>& slots, const McpError& error) {
  for (auto& slot : slots) slot->try_send(Reply(std::unexpected(error)));
}

// The call a reader on that call's own loop (a caller driving its work on its thread)
// reads for: the reply reaches the caller with no thread hand-off.
struct ReaderFor {
  std::optional<std::string> key;
  std::uint64_t seq = 0;
};

// Writes the answer to a request of the server, then fills `written`.
awaitable<void> write_answer(std::shared_ptr<StdioTransport> transport, std::string answer,
                             std::shared_ptr<Slot> written) {
  auto answering = transport->write_locked(answer);
  (void)co_await std::move(answering);  // a failed write stays for the next send
  written->try_send(Reply(std::string()));
}

// Reads and hands out replies while calls wait; ends between two messages once none waits,
// or at the stream's end or failure, which then fails every waiting call. `owner` answers
// the server's requests while the transport lives. A reader for one call stops once that
// call has its reply (or gave up) and leaves the calls still waiting to a reader for one
// of them on its caller's loop, else on `executor`: no caller's loop is held after its
// own call.
awaitable<void> read_replies(std::shared_ptr<Inbound> in, std::weak_ptr<StdioTransport> owner,
                             std::optional<ReaderFor> reader_for, boost::asio::any_io_executor executor) {
  std::size_t skipped = 0;
  for (;;) {
    std::expected<std::string, McpError> got = std::unexpected(McpError::not_connected());
    // After a line that is not UTF-8, or one too large whose rest is skipped, the stream
    // stays in step; every other failure leaves the position in it unknown (a Content-Length
    // body too large among them: nothing marks where the next message starts).
    bool fatal = true;
    bool rest_left = false;
    if (in->content_length_framing) {
      auto reading = read_content_length_message(in->reader);
      got = co_await std::move(reading);
    } else {
      std::optional<LineRead> skip_failed;
      if (in->skip_rest_of_line) {
        auto skipping = skip_line(in->reader);
        auto skipped = co_await std::move(skipping);
        if (!skipped) {
          skip_failed = LineRead{LineRead::Kind::ReadFailure, std::move(skipped.error())};
        } else if (!*skipped) {
          skip_failed = LineRead{LineRead::Kind::EndOfStream, {}};
        } else {
          in->skip_rest_of_line = false;
        }
      }
      if (skip_failed) {
        got = client_line_outcome(std::move(*skip_failed));
      } else {
        std::string spare = in->spares.take_largest();
        auto reading = read_line_message(in->reader, kMaxMessageBytes, &spare);
        LineRead line = co_await std::move(reading);
        in->spares.recycle(std::move(spare));
        const bool too_large = line.kind == LineRead::Kind::TooLarge;
        fatal = line.kind != LineRead::Kind::NotUtf8 && !too_large;
        rest_left = too_large && !line.whole;
        got = client_line_outcome(std::move(line));
      }
    }

    if (!got) {
      std::vector<std::shared_ptr<Slot>> failed;
      {
        std::lock_guard lock(in->mu);
        if (fatal) in->ended = got.error();
        // The line's rest is still on the stream: the next reader drops it first.
        if (rest_left) in->skip_rest_of_line = true;
        failed = in->take_all_locked();
        in->reading = false;
      }
      fill_all(failed, got.error());
      co_return;
    }

    const InboundKind kind = classify_inbound(*got);
    std::shared_ptr<Slot> slot;
    std::vector<std::shared_ptr<Slot>> gave_up;
    bool done = false;
    bool hand_over = false;
    std::optional<std::pair<ReaderFor, boost::asio::any_io_executor>> next_reader;
    std::shared_ptr<Slot> next_reader_slot;  // woken when its caller sleeps on it
    {
      std::lock_guard lock(in->mu);
      if (!in->takes_next.empty()) {
        slot = std::move(in->takes_next.front().slot);
        in->takes_next.pop_front();
        --in->waiting;
      } else if (kind.kind == InboundKind::Kind::Response || kind.kind == InboundKind::Kind::UnaddressedError) {
        slot = in->take_for_locked(kind.id_key);
        if (!slot && kind.kind == InboundKind::Kind::UnaddressedError) slot = in->take_oldest_locked();
      }
      if (slot) {
        skipped = 0;
      } else if (++skipped >= kMaxSkippedMessages) {
        gave_up = in->take_all_locked();
        skipped = 0;
      }
      if (in->waiting == 0) {
        in->reading = false;
        done = true;
      } else if (reader_for && !in->registered_locked(reader_for->key, reader_for->seq)) {
        // `reading` stays set for the reader that takes over: on the loop of a caller
        // still waiting when there is one (its thread wakes for its reply anyway).
        hand_over = true;
        done = true;
        std::optional<std::string> key;
        if (const Inbound::Waiter* next = in->own_loop_waiter_locked(key)) {
          next_reader = std::pair{ReaderFor{std::move(key), next->seq}, *next->own_loop};
          next_reader_slot = next->slot;
        }
      }
    }

    if (slot) {
      slot->try_send(Reply(std::move(*got)));
    } else if (!gave_up.empty()) {
      fill_all(gave_up, McpError::protocol_error(fmt::format(
                            "the server sent {} messages that are not the response to the pending request, reaching "
                            "the {} this client will skip; no reply to this request is on the stream",
                            kMaxSkippedMessages, kMaxSkippedMessages)));
    } else if (kind.kind == InboundKind::Kind::ServerRequest) {
      RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "MCP stdio transport answered a request of the server",
                  {"method", kind.method});
      if (auto transport = owner.lock()) {
        if (const auto deadline = internal::lone_call_deadline()) {
          // On the loop of a call alone on its thread, which may have no timer: the answer
          // is written by a task of its own, and a wait for it that outlasts the deadline
          // ends the call's wait first.
          auto written = std::make_shared<Slot>();
          boost::asio::co_spawn(executor, write_answer(std::move(transport), answer_server_request(kind), written),
                                boost::asio::detached);
          bool woken = false;
          if (!written->wait_alone(*deadline, woken)) {
            internal::lone_deadline_passed();
            auto receiving = written->receive();
            (void)co_await std::move(receiving);
          }
        } else {
          const std::string answer = answer_server_request(kind);  // the write holds a view of it
          auto answering = transport->write_locked(answer);
          (void)co_await std::move(answering);  // a failed write stays for the next send
        }
      }
    } else {
      RUDIVIR_LOG(core::LogLevel::Debug, kTarget,
                  "MCP stdio transport skipped an inbound message that is not the response to the pending request",
                  {"skipped", skipped});
    }
    if (next_reader) {
      boost::asio::co_spawn(next_reader->second, read_replies(in, owner, std::move(next_reader->first), executor),
                            boost::asio::detached);
      next_reader_slot->wake();
    } else if (hand_over) {
      boost::asio::co_spawn(executor, read_replies(in, owner, std::nullopt, executor), boost::asio::detached);
    }
    if (done) co_return;
  }
}

// A message up to this size fits the pipe's buffer, so its write completes without
// waiting and a caller's time-out cannot cut it: the caller writes it itself.
constexpr std::size_t kInlineWriteBytes = 65'536;

// Writes one larger message whole, whatever becomes of the call that sent it: a frame cut
// short would leave the server out of step for every other call. A failure lands in
// the call's slot while the call still waits for it.
awaitable<void> write_whole(std::shared_ptr<StdioTransport> transport, std::string message,
                            std::shared_ptr<Inbound> in, std::optional<std::string> key, std::uint64_t seq,
                            std::shared_ptr<Slot> written) {
  auto writing = transport->write_locked(message);
  auto w = co_await std::move(writing);
  in->spares.recycle(std::move(message));
  if (written) {
    written->try_send(w ? Reply(std::string()) : Reply(std::unexpected(std::move(w.error()))));
    co_return;
  }
  if (w) co_return;
  if (auto slot = in->take(key, seq)) slot->try_send(Reply(std::unexpected(std::move(w.error()))));
}

// Drops a call's registration when the call ends, also when it is abandoned.
class Registration {
 public:
  Registration(std::shared_ptr<Inbound> in, std::optional<std::string> key, std::uint64_t seq)
      : in_(std::move(in)), key_(std::move(key)), seq_(seq) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() {
    if (in_) in_->forget(key_, seq_);
  }
  // The call's slot got a reply: whoever filled it took the waiter out already.
  void dismiss() noexcept { in_.reset(); }

 private:
  std::shared_ptr<Inbound> in_;
  std::optional<std::string> key_;
  std::uint64_t seq_;
};

}  // namespace

std::size_t StdioTransport::Inbound::discard_stale_input_locked() {
  std::size_t discarded = 0;
  // What is buffered of an overlong line's rest goes first; the lines after it are stale.
  // A few reads at most: a rest still coming is the reader's to skip.
  for (std::size_t reads = 0; skip_rest_of_line; ) {
    if (reader.empty()) {
      if (++reads > kStaleLinesExamined) return discarded;
      auto got = reader.try_fill();
      if (!got || !*got || **got == 0) return discarded;  // the reader skips the rest
    }
    const std::string_view buffered = reader.buffered();
    const std::size_t newline = buffered.find('\n');
    if (newline == std::string_view::npos) {
      reader.consume(buffered.size());
      continue;
    }
    reader.consume(newline + 1);
    skip_rest_of_line = false;
  }
  for (std::size_t i = 0; i < kStaleLinesExamined; ++i) {
    if (reader.empty()) {
      auto got = reader.try_fill();
      // Would wait, failed (the error is not this request's) or ended.
      if (!got || !*got || **got == 0) break;
    }
    const std::string_view buffered = reader.buffered();
    const std::size_t newline = buffered.find('\n');
    if (newline == std::string_view::npos) break;  // a partial line stays buffered
    if (holds_content(buffered.substr(0, newline + 1))) ++discarded;
    reader.consume(newline + 1);
  }
  return discarded;
}

StdioTransport::StdioTransport(PrivateTag, std::unique_ptr<ByteSource> from_server, std::unique_ptr<ByteSink> to_server,
                               bool content_length_framing, pid_t child, boost::asio::any_io_executor executor)
    : child_(child),
      content_length_framing_(content_length_framing),
      executor_(std::move(executor)),
      inbound_(std::make_shared<Inbound>(std::move(from_server), content_length_framing)),
      writer_(std::move(to_server)) {}

StdioTransport::~StdioTransport() {
  // Nobody can talk to the child any more: it is stopped and collected in the
  // background; its input closes with the writer, and a reader still running ends
  // with the child's output.
  internal::release_child(child_pidfd_);
}

std::string StdioTransport::take_buffer(std::size_t bytes) {
  if (bytes < core::SpareBuffers::kMinBytes) return {};
  return inbound_->spares.take(bytes);
}

void StdioTransport::recycle_buffer(std::string buffer) { inbound_->spares.recycle(std::move(buffer)); }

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
                                                                               boost::asio::any_io_executor executor,
                                                                               std::span<const std::string> pass_env) {
  auto program = validator.resolve(command);
  if (!program) return std::unexpected(std::move(program.error()));
  auto child = internal::spawn_child(*program, std::string(command), args, pass_env);
  if (!child) {
    return std::unexpected(McpError::connection_error(fmt::format("failed to spawn '{}': {}", command, child.error())));
  }
  auto source = std::make_unique<internal::PipeSource>(executor, child->stdout_fd,
                                                       internal::PipeSource::Waits::OnReadersLoop);
  auto sink = std::make_unique<internal::PipeSink>(executor, child->stdin_fd);
  auto transport =
      std::make_shared<StdioTransport>(PrivateTag{}, std::move(source), std::move(sink), false, child->pid, executor);
  transport->child_pidfd_ = child->pidfd;
  transport->child_pipes_ = true;
  return transport;
}

std::shared_ptr<StdioTransport> StdioTransport::over_streams(std::unique_ptr<ByteSource> from_server,
                                                             std::unique_ptr<ByteSink> to_server,
                                                             bool content_length_framing) {
  return std::make_shared<StdioTransport>(PrivateTag{}, std::move(from_server), std::move(to_server),
                                          content_length_framing, -1,
                                          core::async::ThreadPoolHost::shared().executor());
}

awaitable<std::expected<void, McpError>> StdioTransport::write_locked(std::string_view message) {
  auto guard = co_await writer_lock_.lock();
  if (!guard) co_return std::unexpected(lock_failed());
  if (write_failure_) co_return std::unexpected(*write_failure_);
  auto written = co_await write_message(*writer_, message, content_length_framing_);
  // A refused text never reached the stream; any other failure cut it.
  const bool refused_unwritten = !content_length_framing_ && message.find('\n') != std::string_view::npos;
  if (!written && !refused_unwritten) write_failure_ = written.error();
  co_return written;
}

void StdioTransport::end_writing_turn() {
  for (;;) {
    std::string frames;
    std::vector<QueuedCall> calls;
    {
      std::lock_guard lock(queue_mu_);
      if (queued_frames_.empty()) {
        writing_ = false;
        return;
      }
      frames.swap(queued_frames_);
      calls.swap(queued_calls_);
    }
    // What the pipe takes at once goes out here, with no wait (so nothing can stop it half
    // way) and no hand-off to a thread of the pool; the rest, or a write that would fail,
    // is left to write_queued.
    std::size_t written = 0;
    std::optional<core::async::AsyncMutexGuard> guard = writer_lock_.try_lock();
    if (guard && !write_failure_) {
      auto n = writer_->try_write_some(std::span<const char>(frames.data(), frames.size()));
      if (n && *n) written = std::min(**n, frames.size());
    }
    if (written == frames.size()) continue;  // more may have queued meanwhile
    // The calls whose frames went out whole are no longer the queue's.
    const std::size_t sent_frames =
        static_cast<std::size_t>(std::count(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(written), '\n'));
    {
      std::lock_guard lock(queue_mu_);
      frames.erase(0, written);
      frames += queued_frames_;
      queued_frames_ = std::move(frames);
      calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(std::min(sent_frames, calls.size())));
      calls.insert(calls.end(), std::make_move_iterator(queued_calls_.begin()),
                   std::make_move_iterator(queued_calls_.end()));
      queued_calls_ = std::move(calls);
    }
    // `writing_` stays set for the task, which goes on under the lock held here: nothing
    // else may write into a frame cut short.
    boost::asio::co_spawn(executor_, write_queued(shared_from_this(), std::move(guard)), boost::asio::detached);
    return;
  }
}

awaitable<void> StdioTransport::write_queued(std::shared_ptr<StdioTransport> self,
                                             std::optional<core::async::AsyncMutexGuard> held) {
  for (;;) {
    std::string frames;
    std::vector<QueuedCall> calls;
    {
      std::lock_guard lock(self->queue_mu_);
      if (self->queued_frames_.empty()) {
        self->writing_ = false;
        co_return;
      }
      frames.swap(self->queued_frames_);
      calls.swap(self->queued_calls_);
    }
    std::expected<core::async::AsyncMutexGuard, core::async::AsyncError> guard =
        std::unexpected(core::async::AsyncError(core::async::AsyncError::Kind::Cancelled));
    if (held && *held) {
      guard = std::move(*held);
      held.reset();
    } else {
      held.reset();
      guard = co_await self->writer_lock_.lock();
    }
    std::expected<void, McpError> written = std::unexpected(lock_failed());
    if (guard && self->write_failure_) {
      written = std::unexpected(*self->write_failure_);
    } else if (guard) {
      auto writing = write_line_frames(*self->writer_, frames);
      written = co_await std::move(writing);
      if (!written) self->write_failure_ = written.error();
    }
    if (guard) guard->unlock();
    if (written) continue;
    // A call still waiting gets the failure of its write.
    for (const QueuedCall& call : calls) {
      if (auto slot = self->inbound_->take(call.key, call.seq)) {
        slot->try_send(Reply(std::unexpected(written.error())));
      }
    }
  }
}

awaitable<std::expected<std::string, McpError>> StdioTransport::send(std::string message) {
  JsonRpcMessageClass message_class = classify_jsonrpc_message(message);
  co_return co_await send(std::move(message), std::move(message_class));
}

awaitable<std::expected<std::string, McpError>> StdioTransport::send(std::string message,
                                                                     JsonRpcMessageClass message_class) {
  return send_impl(std::move(message), std::move(message_class), std::nullopt, nullptr);
}

awaitable<std::optional<std::expected<std::string, McpError>>> StdioTransport::send_until(
    std::string message, JsonRpcMessageClass message_class, std::chrono::steady_clock::time_point deadline) {
  bool timed_out = false;
  auto sending = send_impl(std::move(message), std::move(message_class), deadline, &timed_out);
  auto reply = co_await std::move(sending);
  if (timed_out) co_return std::nullopt;
  co_return std::move(reply);
}

awaitable<std::optional<std::expected<void, McpError>>> StdioTransport::write_until(
    std::string_view message, std::chrono::steady_clock::time_point deadline) {
  // Alone on its thread, the call usually finds the lock free and the pipe with room: the
  // frame goes out here, with no wait to bound.
  if (child_pipes_ && !content_length_framing_ && message.size() <= kInlineWriteBytes &&
      message.find('\n') == std::string_view::npos) {
    if (std::optional<core::async::AsyncMutexGuard> guard = writer_lock_.try_lock()) {
      if (write_failure_) co_return std::expected<void, McpError>(std::unexpected(*write_failure_));
      std::string frame;
      frame.reserve(message.size() + 1);
      frame += message;
      frame += '\n';
      auto n = writer_->try_write_some(std::span<const char>(frame.data(), frame.size()));
      if (n && *n && **n == frame.size()) co_return std::expected<void, McpError>();
      if (n && !*n) {
        // A write that fails cuts nothing short, but it fails every later one, as any failed write does.
        write_failure_ = McpError::transport(fmt::format("stdio write failed: {}", n->error()));
        co_return std::expected<void, McpError>(std::unexpected(*write_failure_));
      }
      const std::size_t sent = n && *n ? **n : 0;
      if (sent > 0) {
        // The rest of a frame cut short goes out under the lock kept here; the time-out can
        // cut it only when the server has stopped reading (and that fails every later write).
        auto rest = core::async::with_timeout(write_rest(std::move(*guard), std::move(frame), sent),
                                              deadline - std::chrono::steady_clock::now());
        auto written = co_await std::move(rest);
        if (!written) co_return std::nullopt;
        co_return std::move(*written);
      }
    }
  }
  auto bounded = core::async::with_timeout(write_locked(message), deadline - std::chrono::steady_clock::now());
  auto written = co_await std::move(bounded);
  if (!written) co_return std::nullopt;
  co_return std::move(*written);
}

awaitable<std::expected<void, McpError>> StdioTransport::write_rest(core::async::AsyncMutexGuard guard,
                                                                    std::string frame, std::size_t sent) {
  auto writing = write_line_frames(*writer_, std::string_view(frame).substr(sent));
  auto written = co_await std::move(writing);
  if (!written) write_failure_ = written.error();
  guard.unlock();
  co_return written;
}

awaitable<std::expected<std::string, McpError>> StdioTransport::send_impl(
    std::string message, JsonRpcMessageClass message_class, std::optional<std::chrono::steady_clock::time_point> until,
    bool* timed_out) {
  auto self = shared_from_this();  // the transport outlives the call
  using Kind = JsonRpcMessageClass::Kind;
  // A call with a deadline of its own that passed: the result says so through `timed_out`.
  auto expired = [timed_out] {
    *timed_out = true;
    return std::expected<std::string, McpError>(std::unexpected(McpError::not_connected()));
  };
  if (message_class.kind == Kind::NoResponse && message.size() <= kInlineWriteBytes) {
    if (until) {
      auto writing = write_until(message, *until);
      auto written = co_await std::move(writing);
      if (!written) co_return expired();
      if (!*written) co_return std::unexpected(std::move(written->error()));
      co_return std::string();
    }
    auto writing = write_locked(message);
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return std::string();
  }
  auto slot = std::make_shared<Slot>();
  if (message_class.kind == Kind::NoResponse) {
    boost::asio::co_spawn(executor_, write_whole(self, std::move(message), inbound_, std::nullopt, 0, slot),
                          boost::asio::detached);
    if (until) {
      bool woken = false;
      if (auto got = slot->wait_alone(*until, woken)) co_return std::move(*got);
      co_return expired();
    }
    auto receiving = slot->receive();
    auto written = co_await std::move(receiving);
    if (!written) co_return std::unexpected(McpError::transport("the stdio write was not awaited to its end"));
    co_return std::move(*written);
  }

  core::async::SemaphorePermit permit;
  if (auto free = in_flight_.try_acquire()) {
    permit = std::move(*free);
  } else if (until) {
    auto acquiring = core::async::with_timeout(in_flight_.acquire(), *until - std::chrono::steady_clock::now());
    auto got = co_await std::move(acquiring);
    if (!got && got.error().kind() == core::async::AsyncError::Kind::TimedOut) co_return expired();
    if (!got) co_return std::unexpected(lock_failed());
    permit = std::move(*got);
  } else {
    auto acquiring = in_flight_.acquire();
    auto got = co_await std::move(acquiring);
    if (!got) co_return std::unexpected(lock_failed());
    permit = std::move(*got);
  }

  std::optional<std::string> key;
  if (message_class.kind == Kind::AwaitsResponse) key = id_key(message_class.id);
  // A caller driving this call on its own thread can read its reply there itself; with a
  // deadline of its own, only from a source whose waits end by it.
  std::optional<boost::asio::any_io_executor> own_loop;
  if (!content_length_framing_ && core::async::drives_caller_loop() && (!until || child_pipes_)) {
    boost::asio::any_io_executor here = co_await boost::asio::this_coro::executor;
    if (here != executor_) own_loop = std::move(here);
  }
  // A call alone on its thread sleeps on its own waits until this deadline.
  const std::optional<std::chrono::steady_clock::time_point> alone_until =
      until ? until : own_loop ? internal::lone_call_deadline() : std::nullopt;
  std::optional<McpError> ended;
  std::uint64_t seq = 0;
  bool start_reader = false;
  std::size_t discarded = 0;
  {
    std::lock_guard lock(inbound_->mu);
    ended = inbound_->ended;
    if (!ended) {
      // Lines read before anything was asked answer nothing that waits.
      if (!inbound_->reading && inbound_->waiting == 0 && !content_length_framing_) {
        discarded = inbound_->discard_stale_input_locked();
      }
      seq = ++inbound_->next_seq;
      slot->set_may_read_there(!alone_until);
      Inbound::Waiter waiter{seq, slot, own_loop};
      if (key) {
        inbound_->by_id[*key].push_back(std::move(waiter));
      } else {
        inbound_->takes_next.push_back(std::move(waiter));
      }
      ++inbound_->waiting;
      start_reader = !inbound_->reading;
      inbound_->reading = true;
    }
  }
  if (ended) co_return std::unexpected(std::move(*ended));
  if (discarded > 0) {
    RUDIVIR_LOG(core::LogLevel::Debug, kTarget,
                "MCP stdio transport discarded inbound messages that arrived before the request was written",
                {"discarded", discarded});
  }
  Registration registration(inbound_, key, seq);
  // With a deadline of its own, the call's wait on the loop ends once a wait of its reader
  // there finds that deadline passed. Set before the reader starts: spawned onto this
  // thread's loop, it runs at once, up to its first wait.
  std::optional<internal::LoneExpiryScope> expiry;
  if (until) expiry.emplace(&Slot::expire_slot, slot.get());
  // This call's own thread reads its reply.
  const bool reads_here = start_reader && own_loop;
  // A call alone on its thread reads there once its request is out: its reader waits for
  // the pipe without going round the loop, so it must not start before the write. Should
  // the write fail, a reader of the transport's own takes the stream.
  struct LateReader {
    StdioTransport* transport = nullptr;
    ~LateReader() {
      if (!transport) return;
      boost::asio::co_spawn(transport->executor_,
                            read_replies(transport->inbound_, transport->weak_from_this(), std::nullopt,
                                         transport->executor_),
                            boost::asio::detached);
    }
  } late_reader;
  if (reads_here && alone_until) {
    late_reader.transport = this;
  } else if (reads_here) {
    boost::asio::co_spawn(*own_loop, read_replies(inbound_, weak_from_this(), ReaderFor{key, seq}, executor_),
                          boost::asio::detached);
  } else if (start_reader) {
    boost::asio::co_spawn(executor_, read_replies(inbound_, weak_from_this(), std::nullopt, executor_),
                          boost::asio::detached);
  }
  if (message.size() <= kInlineWriteBytes) {
    // Whole frames of small requests queue behind a call that is writing (a text holding
    // a line feed is refused by the write itself).
    bool queued = false;
    bool my_turn = false;
    if (!content_length_framing_ && message.find('\n') == std::string::npos) {
      std::lock_guard lock(queue_mu_);
      if (!writing_) {
        writing_ = true;
        my_turn = true;
      } else if (queued_frames_.size() + message.size() < kInlineWriteBytes) {
        queued_frames_ += message;
        queued_frames_ += '\n';
        queued_calls_.push_back(QueuedCall{key, seq});
        queued = true;
      }
    }
    if (!queued) {
      // However this call ends, what queued behind it is written.
      struct Turn {
        StdioTransport* transport;
        ~Turn() {
          if (transport) transport->end_writing_turn();
        }
      } turn{my_turn ? this : nullptr};
      if (until) {
        auto writing = write_until(message, *until);
        auto written = co_await std::move(writing);
        if (!written) co_return expired();
        if (!*written) co_return std::unexpected(std::move(written->error()));
      } else {
        auto writing = write_locked(message);
        auto written = co_await std::move(writing);
        if (!written) co_return std::unexpected(std::move(written.error()));
      }
    }
  } else {
    boost::asio::co_spawn(executor_, write_whole(self, std::move(message), inbound_, key, seq, nullptr),
                          boost::asio::detached);
  }

  if (late_reader.transport) {
    late_reader.transport = nullptr;
    boost::asio::co_spawn(*own_loop, read_replies(inbound_, weak_from_this(), ReaderFor{key, seq}, executor_),
                          boost::asio::detached);
  }
  // Alone on its thread and not reading there itself, the call sleeps until the reader
  // fills its slot (or hands the reading over to this thread's loop).
  if (alone_until && !reads_here) {
    slot->set_may_read_there(true);
    bool woken = false;
    if (auto got = slot->wait_alone(*alone_until, woken)) {
      registration.dismiss();
      co_return std::move(*got);
    }
    if (until && !woken) co_return expired();
  }
  auto receiving = slot->receive();
  auto reply = co_await std::move(receiving);
  if (!reply && until && slot->expired()) co_return expired();
  if (!reply) co_return std::unexpected(McpError::transport("the stdio reply was not awaited to its end"));
  registration.dismiss();
  co_return std::move(*reply);
}

}  // namespace rudivir::mcp
