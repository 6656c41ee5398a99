// Test hooks of the A2A suites: an engine service mounted on the platform on 127.0.0.1
// until stop(). a2a_serve_echo serves our own echo executor on port 0: text starting
// "task" opens a completed task holding the text as an artifact, any other text is said
// back in a reply message. a2a_serve_service serves the engine service of an A2AService
// object (the one the platform class would install) on the given port, which its
// base URL names.
#include <pybind11/pybind11.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "a2a/card.h"
#include "a2a/service_object.h"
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
  ServedA2a(std::shared_ptr<a2a::A2aServiceCore> service, std::uint16_t port)
      : signal_(std::make_shared<core::async::Channel<int>>(1)), service_(std::move(service)) {
    orlan::Orlan app;
    orlan::OrlanConfig c = app.config();
    c.host = "127.0.0.1";
    c.port = port;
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
    if (!state_->port) {
      throw std::runtime_error("the A2A test service did not start" +
                               (state_->failure.empty() ? std::string() : ": " + state_->failure));
    }
  }
  // A served Python handler needs the interpreter lock to finish its call: the wait
  // for the shutdown holds none.
  ~ServedA2a() {
    if (stopped_) return;
    if (PyGILState_Check()) {
      py::gil_scoped_release unlocked;
      stop();
    } else {
      stop();
    }
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(*state_->port); }

  void stop() {
    if (stopped_) return;
    stopped_ = true;
    (void)signal_->try_send(1);
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, std::chrono::seconds(30), [&] { return state_->ended; });
  }

  static std::unique_ptr<ServedA2a> echo() {
    auto service = std::make_shared<a2a::A2aServiceCore>(a2a::base_agent_card("echo", "says it back", {}),
                                                         "http://127.0.0.1:0/a2a/rpc", std::make_shared<EchoExecutor>());
    auto served = std::make_unique<ServedA2a>(service, 0);
    // The card advertises the address actually bound (set before any request can arrive).
    service->endpoint_url = served->base_url() + "/a2a/rpc";
    return served;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::uint16_t> port;
    std::string failure;  // why the start failed, when it did
    bool ended = false;
  };
  static boost::asio::awaitable<void> wait_signal(std::shared_ptr<core::async::Channel<int>> signal) {
    (void)co_await signal->receive();
  }
  static boost::asio::awaitable<void> run(orlan::Orlan app, std::shared_ptr<core::async::Channel<int>> signal,
                                          std::function<void(orlan::Orlan::BoundAddress)> ready,
                                          std::shared_ptr<State> state) {
    auto result = co_await orlan::Orlan::start_with_shutdown(std::move(app), wait_signal(signal), std::move(ready));
    std::lock_guard lock(state->mu);
    if (!result) state->failure = result.error().message();
    state->ended = true;
    state->cv.notify_all();
  }

  core::async::ThreadPoolHost host_{"a2a-hook", 2};
  std::shared_ptr<core::async::Channel<int>> signal_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<a2a::A2aServiceCore> service_;
  bool stopped_ = false;
};

// The engine service held by an A2AService object of the extension module. This module
// has its own registry of C++ types, so the object is read through pybind11's instance
// layout (a plain class with the default holder), after checking its class name.
std::shared_ptr<a2a::A2aServiceCore> service_core_of(py::handle service) {
  if (std::string_view(Py_TYPE(service.ptr())->tp_name).ends_with("A2AService") == false) {
    throw_python(PyExc_TypeError, "not an A2AService");
  }
  auto* instance = reinterpret_cast<py::detail::instance*>(service.ptr());
  void* held = instance->simple_layout ? instance->simple_value_holder[0] : nullptr;
  if (held == nullptr) throw_python(PyExc_TypeError, "A2AService instance not initialised");
  return static_cast<a2a_area::ServiceObject*>(held)->core;
}

}  // namespace

void add_a2a_service_hooks(py::module_& m) {
  py::class_<ServedA2a>(m, "A2aServed")
      .def_property_readonly("base_url", &ServedA2a::base_url)
      .def("stop", &ServedA2a::stop, py::call_guard<py::gil_scoped_release>());
  m.def("a2a_serve_echo", &ServedA2a::echo, py::call_guard<py::gil_scoped_release>());
  m.def(
      "a2a_serve_service",
      [](py::handle service, std::uint16_t port) {
        auto core = service_core_of(service);
        py::gil_scoped_release unlocked;
        return std::make_unique<ServedA2a>(std::move(core), port);
      },
      py::arg("service"), py::arg("port"));
}

}  // namespace rudivir::python
