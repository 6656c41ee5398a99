#include "orlan/server.h"

#include "core/async/cancellation_token.h"
#include "core/async/executor_host.h"
#include "core/async/race.h"
#include "core/log.h"
#include "core/spare_buffers.h"
#include "orlan/response_head.h"
#include "orlan/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <charconv>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <iterator>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <thread>
#include <unordered_map>

namespace rudivir::orlan::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ws = boost::beast::websocket;
using tcp = net::ip::tcp;
using core::LogLevel;

namespace {

constexpr std::string_view kTarget = "rudivir_orlan::server";
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

using Clock = std::chrono::steady_clock;

// The header, body and idle deadlines of a connection. Moving the deadline is a store: the
// timer is armed again only when the deadline comes earlier than its wait, or when the wait
// ends before the deadline, so a kept-alive connection does not touch the loop's timer queue
// per request. When the deadline passes, the socket is closed, which ends whatever it awaits.
// Used on the connection's loop only.
class ConnDeadline {
 public:
  ConnDeadline(const net::any_io_executor& loop, tcp::socket& socket) : impl_(std::make_shared<Impl>(loop, socket)) {}
  ConnDeadline(const ConnDeadline&) = delete;
  ConnDeadline& operator=(const ConnDeadline&) = delete;

  void at(Clock::time_point due) {
    impl_->due = due;
    if (impl_->waiting && impl_->wait_until <= due) return;
    arm(impl_, due);
  }
  // `d` from now, or none when `d` is zero.
  void after(std::chrono::milliseconds d) {
    if (d.count() > 0) at(Clock::now() + d);
    else clear();
  }
  void clear() { impl_->due.reset(); }
  // The connection is done: the socket is no longer this deadline's to close.
  void stop() {
    impl_->due.reset();
    impl_->socket = nullptr;
    if (impl_->waiting) impl_->timer.cancel();
  }

 private:
  struct Impl {
    Impl(const net::any_io_executor& loop, tcp::socket& s) : timer(loop), socket(&s) {}
    net::steady_timer timer;
    tcp::socket* socket;
    std::optional<Clock::time_point> due;
    bool waiting = false;
    Clock::time_point wait_until;
    std::uint64_t generation = 0;  // which wait is the current one
  };

  static void arm(const std::shared_ptr<Impl>& impl, Clock::time_point when) {
    impl->timer.expires_at(when);  // a wait in progress ends as cancelled and is ignored
    impl->waiting = true;
    impl->wait_until = when;
    const std::uint64_t generation = ++impl->generation;
    impl->timer.async_wait([impl, generation](const boost::system::error_code&) {
      if (generation != impl->generation) return;
      impl->waiting = false;
      if (!impl->due || impl->socket == nullptr) return;
      if (Clock::now() < *impl->due) {
        arm(impl, *impl->due);
        return;
      }
      impl->due.reset();
      boost::system::error_code ignored;
      impl->socket->close(ignored);
    });
  }

  std::shared_ptr<Impl> impl_;
};

struct Conn {
  Conn(tcp::socket s, std::string p)
      : stream(std::move(s)), deadline(stream.get_executor(), stream.socket()), peer(std::move(p)) {}
  // A peek that takes nothing: the end of the stream (the client's FIN with nothing before
  // it) or a socket error means gone; bytes waiting (a pipelined request) or none yet do not.
  bool client_gone() {
    auto& socket = stream.socket();
    if (cut || !socket.is_open()) return true;
    char byte;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return false;
    if (n == 0) return true;
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
  beast::tcp_stream stream;
  ConnDeadline deadline;
  std::string peer;          // the address counted against the per-peer cap
  std::atomic<bool> busy{false};
  // Bound to the connection's coroutine, so whatever it awaits (a read, the handler, a write)
  // is cancelled by a hard cancel. Used on the connection's loop only.
  net::cancellation_signal cancel;
  bool cut = false;  // a hard cancel reached the connection
  std::mutex mu;
  std::function<void()> closer;  // set once the connection became a WebSocket
  std::string out;               // the answer being written; its capacity is kept for the next
};

// What a request's handler may ask of its connection. One per connection, shared by its
// requests; it holds the connection weakly, so a handler's copy of a request that outlives
// the connection keeps nothing of it.
class ConnProbe final : public ClientProbe {
 public:
  explicit ConnProbe(const std::shared_ptr<Conn>& conn) : conn_(conn) {}
  bool client_gone() const override {
    const std::shared_ptr<Conn> conn = conn_.lock();
    return !conn || conn->client_gone();
  }

 private:
  std::weak_ptr<Conn> conn_;
};

}  // namespace

namespace {

// The socket under a WebSocket. Beast writes through it (the handshake answer, messages sent
// with send_text, and the pongs and close replies it makes while reading), and send_texts
// writes whole batches of ready-made frames through it. Everything runs on the connection's
// event loop: a batch waits while a Beast write is under way and Beast's writes wait behind a
// batch, so frames never interleave. A Beast write that goes on (the rest of a frame, the next
// frame of a message) is started from its own completion, before anything queued can start.
class FrameSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using ErrorCode = boost::system::error_code;

  explicit FrameSocket(tcp::socket s) : socket_(std::move(s)) {}
  FrameSocket(FrameSocket&&) = delete;
  ~FrameSocket() {
    lane_->gone = true;
    lane_->queue.clear();
  }

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& next_layer() noexcept { return socket_; }
  const tcp::socket& next_layer() const noexcept { return socket_; }

  // Asked when a batch's turn comes; false refuses it (the stream began closing, and nothing
  // may follow a close frame).
  void set_writable(std::function<bool()> writable) { writable_ = std::move(writable); }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return initiate<false>(buffers, std::forward<Token>(token));
  }

  // Writes all of `buffers` in turn with Beast's writes; they must stay valid until done.
  template <typename Token>
  auto async_write_batch(std::span<const net::const_buffer> buffers, Token&& token) {
    return initiate<true>(buffers, std::forward<Token>(token));
  }

 private:
  // Outlives the socket for completions that run after a handler let go of the stream.
  struct Lane {
    bool busy = false;
    bool gone = false;
    std::deque<std::move_only_function<void()>> queue;
  };

