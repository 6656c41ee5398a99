// The HTTP/1.1 listener: accepts connections, reads requests within the body and header
// caps, answers "Expect: 100-continue", keeps connections alive, streams bodies chunked,
// upgrades WebSocket routes, and shuts down gracefully.
//
//   auto server = HttpServer::bind(executor, {.host = "127.0.0.1", .port = 0}, router);
//   server.value()->start();
//   ... server.value()->port() ...
//   server.value()->shutdown(std::chrono::seconds(30));  // drain, then cut what is left
//
// Every connection runs under deadlines (header block, body with a minimum rate, idle
// keep-alive wait) and the listener caps open connections in all and per peer address; see
// ServerLimits. Framing a peer could read two ways is refused with 400 and the connection
// closed: a Transfer-Encoding other than exactly "chunked" (or beside a Content-Length), a
// folded header line, a target other than a path (or "*" for OPTIONS).
//
// Connections are served on event loops of the server's own: `loops` single-threaded
// io_contexts, each accepted connection handed to the next in turn, its reads, handler and
// writes all on that one thread. The executor given to bind() runs the acceptor only. The
// loops end after the drain, once they are out of work, so what a handler spawned on its own
// executor still completes there. A handler that blocks its thread holds up every connection
// of its loop: blocking work belongs on a blocking pool.
//
// Shutdown closes the acceptor and idle keep-alive connections at once, answers requests
// already in flight with "Connection: close", and after the drain budget cancels the
// handlers still running and closes their sockets.
#pragma once

#include "orlan/router.h"
#include "orlan/server_limits.h"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace rudivir::orlan::http {

struct ServerConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  // Cap on request bodies of routes without their own; beyond it the answer is 413.
  std::uint64_t body_limit = kDefaultBodyLimit;
  // Cap on the request header block; beyond it the answer is 431.
  std::size_t header_limit = kHeaderLimit;
  ServerLimits limits;
  // Event loops serving the connections; 0 means one per processor, at most 8.
  std::size_t loops = 0;
  // After handling something, a loop serving a single connection keeps polling this long
  // before it sleeps, so a request that follows at once finds its thread awake rather than
  // paying a wake-up. Costs that much CPU per burst; zero sleeps at once.
  std::chrono::microseconds busy_poll{50};
};

class HttpServer {
 public:
  // Binds the listening socket (nothing is accepted before start()). Errors: the bind
  // failure text.
  static std::expected<std::unique_ptr<HttpServer>, std::string> bind(boost::asio::any_io_executor executor,
                                                                      ServerConfig config, Router router);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const noexcept;
  void start();

  // Stops accepting and closes idle connections; in-flight requests finish and their
  // connections close after answering. Returns at once.
  void begin_shutdown();
  // Waits until every connection has closed, at most `budget`; true when all did.
  bool wait_drained(std::chrono::milliseconds budget);
  // Cancels running handlers and closes every connection.
  void hard_cancel();
  // begin_shutdown, wait_drained(budget), then hard_cancel if anything is left. Blocks;
  // call it from a thread that is not running the server's executor.
  void shutdown(std::chrono::milliseconds budget);

  std::size_t open_connections() const noexcept;

  struct State;
  struct Loops;

 private:
  HttpServer(std::shared_ptr<State> state, std::unique_ptr<Loops> loops);
  std::shared_ptr<State> state_;
  // Owned here, not by the state the connections hold, so no connection keeps its own loop.
  std::unique_ptr<Loops> loops_;
};

}  // namespace rudivir::orlan::http
