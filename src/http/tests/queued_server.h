// A loopback server for tests that answers from a queue of replies, the last
// one repeating: the provider double that client tests script up front.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/tests/local_server.h"

namespace rudivir::http::testing {

class QueuedServer {
 public:
  explicit QueuedServer(std::vector<ServerReply> replies)
      : replies_(replies.begin(), replies.end()), server_([this](const ServerRequest&) { return next(); }) {}

  // Replaces the replies still to come.
  void answer(std::vector<ServerReply> replies) {
    std::lock_guard lock(mutex_);
    replies_.assign(replies.begin(), replies.end());
  }
  std::uint16_t port() const { return server_.port(); }
  std::string url(std::string_view path) const { return server_.url(path); }
  std::vector<ServerRequest> requests() const { return server_.requests(); }
  std::size_t count() const { return server_.request_count(); }

 private:
  ServerReply next() {
    std::lock_guard lock(mutex_);
    ServerReply reply = replies_.front();
    if (replies_.size() > 1) replies_.pop_front();
    return reply;
  }
  std::mutex mutex_;
  std::deque<ServerReply> replies_;
  LocalServer server_;
};

}  // namespace rudivir::http::testing