  template <bool kBatch, typename Buffers, typename Token>
  auto initiate(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          auto start = [this, b, h = std::move(handler)]() mutable {
            if constexpr (kBatch) start_batch(b, std::move(h));
            else start_beast(b, std::move(h));
          };
          if (lane_->busy) lane_->queue.emplace_back(std::move(start));
          else start();
        },
        token, buffers);
  }

  template <typename Buffers, typename Handler>
  void start_beast(const Buffers& b, Handler handler) {
    lane_->busy = true;
    auto ex = net::get_associated_executor(handler, socket_.get_executor());
    socket_.async_write_some(
        b, net::bind_executor(ex, [this, lane = lane_, h = std::move(handler)](ErrorCode ec, std::size_t n) mutable {
          lane->busy = false;
          std::move(h)(ec, n);  // a write that goes on starts again in here; the stream may be gone after
          if (!lane->gone) pump();
        }));
  }

  template <typename Buffers, typename Handler>
  void start_batch(const Buffers& b, Handler handler) {
    auto ex = net::get_associated_executor(handler, socket_.get_executor());
    if (writable_ && !writable_()) {
      net::post(ex, [h = std::move(handler)]() mutable { std::move(h)(net::error::operation_aborted, 0); });
      return;
    }
    lane_->busy = true;
    net::async_write(
        socket_, b, net::bind_executor(ex, [this, lane = lane_, h = std::move(handler)](ErrorCode ec, std::size_t n) mutable {
          lane->busy = false;
          if (!lane->gone) pump();  // a queued pong goes before the writer's next batch
          std::move(h)(ec, n);
        }));
  }

  void pump() {
    while (!lane_->busy && !lane_->queue.empty()) {
      auto next = std::move(lane_->queue.front());
      lane_->queue.pop_front();
      next();
    }
  }

  tcp::socket socket_;
  std::shared_ptr<Lane> lane_ = std::make_shared<Lane>();
  std::function<bool()> writable_;
};

// Beast closes its next layer through these (found by argument-dependent lookup); the close
// frame went out through FrameSocket before.
[[maybe_unused]] void teardown(beast::role_type role, FrameSocket& s, boost::system::error_code& ec) {
  ws::teardown(role, s.next_layer(), ec);
}

template <typename Handler>
void async_teardown(beast::role_type role, FrameSocket& s, Handler&& handler) {
  ws::async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace

struct WebSocket::Impl {
  explicit Impl(tcp::socket s) : stream(std::move(s)) {
    stream.next_layer().set_writable([this] { return stream.is_open(); });
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ws::stream<FrameSocket> stream;
  // Where messages are read, kept from one read to the next (reads never overlap).
  beast::flat_buffer read_buffer;
};

namespace {

// One event loop: an io_context of its own, run by the single thread of a pool host, so the
// thread counts as a pool thread (blocking waits there are refused). Being its own, the
// io_context can be let run out of work instead of being stopped: an operation still pending
// on it when the server goes (an accept about to open a socket there, a task a handler
// spawned, a wait another thread completes) finishes against a live io_context.
// The connections being served on this thread's event loop; read and written on that
// thread only.
thread_local std::size_t t_loop_connections = 0;

class EventLoop : public std::enable_shared_from_this<EventLoop> {
 public:
  // Throws when the io_context's descriptors cannot be opened.
  explicit EventLoop(std::string name, std::chrono::microseconds busy_poll)
      : busy_poll_(busy_poll), host_(std::move(name), 1) {
    // The reactor (and its descriptors) is made now rather than by the first socket accepted
    // onto the loop, where running out of descriptors could not be answered.
    net::steady_timer warm(context_);
  }

  net::any_io_executor executor() { return context_.get_executor(); }

  void start() {
    work_.emplace(context_.get_executor());
    // The running thread holds the loop: when the server let go of it first, it is destroyed
    // there once run() returns.
    net::post(host_.executor(), [self = shared_from_this()] {
      self->run();
      std::lock_guard lock(self->mu_);
      self->ended_ = true;
      self->ended_cv_.notify_all();
    });
  }

  // Runs the loop until it is out of work. With a busy-poll budget, a loop serving a single
  // connection sleeps in the reactor only after that long without anything to do: its client
  // is likely to send again at once, and only then is the wake-up the larger part of a
  // request. A loop with more connections sleeps at once, leaving the processor to others
  // (spinning there raised the tail latency of a loaded machine threefold).
  void run() {
    if (busy_poll_.count() <= 0) {
      context_.run();
      return;
    }
    for (;;) {
      if (context_.run_one() == 0) return;  // out of work
      if (t_loop_connections != 1) continue;
      auto until = Clock::now() + busy_poll_;
      for (;;) {
        if (context_.poll() > 0) {
          if (t_loop_connections != 1) break;
          until = Clock::now() + busy_poll_;
          continue;
        }
        if (context_.stopped()) return;
        if (Clock::now() >= until) break;
      }
    }
  }

  // Lets run() return once nothing is left to do, and waits for that at most `budget`; the
  // thread is joined when it did.
  void finish(std::chrono::milliseconds budget) {
    bool ended = true;
    {
      std::unique_lock lock(mu_);
      if (!work_) return;
      work_.reset();
      // On its own thread the loop cannot end while this waits.
      if (host_.is_pool_thread()) return;
      ended = ended_cv_.wait_for(lock, budget, [&] { return ended_; });
    }
    if (ended) (void)host_.shutdown();
  }

 private:
  std::chrono::microseconds busy_poll_;
  net::io_context context_{1};
  // Declared after the io_context: a loop destroyed on its own thread detaches it first.
  core::async::ThreadPoolHost host_;
  std::mutex mu_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
};

}  // namespace

struct HttpServer::Loops {
  std::vector<std::shared_ptr<EventLoop>> loops;
};

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  State(net::any_io_executor ex, ServerConfig cfg, Router r)
      : exec(ex), acceptor(net::make_strand(ex)), config(std::move(cfg)), router(std::move(r)) {}

  net::any_io_executor exec;
  tcp::acceptor acceptor;
  // The executors of the event loops, set by start(); the accept loop alone reads them.
  std::vector<net::any_io_executor> loops;
  std::size_t next_loop = 0;
  ServerConfig config;
  Router router;
  std::uint16_t port = 0;
  std::atomic<bool> draining{false};
  core::async::CancellationToken cancel;
  // The buffers of long answers once sent, which carry the bodies of long requests that
  // follow: a connection moving megabytes then takes no fresh memory for each.
  core::SpareBuffers bodies;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;
  std::unordered_map<std::string, std::size_t> per_peer;

  // Warnings of the accept loop (which alone touches these), one per second at most.
  std::chrono::steady_clock::time_point last_warning{};
  std::uint64_t suppressed_warnings = 0;

  enum class Admit : std::uint8_t { Yes, TotalCap, PeerCap };
  // Counts the connection in unless a cap is reached.
  Admit add(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu);
    const ServerLimits& limits = config.limits;
    if (limits.max_connections != 0 && conns.size() >= limits.max_connections) return Admit::TotalCap;
    std::size_t& from_peer = per_peer[c->peer];
    if (limits.max_connections_per_peer != 0 && from_peer >= limits.max_connections_per_peer) {
      if (from_peer == 0) per_peer.erase(c->peer);
      return Admit::PeerCap;
    }
    ++from_peer;
    conns.emplace(c.get(), c);
    return Admit::Yes;
  }
  void remove(Conn* c) {
    std::lock_guard lock(mu);
    if (conns.erase(c) != 0) {
      auto it = per_peer.find(c->peer);
      if (it != per_peer.end() && --it->second == 0) per_peer.erase(it);
    }
    cv.notify_all();
  }
  std::vector<std::shared_ptr<Conn>> live() const {
    std::vector<std::shared_ptr<Conn>> out;
    std::lock_guard lock(mu);
    for (auto& [_, w] : conns)
      if (auto c = w.lock()) out.push_back(std::move(c));
    return out;
  }
};

