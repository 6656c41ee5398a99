// The io_context a thread drives its own work on (drive_here).
#include "core/async/block_on.h"

#include "core/async/internal/thread_name.h"
#include "core/log.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <string>
#include <system_error>
#include <thread>

namespace rudivir::core::async::internal {

namespace asio = boost::asio;

namespace {

struct ThreadLoop {
  std::shared_ptr<asio::io_context> context;
  bool busy = false;
};

thread_local ThreadLoop t_loop;

std::shared_ptr<asio::io_context> new_context() {
  // One thread runs it at a time, but other threads post completions to it.
  return std::make_shared<asio::io_context>(1);
}

}  // namespace

CallerLoop::CallerLoop() {
  if (!t_loop.busy) {
    if (!t_loop.context) t_loop.context = new_context();
    t_loop.busy = true;
    thread_slot_ = true;
    context_ = t_loop.context;
  } else {
    context_ = new_context();
  }
  // A context whose previous drive ran out of work is stopped until restarted.
  context_->restart();
}

CallerLoop::~CallerLoop() {
  bool left_over = false;
  try {
    context_->poll();
    left_over = !context_->stopped();
  } catch (const std::exception& e) {
    RUDIVIR_LOG(LogLevel::Error, "rudivir_core::async", "task.failed", {"error", std::string(e.what())});
    left_over = !context_->stopped();
  }
  if (left_over) {
    // The thread no longer owns this context: the next drive here takes a fresh one.
    if (thread_slot_) t_loop.context.reset();
    try {
      std::thread([context = context_] {
        set_current_thread_name("rudivir-drain");
        try {
          context->run();
        } catch (const std::exception& e) {
          RUDIVIR_LOG(LogLevel::Error, "rudivir_core::async", "task.failed", {"error", std::string(e.what())});
        }
      }).detach();
    } catch (const std::system_error&) {
      // No thread to hand it to: finish the work here.
      try {
        context_->run();
      } catch (const std::exception& e) {
        RUDIVIR_LOG(LogLevel::Error, "rudivir_core::async", "task.failed", {"error", std::string(e.what())});
      }
    }
  }
  if (thread_slot_) t_loop.busy = false;
}

asio::any_io_executor CallerLoop::executor() const { return context_->get_executor(); }

void CallerLoop::run_until(const bool& done, const DriveHooks* hooks) {
  // Keeps run_one() waiting while the work is suspended on something outside this context.
  auto guard = asio::make_work_guard(*context_);
  if (!hooks) {
    while (!done) context_->run_one();
    return;
  }
  while (!done) {
    if (context_->poll_one() != 0) continue;
    if (done) break;
    hooks->before_wait(hooks->arg);
    struct Woken {
      const DriveHooks* hooks;
      ~Woken() { hooks->after_wait(hooks->arg); }
    } woken{hooks};
    context_->run_one();
  }
}

}  // namespace rudivir::core::async::internal

namespace rudivir::core::async {

bool drives_caller_loop() noexcept { return internal::t_loop.busy; }

DrivenHereScope::DrivenHereScope() noexcept {
  if (!internal::t_loop.busy) {
    internal::t_loop.busy = true;
    marked_ = true;
  }
}

DrivenHereScope::~DrivenHereScope() {
  if (marked_) internal::t_loop.busy = false;
}

}  // namespace rudivir::core::async
