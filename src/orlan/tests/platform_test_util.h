// Runs a platform instance on 127.0.0.1 port 0 for tests, and talks to it with curl.
#pragma once

#include "core/async/channel.h"
#include "core/async/executor_host.h"
#include "orlan/platform/orlan.h"
#include "orlan/tests/test_http.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <condition_variable>
#include <functional>
#include <mutex>

namespace rudivir::orlan::testing {

inline Orlan local_app() {
  Orlan app;
  OrlanConfig c = app.config();
  c.host = "127.0.0.1";
  c.port = 0;
  c.enable_mcp = false;
  app.set_config(std::move(c));
  return app;
}

class RunningPlatform {
 public:
  // `on_ready` runs on the platform's thread once the port is bound, before the port is
  // known outside: what it sets up is seen by every request without further locking.
  explicit RunningPlatform(Orlan app, std::function<void(std::uint16_t)> on_ready = {})
      : signal_(std::make_shared<core::async::Channel<int>>(1)) {
    auto state = state_;
    auto ready = [state, on_ready = std::move(on_ready)](Orlan::BoundAddress a) {
      if (on_ready) on_ready(a.port);
      std::lock_guard lock(state->mu);
      state->port = a.port;
      state->cv.notify_all();
    };
    boost::asio::co_spawn(host_.executor(), run(std::move(app), signal_, std::move(ready), state),
                          boost::asio::detached);
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return state_->port || state_->result; });
  }
  ~RunningPlatform() { (void)stop(); }

  // The start's result when it ended before serving.
  const std::optional<std::expected<void, OrlanError>>& early_result() const { return state_->result; }
  std::uint16_t port() const { return state_->port.value_or(0); }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port()) + std::string(path); }

  // Fires the shutdown signal and waits for the start to return.
  std::expected<void, OrlanError> stop() {
    (void)signal_->try_send(1);
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, std::chrono::seconds(30), [&] { return state_->result.has_value(); });
    if (!state_->result) return std::unexpected(OrlanError::internal("start did not return"));
    return *state_->result;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::uint16_t> port;
    std::optional<std::expected<void, OrlanError>> result;
  };
  static boost::asio::awaitable<void> wait_signal(std::shared_ptr<core::async::Channel<int>> signal) {
    (void)co_await signal->receive();
  }
  static boost::asio::awaitable<void> run(Orlan app, std::shared_ptr<core::async::Channel<int>> signal,
                                          std::function<void(Orlan::BoundAddress)> ready, std::shared_ptr<State> state) {
    auto result = co_await Orlan::start_with_shutdown(std::move(app), wait_signal(signal), std::move(ready));
    std::lock_guard lock(state->mu);
    state->result = std::move(result);
    state->cv.notify_all();
  }

  core::async::ThreadPoolHost host_{"orlan-platform", 2};
  std::shared_ptr<core::async::Channel<int>> signal_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct Reply {
  int status = 0;
  std::string body;
  std::string headers;
};

// curl with the given extra arguments; the status, the body and the response headers.
inline Reply curl(const std::string& args) {
  char path[] = "/tmp/orlan-platform-hdr-XXXXXX";
  int fd = ::mkstemp(path);
  ::close(fd);
  Shell s = run_shell("curl -s -D " + std::string(path) + " -w '\\n%{http_code}' " + args);
  Reply r;
  auto nl = s.out.rfind('\n');
  if (nl != std::string::npos) {
    r.body = s.out.substr(0, nl);
    r.status = std::atoi(s.out.c_str() + nl + 1);
  }
  std::ifstream f(path);
  r.headers.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  ::unlink(path);
  return r;
}

}  // namespace rudivir::orlan::testing