namespace {

using StatePtr = std::shared_ptr<HttpServer::State>;

// Closes the connection on its loop. Without `cancel` (the drain) a connection that began a
// request meanwhile is left to answer it; with it, what the connection awaits is cancelled.
void close_conn(const std::shared_ptr<Conn>& c, bool cancel) {
  net::post(c->stream.get_executor(), [c, cancel] {
    if (cancel) {
      c->cut = true;
      c->cancel.emit(net::cancellation_type::terminal);
    } else if (c->busy) {
      return;
    }
    std::function<void()> closer;
    {
      std::lock_guard lock(c->mu);
      closer = c->closer;
    }
    if (closer) closer();
    boost::system::error_code ignored;
    c->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    c->stream.socket().close(ignored);
  });
}

// A final answer needs a final status that Beast can write: 1xx and anything outside
// 100..999 becomes 500.
unsigned final_status(unsigned status) { return (status < 200 || status > 999) ? 500 : status; }

bool bodyless(unsigned status) { return status == 204 || status == 304; }

// Writes all of `buffers`. The socket is non-blocking, and most answers fit its send buffer:
// a send made at once writes them without a round through the event loop, and only what it
// left is written asynchronously. The buffers are taken by value: the coroutine outlives the
// expression that called it.
template <typename Buffers>
net::awaitable<bool> send_all(tcp::socket& socket, Buffers buffers) {
  boost::system::error_code ec;
  const std::size_t sent = socket.write_some(buffers, ec);
  if (!ec && sent == net::buffer_size(buffers)) co_return true;
  if (ec && ec != net::error::would_block && ec != net::error::try_again) co_return false;
  beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(sent);
  auto [wec, n] = co_await net::async_write(socket, rest, kTuple);
  co_return !wec;
}

// `body` is a literal: it outlives the coroutine.
net::awaitable<bool> write_simple(beast::tcp_stream& socket, unsigned version, unsigned status, std::string_view body,
                                  bool close) {
  Headers headers;
  headers.add("Content-Type", "text/plain; charset=utf-8");
  char length[24];
  const auto digits = std::to_chars(length, length + sizeof length, body.size());
  std::string out;
  append_response_head(out, version, status, headers, !close, BodyFraming::Length,
                       std::string_view(length, static_cast<std::size_t>(digits.ptr - length)));
  out += body;
  auto sending = send_all(socket.socket(), net::buffer(out));
  co_return co_await std::move(sending);
}

// Bodies up to this size are copied behind the head and sent in one buffer; longer ones are
// sent from where they are.
constexpr std::size_t kCopyBodyBelow = 16 * 1024;

// The most a chunk of a streamed body gathers from frames that are ready at once.
constexpr std::size_t kStreamBatchBytes = 64 * 1024;

// The status an answer goes out with (final_status), with a warning when that is not the
// handler's own.
unsigned sendable_status(const Response& resp) {
  const unsigned status = final_status(resp.status);
  if (status != resp.status)
    RUDIVIR_LOG(LogLevel::Warn, kTarget, "handler answered a status that cannot end a request; sending 500",
                {"status", static_cast<std::uint64_t>(resp.status)});
  return status;
}

// What build_answer left in the connection's buffer.
enum class Built : std::uint8_t {
  Whole,         // the whole answer
  HeadThenBody,  // the head; the body is sent from where it is
  Chunked,       // the head of a streamed body
};

// Builds the head of the answer in `out` (the connection's buffer, which keeps its capacity
// across requests), with a short body copied behind it. Throws std::length_error for a
// header line too long to write.
Built build_answer(std::string& out, const Response& resp, unsigned status, bool head, unsigned version, bool close) {
  const bool no_body = bodyless(status);
  out.clear();
  if (resp.stream && !no_body && !head) {
    append_response_head(out, version, status, resp.headers, !close, BodyFraming::Chunked);
    return Built::Chunked;
  }
  char length[24];
  auto length_of = [&](std::size_t n) {
    const auto digits = std::to_chars(length, length + sizeof length, n);
    return std::string_view(length, static_cast<std::size_t>(digits.ptr - length));
  };
  if (no_body) {
    append_response_head(out, version, status, resp.headers, !close, BodyFraming::None);
  } else if (head) {
    // Nothing after the head, whatever the framing headers announce.
    auto declared = resp.headers.get("content-length");
    if (declared && !resp.stream)
      append_response_head(out, version, status, resp.headers, !close, BodyFraming::Length, *declared);
    else if (!resp.stream)
      append_response_head(out, version, status, resp.headers, !close, BodyFraming::Length, length_of(resp.body.size()));
    else
      append_response_head(out, version, status, resp.headers, !close, BodyFraming::Chunked);
  } else {
    append_response_head(out, version, status, resp.headers, !close, BodyFraming::Length, length_of(resp.body.size()));
    if (resp.body.size() >= kCopyBodyBelow) return Built::HeadThenBody;
    out += resp.body;
  }
  return Built::Whole;
}

// Sends an answer build_answer did not leave whole in `out`: the head, then the long body or
// the stream's chunks.
net::awaitable<bool> write_parts(const StatePtr& state, beast::tcp_stream& socket, std::string& out, Response& resp,
                                 Built built) {
  if (built == Built::HeadThenBody) {
    const std::array<net::const_buffer, 2> parts{net::buffer(out), net::buffer(resp.body)};
    auto sending = send_all(socket.socket(), parts);
    co_return co_await std::move(sending);
  }
  // Frames already made go out with the head: a short stream is often whole by now.
  std::optional<BodyFrame> first = state->cancel.is_cancelled() ? std::nullopt : resp.stream->try_next();
  if (first && !first->trailers) {
    while (first->data.size() < kStreamBatchBytes) {
      auto more = resp.stream->try_next();
      if (!more) break;
      first->data += more->data;
      resp.stream->recycle(std::move(more->data));
    }
  }
  if (first && !first->trailers && !first->data.empty()) {
    auto chunk = bhttp::make_chunk(net::buffer(first->data));
    if (resp.stream->finished()) {
      // The whole answer in one write.
      auto whole = beast::buffers_cat(net::buffer(out), chunk, bhttp::make_chunk_last());  // named: no temporaries inside co_await
      auto [ec, n] = co_await net::async_write(socket.socket(), whole, kTuple);
      co_return !ec;
    }
    auto with_head = beast::buffers_cat(net::buffer(out), chunk);
    auto [ec, n] = co_await net::async_write(socket.socket(), with_head, kTuple);
    if (ec) co_return false;
    resp.stream->recycle(std::move(first->data));
    first.reset();
  } else {
    auto [ec, n] = co_await net::async_write(socket.socket(), net::buffer(out), kTuple);
    if (ec) co_return false;
    if (first && !first->trailers) first.reset();  // nothing in it
  }
  for (;;) {
    // Frames that are ready go out without a wait (and without racing the cancellation);
    // only a stream with nothing ready is awaited.
    std::optional<BodyFrame> f = std::exchange(first, std::nullopt);
    if (!f && !state->cancel.is_cancelled()) f = resp.stream->try_next();
    if (!f) {
      // A hard cancel reaches the wait through the connection's cancellation.
      auto pending = resp.stream->next();
      auto frame = co_await std::move(pending);
      if (state->cancel.is_cancelled()) co_return false;
      if (!frame.has_value()) {
        RUDIVIR_LOG(LogLevel::Warn, kTarget, "response body stream failed", {"error", frame.error()});
        co_return false;  // the missing last chunk tells the client the body is incomplete
      }
      f = std::move(*frame);
      if (!f) break;
    }
    if (f->trailers) {
      bhttp::fields trailers;
      for (const auto& [name, value] : *f->trailers)
        if (valid_header_name(name) && valid_header_value(value)) trailers.insert(name, value);
      auto last = bhttp::make_chunk_last(trailers);  // named: no temporaries inside co_await
      auto [ec, n] = co_await net::async_write(socket, last, kTuple);
      co_return !ec;
    }
    // What else is ready joins this chunk, up to a bound.
    while (f->data.size() < kStreamBatchBytes) {
      auto more = resp.stream->try_next();
      if (!more) break;
      f->data += more->data;
      resp.stream->recycle(std::move(more->data));
    }
    if (f->data.empty()) continue;  // an empty chunk would end the body
    if (resp.stream->finished()) {
      // Nothing follows: the last chunk goes out with this one.
      auto chunks = beast::buffers_cat(bhttp::make_chunk(net::buffer(f->data)), bhttp::make_chunk_last());
      auto [ec, n] = co_await net::async_write(socket, chunks, kTuple);
      co_return !ec;
    }
    auto chunk = bhttp::make_chunk(net::buffer(f->data));
    auto [ec, n] = co_await net::async_write(socket, chunk, kTuple);
    if (ec) co_return false;
    resp.stream->recycle(std::move(f->data));
  }
  auto last = bhttp::make_chunk_last();
  auto [ec, n] = co_await net::async_write(socket, last, kTuple);
  co_return !ec;
}

net::awaitable<bool> write_response(const StatePtr& state, beast::tcp_stream& socket, std::string& out, Response& resp,
                                    bool head, unsigned version, bool close) {
  const unsigned status = sendable_status(resp);
  const Built built = build_answer(out, resp, status, head, version, close);
  if (built == Built::Whole) {
    auto sending = send_all(socket.socket(), net::buffer(out));
    co_return co_await std::move(sending);
  }
  auto rest = write_parts(state, socket, out, resp, built);
  co_return co_await std::move(rest);
}

Request to_request(bhttp::request<bhttp::string_body>& msg) {
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.version = msg.version();
  req.headers.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
  for (const auto& f : msg) req.headers.add(f.name_string(), f.value());  // invalid values are dropped
  req.body = std::move(msg.body());
  return req;
}

net::awaitable<void> run_websocket(const StatePtr& state, std::shared_ptr<Conn> conn,
                                   bhttp::request<bhttp::string_body> msg, WebSocketSession session) {
  conn->deadline.clear();
  auto impl = std::make_shared<WebSocket::Impl>(conn->stream.release_socket());
  {
    std::lock_guard lock(conn->mu);
    std::weak_ptr<WebSocket::Impl> weak = impl;
    conn->closer = [weak] {
      if (auto i = weak.lock()) {
        boost::system::error_code ignored;
        beast::get_lowest_layer(i->stream).close(ignored);
      }
    };
  }
  ws::permessage_deflate pmd;
  pmd.server_enable = true;
  impl->stream.set_option(pmd);
  impl->stream.read_message_max(16u << 20);
  auto [ec] = co_await impl->stream.async_accept(msg, kTuple);
  if (ec) co_return;
  auto pending = core::async::with_cancellation(session(WebSocket(impl)), state->cancel);
  co_await std::move(pending);
  boost::system::error_code ignored;
  beast::get_lowest_layer(impl->stream).close(ignored);
}

enum class Head : std::uint8_t { Ready, Closed, TooLarge, Folded };

// A line of the header block that starts with a space or a tab: obs-fold (or white space
// before the first field), which peers may join or split differently.
bool folded(std::string_view block) {
  for (std::size_t at = block.find("\r\n"); at != std::string_view::npos; at = block.find("\r\n", at + 2)) {
    if (at + 2 < block.size() && (block[at + 2] == ' ' || block[at + 2] == '\t')) return true;
  }
  return false;
}

// Reads until `buffer` holds a whole header block, under the idle deadline while a
// kept-alive connection waits for its first byte and then the header deadline. The search
// for the block's end goes on from where the previous read left it.
net::awaitable<Head> read_head(beast::tcp_stream& stream, ConnDeadline& deadline, beast::flat_buffer& buffer,
                               const ServerConfig& config, bool kept_alive) {
  const ServerLimits& limits = config.limits;
  if (buffer.size() == 0 && kept_alive) {
    deadline.after(limits.idle_timeout);
    auto [ec, n] = co_await stream.socket().async_read_some(buffer.prepare(4096), kTuple);
    if (ec) co_return Head::Closed;
    buffer.commit(n);
  }
  deadline.after(limits.header_timeout);
  std::size_t scanned = 0;
  for (;;) {
    std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
    const std::size_t from = scanned > 3 ? scanned - 3 : 0;
    const std::size_t end = data.find("\r\n\r\n", from);
    if (end != std::string_view::npos) {
      if (folded(data.substr(0, end + 2))) co_return Head::Folded;
      co_return Head::Ready;  // the parser checks the size of the block
    }
    scanned = data.size();
    if (data.size() > config.header_limit) co_return Head::TooLarge;
    auto [ec, n] =
        co_await stream.socket().async_read_some(buffer.prepare(std::max<std::size_t>(4096, data.size() / 2)), kTuple);
    if (ec) co_return Head::Closed;
    buffer.commit(n);
  }
}

// Parses the header block that read_head found whole in `buffer` where it is, without a read.
// need_more only when the parser wants more than that block; then it is read as before.
boost::system::error_code parse_head(bhttp::request_parser<bhttp::string_body>& parser, beast::flat_buffer& buffer) {
  boost::system::error_code ec;
  while (!parser.is_header_done()) {
    const std::size_t n = parser.put(buffer.data(), ec);
    buffer.consume(n);
    if (ec) break;
    if (n == 0) {
      ec = bhttp::error::need_more;
      break;
    }
  }
  return ec;
}

// RFC 9112 framing a peer could read otherwise: a Transfer-Encoding must be exactly one
// "chunked", without a Content-Length.
bool ambiguous_framing(const bhttp::request_parser<bhttp::string_body>::value_type& head) {
  std::size_t codings = 0;
  bool chunked = false;
  for (const auto& f : head) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    ++codings;
    std::string_view v = f.value();
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    chunked = iequals(v, "chunked");
  }
  if (codings == 0) return false;
  return codings > 1 || !chunked || head.count(bhttp::field::content_length) != 0;
}

