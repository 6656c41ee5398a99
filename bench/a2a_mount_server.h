// Our A2A service with the benchmarks' echo executor, mounted on the platform on
// 127.0.0.1: shared by the service and the client benchmarks.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "a2a/card.h"
#include "a2a/executor.h"
#include "a2a/service.h"
#include "orlan/platform/orlan.h"
#include "core/async/channel.h"
#include "core/async/executor_host.h"

namespace rudivir::bench {

// "task..." opens a completed task holding the text as an artifact; anything else is
// answered by a message saying it back.
class EchoExecutor final : public a2a::A2aExecutor {
 public:
  boost::asio::awaitable<a2a::ExecutorResult> execute(a2a::RequestContext context, a2a::Message message,
                                                      a2a::ExecutorEventSink&) override {
    std::string text;
    if (!message.parts.empty()) {
      if (const auto* t = std::get_if<a2a::TextContent>(&message.parts[0].content)) text = t->text;
    }
    if (text.starts_with("task")) {
      a2a::Task task;
      task.id = "task-" + message.message_id;
      task.context_id = context.context_id;
      task.status = a2a::TaskStatus{a2a::TaskState::Completed, std::nullopt, core::Timestamp::now()};
      task.artifacts = std::vector<a2a::Artifact>{
          a2a::Artifact{"echo", std::nullopt, std::nullopt, {a2a::Part{a2a::TextContent{text}, {}, {}, {}}}, {}, {}}};
      co_return a2a::ExecutorOutcome(std::move(task));
    }
    a2a::Message reply;
    reply.message_id = "r-" + message.message_id;
    reply.context_id = context.context_id;
    reply.role = a2a::Role::Agent;
    reply.parts.push_back(a2a::Part{a2a::TextContent{text}, {}, {}, {}});
    co_return a2a::ExecutorOutcome(std::move(reply));
  }
  std::vector<std::string> output_modes() const override { return {"text/plain"}; }
};

// The server's pool size: RUDIVIR_BENCH_THREADS, else 4.
inline std::size_t bench_threads() {
  const char* v = std::getenv("RUDIVIR_BENCH_THREADS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? static_cast<std::size_t>(n) : 4;
}

// Our service mounted on the platform, serving on 127.0.0.1 until the process ends.
class OurServer {
 public:
  OurServer() : signal_(std::make_shared<core::async::Channel<int>>(1)) {
    service_ = std::make_shared<a2a::A2aServiceCore>(a2a::base_agent_card("echo", "says it back", {}),
                                                     "http://127.0.0.1:0/a2a/rpc", std::make_shared<EchoExecutor>());
    orlan::Orlan app;
    orlan::OrlanConfig c = app.config();
    c.host = "127.0.0.1";
    c.port = 0;
    c.enable_mcp = false;
    c.a2a_allow_absent_origin = true;
    app.set_config(std::move(c));
    app.set_a2a_service(service_);
    // The card's endpoint names the bound port; set on the platform's thread before any
    // request can arrive.
    auto ready = [this](orlan::Orlan::BoundAddress a) {
      service_->endpoint_url = "http://127.0.0.1:" + std::to_string(a.port) + "/a2a/rpc";
      std::lock_guard lock(mu_);
      port_ = a.port;
      cv_.notify_all();
    };
    boost::asio::co_spawn(host_.executor(), run(std::move(app), signal_, std::move(ready)), boost::asio::detached);
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return port_ != 0; });
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  static boost::asio::awaitable<void> run(orlan::Orlan app, std::shared_ptr<core::async::Channel<int>> signal,
                                          std::function<void(orlan::Orlan::BoundAddress)> ready) {
    auto wait = [](std::shared_ptr<core::async::Channel<int>> s) -> boost::asio::awaitable<void> { (void)co_await s->receive(); };
    (void)co_await orlan::Orlan::start_with_shutdown(std::move(app), wait(signal), std::move(ready));
  }
  core::async::ThreadPoolHost host_{"a2a-bench", bench_threads()};
  std::shared_ptr<core::async::Channel<int>> signal_;
  std::shared_ptr<a2a::A2aServiceCore> service_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint16_t port_ = 0;
};

}  // namespace rudivir::bench
