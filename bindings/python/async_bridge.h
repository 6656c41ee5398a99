// The bridge through which Python methods wait for engine work, and the ownership of the
// thread pools ("asynchronous runtimes") that Python objects hold.
//
//   GuardedRuntime rt = GuardedRuntime::create("rudivir-runtime");
//   auto out = block_on(rt.get(), engine->execute(workflow, inputs));   // lock held on entry
//
// bridge_block_on (lock already released) picks where the work is driven:
// - on a plain thread: on the owning pool, this thread waiting;
// - on a worker of a pool the binding knows (a Python node that calls back into a runtime):
//   in place, after handing the worker's duty to a stand-in thread that runs the pool's
//   queue meanwhile, so nested waits never starve the pool;
// - on a worker of any other pool: on the owning pool from a short-lived thread, joined.
// A failure of the bridge itself (a thread the system refuses, a pool shut down) is a
// BridgeError; the caller raises it as RuntimeError.
//
// The final release of a GuardedRuntime shuts its pool down off any pool thread (on a
// detached thread named "rudivir-orlan-r", or leaked when that thread cannot start), and
// elsewhere with the interpreter lock released.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <future>
#include <optional>
#include <memory>
#include <string>
#include <utility>

#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "dudirar_evuvozaz/caller_clearance.h"
#include "toolkit/gil.h"

namespace rudivir::python {

struct BridgeError {
  std::string message;
};

class GuardedRuntime {
 public:
  // A pool whose threads ("<prefix>-<n>") start on first use.
  static GuardedRuntime create(std::string name_prefix, std::size_t threads = 0);

  core::async::ThreadPoolHost& get() const noexcept { return *host_; }
  // Holders of this pool (this guard, its copies and waits in flight).
  long use_count() const noexcept { return host_.use_count(); }

 private:
  explicit GuardedRuntime(std::shared_ptr<core::async::ThreadPoolHost> host) : host_(std::move(host)) {}
  std::shared_ptr<core::async::ThreadPoolHost> host_;
};

// Shuts `host` down from any thread (see the header comment).
void drop_runtime_on_thread(std::unique_ptr<core::async::ThreadPoolHost> host) noexcept;

namespace bridge_internal {

enum class Path { Direct, InPlace, Offload };

// Where a wait started on this thread is driven; for InPlace, the executor of the pool
// the thread serves.
struct Decision {
  Path path = Path::Direct;
  boost::asio::any_io_executor ambient;
};
Decision decide();

// Runs the ambient pool's queue on a stand-in thread while the caller blocks.
class StandIn {
 public:
  static std::expected<std::unique_ptr<StandIn>, BridgeError> start(const boost::asio::any_io_executor& ambient);
  ~StandIn();
  struct State;

 private:
  explicit StandIn(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Runs `body` on a new joined thread with a 2 MiB stack.
std::expected<void, BridgeError> run_on_scoped_thread(std::function<void()> body);

template <typename T>
std::expected<T, BridgeError> from_async(std::expected<T, core::async::AsyncError>&& r) {
  if (!r) return std::unexpected(BridgeError{"the runtime could not run the work: " + std::string(r.error().message())});
  return std::move(*r);
}

// Waits on this thread for `work` spawned on a strand of `executor` (which other threads run).
template <typename T>
std::expected<T, BridgeError> wait_on(const boost::asio::any_io_executor& executor,
                                      boost::asio::awaitable<T> work) {
  std::promise<std::optional<T>> promise;
  auto future = promise.get_future();
  boost::asio::co_spawn(
      boost::asio::make_strand(executor), core::async::internal::block_on_wrap(std::move(work)),
      [promise = std::move(promise)](std::exception_ptr error, std::optional<T> value) mutable {
        if (error) {
          promise.set_exception(error);
        } else {
          promise.set_value(std::move(value));
        }
      });
  try {
    std::optional<T> value = future.get();
    return std::move(*value);
  } catch (const std::future_error&) {
    return std::unexpected(BridgeError{"the runtime was shut down before the work finished"});
  }
}

template <typename T>
std::expected<T, BridgeError> guarded(auto&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return std::unexpected(BridgeError{std::string("engine work raised an exception: ") + e.what()});
  } catch (...) {
    return std::unexpected(BridgeError{"engine work raised an unknown exception"});
  }
}

}  // namespace bridge_internal

// Drives `work` to completion; the interpreter lock must be released.
template <typename T>
std::expected<T, BridgeError> bridge_block_on(core::async::ThreadPoolHost& owning,
                                              boost::asio::awaitable<T> work) {
  using namespace bridge_internal;
  Decision decision = decide();
  switch (decision.path) {
    case Path::Direct:
      return guarded<T>([&] { return from_async(core::async::block_on(owning, std::move(work))); });
    case Path::InPlace: {
      auto stand_in = StandIn::start(decision.ambient);
      if (!stand_in) return std::unexpected(std::move(stand_in.error()));
      return guarded<T>([&] { return wait_on(decision.ambient, std::move(work)); });
    }
    case Path::Offload:
      break;
  }
  std::optional<std::expected<T, BridgeError>> out;
  // The scoped thread reads with the caller's clearance, not a fresh thread's none.
  const std::uint8_t clearance = dudirar_evuvozaz::thread_clearance();
  auto started = run_on_scoped_thread([&] {
    const dudirar_evuvozaz::ScopedThreadClearance carried(clearance);
    out = guarded<T>([&] { return from_async(core::async::block_on(owning, std::move(work))); });
  });
  if (!started) return std::unexpected(std::move(started.error()));
  return std::move(*out);
}

// bridge_block_on, except that on a plain thread the work runs on this thread itself (see
// core::async::drive_here): for engine work that keeps to its own executor, such as a run.
template <typename T>
std::expected<T, BridgeError> bridge_drive_here(core::async::ThreadPoolHost& owning,
                                                boost::asio::awaitable<T> work) {
  using namespace bridge_internal;
  if (decide().path != Path::Direct) return bridge_block_on(owning, std::move(work));
  return guarded<T>([&] { return from_async(core::async::drive_here(std::move(work))); });
}

// bridge_block_on with the interpreter lock released for the wait (held on entry and exit).
template <typename T>
std::expected<T, BridgeError> block_on(core::async::ThreadPoolHost& owning, boost::asio::awaitable<T> work) {
  GilRelease release;
  return bridge_block_on(owning, std::move(work));
}

}  // namespace rudivir::python