// Only origin-form targets are routed, and "*" for OPTIONS.
bool routable_target(std::string_view target, bhttp::verb method) {
  return target.starts_with('/') || (target == "*" && method == bhttp::verb::options);
}

net::awaitable<void> serve_connection(StatePtr state, std::shared_ptr<Conn> conn) {
  beast::flat_buffer buffer;
  RemoteAddress remote;
  {
    boost::system::error_code ec;
    auto ep = conn->stream.socket().remote_endpoint(ec);
    if (!ec) remote = RemoteAddress{ep.address().to_string(), ep.port()};
  }
  const std::shared_ptr<ClientProbe> probe = std::make_shared<ConnProbe>(conn);
  const ServerLimits& limits = state->config.limits;
  const std::uint64_t widest = std::max(state->config.body_limit, state->router.largest_body_limit().value_or(0));
  auto& stream = conn->stream;
  {
    // Answers are sent at once where they fit (send_all); reads stay asynchronous.
    boost::system::error_code ignored;
    stream.socket().non_blocking(true, ignored);
  }
  ++t_loop_connections;
  try {
    for (bool kept_alive = false;; kept_alive = true) {
      conn->busy = false;
      if (state->draining) break;
      {
        Head got = co_await read_head(stream, conn->deadline, buffer, state->config, kept_alive);
        if (got == Head::Closed) break;
        if (got != Head::Ready) {
          auto w = got == Head::TooLarge ? write_simple(stream, 11, 431, "request header fields too large", true)
                                         : write_simple(stream, 11, 400, "bad request", true);
          co_await std::move(w);
          break;
        }
      }
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(state->config.header_limit));
      parser.body_limit(widest);
      boost::system::error_code ec = parse_head(parser, buffer);
      if (ec == bhttp::error::need_more) {
        auto [read_ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
        ec = read_ec;
      }
      if (ec == bhttp::error::header_limit) {
        { auto w = write_simple(stream, 11, 431, "request header fields too large", true); co_await std::move(w); }
        break;
      }
      if (ec == bhttp::error::body_limit) {
        { auto w = write_simple(stream, 11, 413, "length limit exceeded", true); co_await std::move(w); }
        break;
      }
      if (ec) {
        if (ec != net::error::eof && ec != bhttp::error::end_of_stream && ec != net::error::operation_aborted &&
            ec != net::error::connection_reset && ec != net::error::bad_descriptor && ec != beast::error::timeout)
          { auto w = write_simple(stream, 11, 400, "bad request", true); co_await std::move(w); }
        break;
      }
      conn->busy = true;
      auto& head = parser.get();
      const unsigned version = head.version();
      if (ambiguous_framing(head) || !routable_target(head.target(), head.method())) {
        { auto w = write_simple(stream, version, 400, "bad request", true); co_await std::move(w); }
        break;
      }
      // An HTTP/1.0 message with a Transfer-Encoding has faulty framing by definition: it is
      // answered, and nothing after it is read.
      const bool framing_closes = version < 11 && head.count(bhttp::field::transfer_encoding) != 0;
      const std::string_view path = head.target().substr(0, head.target().find('?'));
      // A request without a body (the parser is done with its head) needs no route's limit.
      if (!parser.is_done()) {
        const std::uint64_t limit =
            state->router.body_limit_for(head.method_string(), path).value_or(state->config.body_limit);
        auto declared = parser.content_length();
        if (declared && *declared > limit) {
          { auto w = write_simple(stream, version, 413, "length limit exceeded", true); co_await std::move(w); }
          break;
        }
        parser.body_limit(limit);
        if (declared && *declared >= core::SpareBuffers::kMinBytes) {
          // The parser appends to the (empty) body, in room already there.
          if (std::string spare = state->bodies.take(*declared); spare.capacity() >= *declared)
            parser.get().body() = std::move(spare);
        }
      }
      // The body deadline: body_timeout from here, moved on by every byte that arrives.
      const auto body_start = Clock::now();
      std::uint64_t received = 0;
      auto arm_body_deadline = [&] {
        if (limits.body_timeout.count() <= 0) {
          conn->deadline.clear();
          return;
        }
        auto at = body_start + limits.body_timeout;
        if (limits.body_min_rate != 0)
          at += std::chrono::duration_cast<Clock::duration>(
              std::chrono::duration<double>(static_cast<double>(received) / static_cast<double>(limits.body_min_rate)));
        conn->deadline.at(at);
      };
      if (!parser.is_done()) arm_body_deadline();
      auto expect = head[bhttp::field::expect];
      if (!parser.is_done() && iequals(expect, "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await net::async_write(stream, net::buffer(kContinue), kTuple);
        if (wec) break;
      }
      // A route that watches its bodies sees each piece as it arrives and may refuse early.
      std::unique_ptr<BodyWatcher> watcher;
      if (!parser.is_done()) {
        if (const BodyWatcherFactory* watch = state->router.body_watcher_for(head.method_string(), path)) {
          Headers headers;
          for (const auto& f : head) headers.add(f.name_string(), f.value());
          watcher = (*watch)(headers);
        }
      }
      boost::system::error_code rec;
      std::optional<Response> refused;
      while (!parser.is_done()) {
        auto [read_ec, rn] = co_await bhttp::async_read_some(stream, buffer, parser, kTuple);
        rec = read_ec;
        if (rec) break;
        received += rn;
        arm_body_deadline();
        if (parser.is_done()) break;
        if (watcher && (refused = watcher->observe(parser.get().body()))) break;
      }
      if (rec == bhttp::error::body_limit) {
        { auto w = write_simple(stream, version, 413, "length limit exceeded", true); co_await std::move(w); }
        break;
      }
      if (rec) break;
      // Nothing is read until the answer is out: the handler's time is its own.
      conn->deadline.clear();
      if (refused) {
        // The rest of the body is never read, so the connection cannot carry another request.
        auto written = write_response(state, stream, conn->out, *refused, false, version, true);
        co_await std::move(written);
        break;
      }
      bhttp::request<bhttp::string_body> msg = parser.release();
      const bool keep_alive = msg.keep_alive() && !framing_closes;
      const bool is_head = msg.method() == bhttp::verb::head;
      const bool upgrade = ws::is_upgrade(msg);
      Request req = to_request(msg);
      req.extensions.insert(remote);
      req.extensions.insert_shared(probe);

      // A hard cancel cancels what the handler awaits (through the connection's cancellation)
      // and cuts the connection, whatever the handler made of it.
      // The state, which the connection holds, owns the router and never changes it.
      auto call = state->router.call_stable(std::move(req));
      std::optional<Response> answered;
      try {
        Response got = co_await std::move(call);
        answered = std::move(got);
      } catch (...) {
        if (!conn->cut) throw;
      }
      if (conn->cut || !answered) break;
      Response& resp = *answered;
      if (upgrade && resp.status == 101) {
        if (WebSocketUpgrade* up = resp.extensions.get<WebSocketUpgrade>()) {
          WebSocketSession session = std::move(up->session);
          boost::system::error_code ignored;
          stream.socket().non_blocking(false, ignored);  // the WebSocket's own writes are asynchronous
          auto upgraded = run_websocket(state, conn, std::move(msg), std::move(session));
          co_await std::move(upgraded);
          break;
        }
      }
      const bool close = !keep_alive || state->draining;
      bool ok = false;
      try {
        const Built built = build_answer(conn->out, resp, sendable_status(resp), is_head, version, close);
        if (built == Built::Whole) {
          // Most answers fit the socket's send buffer: sent here, without a coroutine of
          // their own; only what the socket leaves is written asynchronously.
          boost::system::error_code wec;
          const std::size_t sent = stream.socket().write_some(net::buffer(conn->out), wec);
          if (!wec && sent == conn->out.size()) {
            ok = true;
          } else if (!wec || wec == net::error::would_block || wec == net::error::try_again) {
            auto [aec, n] = co_await net::async_write(
                stream.socket(), net::buffer(conn->out.data() + sent, conn->out.size() - sent), kTuple);
            ok = !aec;
          }
        } else {
          auto written = write_parts(state, stream, conn->out, resp, built);
          ok = co_await std::move(written);
        }
      } catch (const std::exception& e) {
        if (!conn->cut)
          RUDIVIR_LOG(LogLevel::Error, kTarget, "failed to write response", {"error", std::string_view(e.what())});
        ok = false;
      }
      state->bodies.recycle(std::move(resp.body));
      if (!ok || close) break;
    }
  } catch (const std::exception& e) {
    // Once cut, every further wait of the connection fails: that is no fault to report.
    if (!conn->cut) RUDIVIR_LOG(LogLevel::Error, kTarget, "connection failed", {"error", std::string_view(e.what())});
  }
  --t_loop_connections;
  conn->deadline.stop();
  boost::system::error_code ignored;
  if (stream.socket().is_open()) {
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
  }
  state->remove(conn.get());
}

// Logs a warning of the accept loop unless one went out less than a second ago; the ones
// held back are counted into the next.
void accept_warning(const StatePtr& state, std::string_view event, std::string_view detail) {
  const auto now = Clock::now();
  if (state->last_warning != Clock::time_point{} && now - state->last_warning < std::chrono::seconds(1)) {
    ++state->suppressed_warnings;
    return;
  }
  RUDIVIR_LOG(LogLevel::Warn, kTarget, event, {"error", detail}, {"suppressed", state->suppressed_warnings});
  state->last_warning = now;
  state->suppressed_warnings = 0;
}

// A connection past a cap hears 503 and is closed at once. The socket is new, so its send
// buffer takes the few bytes without waiting.
void refuse(tcp::socket& socket) {
  static constexpr std::string_view kRefusal =
      "HTTP/1.1 503 Service Unavailable\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 20\r\n"
      "connection: close\r\n\r\ntoo many connections";
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);
  socket.write_some(net::buffer(kRefusal), ignored);
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

net::awaitable<void> accept_loop(StatePtr state) {
  net::steady_timer backoff(state->acceptor.get_executor());
  std::minstd_rand jitter(std::random_device{}());
  for (;;) {
    const net::any_io_executor& loop = state->loops[state->next_loop++ % state->loops.size()];
    // The loop keeps running while an accept may still open a socket on it.
    auto keep_loop = net::make_work_guard(loop);
    auto [ec, socket] = co_await state->acceptor.async_accept(loop, kTuple);
    if (ec) {
      if (ec == net::error::operation_aborted || !state->acceptor.is_open() || state->draining) co_return;
      if (ec == net::error::connection_aborted) continue;  // the peer gave up before the accept
      // Out of descriptors (or memory): the pending connection stays queued, so accepting
      // again at once would fail again at full speed. Wait a little first.
      accept_warning(state, "accept failed; backing off", ec.message());
      backoff.expires_after(std::chrono::milliseconds(50 + jitter() % 51));
      auto [wec] = co_await backoff.async_wait(kTuple);
      (void)wec;
      continue;
    }
    if (state->draining) co_return;
    // A process the application starts later must not keep the connection open.
    (void)::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::string peer;
    if (auto ep = socket.remote_endpoint(ignored); !ignored) peer = ep.address().to_string();
    auto conn = std::make_shared<Conn>(std::move(socket), std::move(peer));
    switch (state->add(conn)) {
      case HttpServer::State::Admit::Yes: break;
      case HttpServer::State::Admit::TotalCap:
        accept_warning(state, "connection refused: the server's connection cap is reached",
                       std::to_string(state->config.limits.max_connections));
        refuse(conn->stream.socket());
        continue;
      case HttpServer::State::Admit::PeerCap:
        accept_warning(state, "connection refused: the peer's connection cap is reached",
                       std::to_string(state->config.limits.max_connections_per_peer));
        refuse(conn->stream.socket());
        continue;
    }
    // Started from the loop itself: the cancellation slot is bound on the thread that emits.
    // The completion handler holds the connection: the spawned coroutine's last steps (after
    // serve_connection has returned and let go of it) still clear the slot in `conn->cancel`.
    auto loop_executor = conn->stream.get_executor();
    net::post(loop_executor, [state, conn] {
      auto serving = serve_connection(state, conn);
      net::co_spawn(conn->stream.get_executor(), std::move(serving),
                    net::bind_cancellation_slot(conn->cancel.slot(), [conn](std::exception_ptr) {}));
    });
  }
}

}  // namespace

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::bind(net::any_io_executor executor,
                                                                          ServerConfig config, Router router) {
  auto state = std::make_shared<State>(executor, std::move(config), std::move(router));
  boost::system::error_code ec;
  auto addr = net::ip::make_address(state->config.host, ec);
  if (ec) return std::unexpected("invalid bind address " + state->config.host + ": " + ec.message());
  tcp::endpoint ep(addr, state->config.port);
  // Opened close-on-exec: a child process started meanwhile (a tool server, a shell) would
  // otherwise keep the port listening after the server closed it, and connections made
  // then would wait in its queue for an answer that never comes.
  if (const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP); fd < 0) {
    ec.assign(errno, boost::system::system_category());
  } else {
    state->acceptor.assign(ep.protocol(), fd, ec);
    if (ec) ::close(fd);
  }
  if (!ec) state->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(ep, ec);
  if (!ec) state->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(state->config.host + ":" + std::to_string(state->config.port) + ": " + ec.message());
  state->port = state->acceptor.local_endpoint().port();
  std::size_t count = state->config.loops;
  if (count == 0) count = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  auto loops = std::make_unique<Loops>();
  try {
    for (std::size_t i = 0; i < count; ++i)
      loops->loops.push_back(std::make_shared<EventLoop>("orlan-http" + std::to_string(i), state->config.busy_poll));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("cannot open the server's event loops: ") + e.what());
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(state), std::move(loops)));
}

