// Test hooks of the A2A client suites: our engine service with an echo executor,
// mounted on the platform on 127.0.0.1 port 0 until stop(). Text starting "task"
// opens a completed task holding the text as an artifact; any other text is said
// back in a reply message.
#include <pybind11/pybind11.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "a2a/card.h"
#include "a2a/executor.h"
#include "a2a/service.h"
#include "core/async/channel.h"
#include "core/async/executor_host.h"
#include "orlan/platform/orlan.h"
#include "toolkit/binding.h"

namespace rudivir::python {
namespace {

class EchoExecutor final : public a2a::A2aExecutor {
 public:
  boost::asio::awaitable<a2a::ExecutorResult> execute(a2a::RequestContext context, a2a::Message message,
                                                      a2a::ExecutorEventSink&) override {
    std::string text;
    if (!message.parts.empty()) {
      if (const auto* t = std::get_if<a2a::TextContent>(&message.parts[0].content)) text = t->text;
    }
    a2a::Part said{a2a::TextContent{text}, {}, {}, {}};
    if (text.starts_with("task")) {
      a2a::Task task;
      task.id = "task-" + message.message_id;
      task.context_id = context.context_id;
      task.status = a2a::TaskStatus{a2a::TaskState::Completed, std::nullopt, core::Timestamp::now()};
      task.artifacts = std::vector<a2a::Artifact>{a2a::Artifact{"echo", std::nullopt, std::nullopt, {said}, {}, {}}};
      co_return a2a::ExecutorOutcome(std::move(task));
    }
    a2a::Message reply;
    reply.message_id = "r-" + message.message_id;
    reply.context_id = context.context_id;
    reply.role = a2a::Role::Agent;
    reply.parts.push_back(said);
    co_return a2a::ExecutorOutcome(std::move(reply));
  }
  std::vector<std::string> output_modes() const override { return {"text/plain"}; }
};

class ServedA2a {
 public:
  ServedA2a() : signal_(std::make_shared<core::async::Channel<int>>(1)) {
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
    auto state = state_;
    auto ready = [state](orlan::Orlan::BoundAddress a) {
      std::lock_guard lock(state->mu);
      state->port = a.port;
      state->cv.notify_all();
    };
    boost::asio::co_spawn(host_.executor(), run(std::move(app), signal_, std::move(ready), state),
                          boost::asio::detached);
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return state_->port || state_->ended; });
    if (!state_->port) throw std::runtime_error("the A2A test service did not start");
    // The card advertises the address actually bound (set before any request can arrive).
    service_->endpoint_url = base_url() + "/a2a/rpc";
  }
  ~ServedA2a() { stop(); }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(*state_->port); }

  void stop() {
    (void)signal_->try_send(1);
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, std::chrono::seconds(30), [&] { return state_->ended; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::uint16_t> port;
    bool ended = false;
  };
  static boost::asio::awaitable<void> wait_signal(std::shared_ptr<core::async::Channel<int>> signal) {
    (void)co_await signal->receive();
  }
  static boost::asio::awaitable<void> run(orlan::Orlan app, std::shared_ptr<core::async::Channel<int>> signal,
                                          std::function<void(orlan::Orlan::BoundAddress)> ready,
                                          std::shared_ptr<State> state) {
    (void)co_await orlan::Orlan::start_with_shutdown(std::move(app), wait_signal(signal), std::move(ready));
    std::lock_guard lock(state->mu);
    state->ended = true;
    state->cv.notify_all();
  }

  core::async::ThreadPoolHost host_{"a2a-hook", 2};
  std::shared_ptr<core::async::Channel<int>> signal_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<a2a::A2aServiceCore> service_;
};

}  // namespace

void add_a2a_service_hooks(py::module_& m) {
  py::class_<ServedA2a>(m, "A2aServed")
      .def_property_readonly("base_url", &ServedA2a::base_url)
      .def("stop", &ServedA2a::stop, py::call_guard<py::gil_scoped_release>());
  m.def(
      "a2a_serve_echo", [] { return std::make_unique<ServedA2a>(); }, py::call_guard<py::gil_scoped_release>());
}

}  // namespace rudivir::python
