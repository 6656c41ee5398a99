// Runs transport sends to completion from a test thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "mcp/error.h"

namespace rudivir::mcp::testing {

using SendResult = std::expected<std::string, McpError>;

// Blocks the calling thread while the send runs on the shared pool. Two results are nested: the
// outer one says whether the run completed, the inner one is the send's own answer, which is
// returned untouched even when it is an error. If the run itself fails, the test is marked failed
// and not_connected only fills the return value, so a test expecting an error cannot pass by
// accident.
inline SendResult await_send(boost::asio::awaitable<SendResult> pending) {
  auto done = core::async::block_on(core::async::ThreadPoolHost::shared(), std::move(pending));
  if (!done) {
    ADD_FAILURE() << "the send did not complete: " << done.error().message();
    return std::unexpected(McpError::not_connected());
  }
  return std::move(*done);
}

// Answers the n-th connection on 127.0.0.1 with the n-th raw response, byte for byte,
// then closes it: for answers a well-behaved server never gives (a body cut short).
class RawServer {
 public:
  explicit RawServer(std::vector<std::string> responses) : responses_(std::move(responses)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listen_fd_, 16);
    // The port was left at zero, so the kernel chose a free one at bind; getsockname reads it back
    // for url().
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, when the socket is already listening and every member is constructed,
    // including those declared after thread_. A client may connect as soon as the constructor
    // returns and waits in the backlog until accepted.
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    stopping_ = true;
    // The join must come before the close, because the thread still polls listen_fd_. An idle
    // thread sees the flag within about 20 ms; one waiting for a request head can take up to 2
    // seconds per poll.
    thread_.join();
    ::close(listen_fd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // The request heads received, in order.
  std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  void serve() {
    // Only an accepted connection advances next; a poll timeout merely rechecks the flag. After
    // the last response the thread ends while the socket keeps listening, so a further client can
    // connect but gets no answer.
    for (std::size_t next = 0; next < responses_.size() && !stopping_;) {
      pollfd pfd{listen_fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string head;
      char buffer[4096];
      // Searching the whole accumulated text finds a blank line split across two reads. Body bytes
      // that arrive in the same read stay in head, and a timeout or early close leaves it partial
      // or empty.
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd in{fd, POLLIN, 0};
        if (::poll(&in, 1, 2000) <= 0) break;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        // Recorded before the response is sent, so a client that has its answer will find its
        // request in heads().
        heads_.push_back(head);
      }
      std::string_view out = responses_[next++];
      while (!out.empty()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a vanished
        // client an error return instead of a SIGPIPE that would end the test process.
        ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        out.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(fd);
    }
  }

  std::vector<std::string> responses_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
};

// Answers one connection with an event stream that never ends: a comment every 20 ms
// until the client goes away, which closed() then reports.
class DripServer {
 public:
  DripServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listen_fd_, 4);
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DripServer() {
    stopping_ = true;
    thread_.join();
    ::close(listen_fd_);
  }
  DripServer(const DripServer&) = delete;
  DripServer& operator=(const DripServer&) = delete;

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // False also covers a client that never connected. A send just after the peer closes can still
  // succeed, so the change may lag by a few 20 ms rounds; wait for it with a deadline rather than
  // checking once.
  bool closed() const { return closed_; }

 private:
  void serve() {
    int fd = -1;
    while (fd < 0 && !stopping_) {
      pollfd pfd{listen_fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 20) > 0) fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (fd < 0) return;
    // With neither Content-Length nor chunked encoding, the body lasts until the connection
    // closes, which keeps the stream open-ended.
    std::string_view head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n";
    bool ok = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
    while (ok && !stopping_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // The 8 is the length of ": ping\n\n"; a line starting with a colon is an event-stream
      // comment, so the client receives traffic but no event.
      ok = ::send(fd, ": ping\n\n", 8, MSG_NOSIGNAL) > 0;
    }
    // When the destructor ended the loop, ok is still true and closed_ stays false; only a failed
    // send counts as the client leaving.
    closed_ = !ok;
    ::close(fd);
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

}  // namespace rudivir::mcp::testing