HttpServer::HttpServer(std::shared_ptr<State> state, std::unique_ptr<Loops> loops)
    : state_(std::move(state)), loops_(std::move(loops)) {}

HttpServer::~HttpServer() {
  if (!state_->draining) {
    begin_shutdown();
    hard_cancel();
  }
  wait_drained(std::chrono::seconds(5));
  // The loops end once they are out of work: what is still pending on one (an accept that
  // could open a socket there, a task a handler spawned) completes before its io_context
  // goes. A loop that stays busy past the budget ends on its own later.
  const auto until = Clock::now() + std::chrono::seconds(2);
  for (auto& loop : loops_->loops) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    loop->finish(std::max(left, std::chrono::milliseconds(0)));
  }
}

std::uint16_t HttpServer::port() const noexcept { return state_->port; }

void HttpServer::start() {
  if (!state_->loops.empty()) return;
  for (auto& loop : loops_->loops) {
    loop->start();
    state_->loops.push_back(loop->executor());
  }
  net::co_spawn(state_->acceptor.get_executor(), accept_loop(state_), net::detached);
}

void HttpServer::begin_shutdown() {
  if (state_->draining.exchange(true)) return;
  auto state = state_;
  net::post(state->acceptor.get_executor(), [state] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
  });
  for (auto& c : state->live())
    if (!c->busy) close_conn(c, false);
  RUDIVIR_LOG(LogLevel::Info, kTarget, "server draining", {"connections", static_cast<std::uint64_t>(open_connections())});
}

bool HttpServer::wait_drained(std::chrono::milliseconds budget) {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, budget, [&] { return state_->conns.empty(); });
}

void HttpServer::hard_cancel() {
  state_->draining = true;
  state_->cancel.cancel(2);
  for (auto& c : state_->live()) close_conn(c, true);
}

void HttpServer::shutdown(std::chrono::milliseconds budget) {
  begin_shutdown();
  if (!wait_drained(budget)) {
    RUDIVIR_LOG(LogLevel::Warn, kTarget, "drain budget spent; cancelling in-flight requests",
                {"connections", static_cast<std::uint64_t>(open_connections())});
    hard_cancel();
    wait_drained(std::chrono::seconds(5));
  }
}

std::size_t HttpServer::open_connections() const noexcept {
  std::lock_guard lock(state_->mu);
  return state_->conns.size();
}

// WebSocket ------------------------------------------------------------------------------

net::awaitable<std::expected<std::optional<std::string>, std::string>> WebSocket::read() {
  auto impl = impl_;
  beast::flat_buffer& buffer = impl->read_buffer;
  buffer.clear();
  auto [ec, n] = co_await impl->stream.async_read(buffer, kTuple);
  if (ec == ws::error::closed) co_return std::optional<std::string>();
  if (ec) co_return std::unexpected(ec.message());
  std::optional<std::string> text(beast::buffers_to_string(buffer.data()));
  // Room a large message needed is not kept for the connection's life.
  constexpr std::size_t kKeptRoom = 64u << 10;
  if (buffer.capacity() > kKeptRoom) {
    buffer.clear();
    buffer.shrink_to_fit();
  }
  co_return text;
}

net::awaitable<bool> WebSocket::send_text(std::string text) {
  impl_->stream.text(true);
  auto [ec, n] = co_await impl_->stream.async_write(net::buffer(text), kTuple);
  co_return !ec;
}

net::awaitable<bool> WebSocket::send_texts(std::span<const std::string_view> texts) {
  auto impl = impl_;
  if (texts.empty()) co_return true;
  if (!impl->stream.is_open()) co_return false;
  // The frames go out in one write: headers and short payloads are copied into one block,
  // long payloads are written from where they are. They go out uncompressed (a sender may
  // leave any message uncompressed under permessage-deflate), which spares compressing the
  // same broadcast once per receiver.
  constexpr std::size_t kCopyBelow = 16u << 10;
  std::size_t staged_size = 0;
  bool all_copied = true;
  for (std::string_view t : texts) {
    staged_size += 10 + (t.size() < kCopyBelow ? t.size() : 0);
    all_copied = all_copied && t.size() < kCopyBelow;
  }
  std::string staged;
  staged.reserve(staged_size);
  struct Piece {
    const char* external;  // null: a run of `staged`
    std::size_t at, size;
  };
  std::vector<Piece> pieces;
  std::size_t run_start = 0;
  for (std::string_view t : texts) {
    staged.push_back(static_cast<char>(0x81));  // FIN, text
    const std::uint64_t n = t.size();
    if (n < 126) {
      staged.push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
      staged.push_back(static_cast<char>(126));
      for (int shift = 8; shift >= 0; shift -= 8) staged.push_back(static_cast<char>((n >> shift) & 0xFF));
    } else {
      staged.push_back(static_cast<char>(127));
      for (int shift = 56; shift >= 0; shift -= 8) staged.push_back(static_cast<char>((n >> shift) & 0xFF));
    }
    if (n < kCopyBelow) {
      staged.append(t);
    } else {
      pieces.push_back({nullptr, run_start, staged.size() - run_start});
      pieces.push_back({t.data(), 0, t.size()});
      run_start = staged.size();
    }
  }
  if (all_copied) {
    // The common case, short messages: one block, no list of pieces.
    const net::const_buffer block(staged.data(), staged.size());
    auto [ec, n] = co_await impl->stream.next_layer().async_write_batch(std::span<const net::const_buffer>(&block, 1), kTuple);
    co_return !ec;
  }
  pieces.push_back({nullptr, run_start, staged.size() - run_start});
  std::vector<net::const_buffer> buffers;
  buffers.reserve(pieces.size());
  for (const Piece& p : pieces) {
    if (p.size == 0) continue;
    buffers.emplace_back(p.external ? p.external : staged.data() + p.at, p.size);
  }
  auto [ec, n] = co_await impl->stream.next_layer().async_write_batch(buffers, kTuple);
  co_return !ec;
}

net::awaitable<void> WebSocket::close() {
  auto [ec] = co_await impl_->stream.async_close(ws::close_code::normal, kTuple);
  (void)ec;
}

void WebSocket::abort() {
  auto impl = impl_;
  net::post(impl->stream.get_executor(), [impl] {
    boost::system::error_code ignored;
    beast::get_lowest_layer(impl->stream).close(ignored);
  });
}


Response websocket_upgrade(const Request& request, WebSocketSession session) {
  if (request.method != "GET" || !header_has_token(request.headers, "upgrade", "websocket") ||
      !header_has_token(request.headers, "connection", "upgrade") || !request.headers.contains("sec-websocket-key"))
    return Response::text(400, "expected a WebSocket upgrade request");
  if (request.headers.get("sec-websocket-version") != std::optional<std::string_view>("13")) {
    Response r = Response::text(426, "unsupported WebSocket version");
    r.headers.set("sec-websocket-version", "13");
    return r;
  }
  Response r = Response::empty(101);
  r.extensions.insert(WebSocketUpgrade{std::move(session)});
  return r;
}

}  // namespace rudivir::orlan::http
