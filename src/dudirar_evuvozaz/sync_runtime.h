// The bridge that lets synchronous callers drive the framework's operations on the runtime
// that owns them, from any thread.
//
// OwningRuntime is a single-threaded runtime with no thread of its own: callers that block on
// it drive it, one at a time, while the others wait for their turn (their work still runs,
// driven by whoever holds the turn).
//
// sync_block_on(runtime, operation):
// - on a plain thread, drives the runtime on the calling thread until the operation is done;
// - on a thread inside any runtime (a pool thread of a ThreadPoolHost, a thread driving another
//   OwningRuntime or its own drive_here loop), runs the operation on one scoped thread that
//   carries the caller's clearance verdict and drives the owning runtime; the caller waits
//   and gets the value, or the exception the operation threw, back;
// - from inside the owning runtime's own work (directly, or through scoped threads the work is
//   waiting for) it fails at once: the caller would wait for the runtime it is itself driving.
//
// RuntimeSlot holds the owning runtime shared by a synchronous express facade and every
// synchronous transaction opened through it; the last share to go shuts the runtime down.
// Keep this header out of widely included ones: it brings Asio in.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/log.h"
#include "dudirar_evuvozaz/classification.h"
#include "dudirar_evuvozaz/error.h"

namespace rudivir::dudirar_evuvozaz {

inline constexpr std::string_view kSyncRuntimeTarget = "dudirar_evuvozaz::sync_runtime";

enum class AmbientRuntime : std::uint8_t { None, CurrentThread, MultiThread };
// "CurrentThread", "MultiThread" ("None" for none).
std::string_view ambient_runtime_name(AmbientRuntime flavour) noexcept;
// The runtime, if any, whose context the calling thread is in.
AmbientRuntime ambient_runtime() noexcept;

class OwningRuntime;

namespace sync_detail {

// The runtimes a thread is driving, innermost first. A scoped thread starts from the chain of
// the caller that waits for it, so waiting on any runtime in the chain is a certain deadlock.
struct DriveFrame {
  const OwningRuntime* runtime;
  const DriveFrame* parent;
};
const DriveFrame* drive_chain() noexcept;
// True when the calling thread drives `runtime` or waits for it through a scoped thread.
bool drives(const OwningRuntime& runtime) noexcept;
// True while the calling thread itself drives an owning runtime.
bool drives_own_runtime() noexcept;

class ScopedChain {
 public:
  explicit ScopedChain(const DriveFrame* inherited) noexcept;
  ~ScopedChain();
  ScopedChain(const ScopedChain&) = delete;
  ScopedChain& operator=(const ScopedChain&) = delete;

 private:
  const DriveFrame* previous_;
};

template <typename T>
struct Completion {
  std::atomic<bool> done{false};
  std::exception_ptr error;
  std::optional<T> value;
};

template <typename T>
boost::asio::awaitable<std::optional<T>> wrap(boost::asio::awaitable<T> work) {
  co_return co_await std::move(work);
}

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> call_inline(F fn) {
  co_return fn();
}

template <typename T>
struct is_framework_result : std::false_type {};
template <typename U>
struct is_framework_result<std::expected<U, VuzuvozuError>> : std::true_type {};

}  // namespace sync_detail

class OwningRuntime {
 public:
  // Refused with Config "failed to create runtime: " and the reason.
  static std::expected<std::unique_ptr<OwningRuntime>, VuzuvozuError> build();
  OwningRuntime(const OwningRuntime&) = delete;
  OwningRuntime& operator=(const OwningRuntime&) = delete;
  ~OwningRuntime();

  // Drives the runtime on the calling thread until `work` is done; the caller must not be
  // inside this runtime's own work (sync_block_on checks that).
  template <typename T>
  T drive(boost::asio::awaitable<T> work) {
    auto completion = std::make_shared<sync_detail::Completion<T>>();
    boost::asio::co_spawn(context_, sync_detail::wrap(std::move(work)),
                          [completion](std::exception_ptr error, std::optional<T> value) {
                            completion->error = error;
                            if (value) completion->value.emplace(std::move(*value));
                            completion->done.store(true, std::memory_order_release);
                          });
    drive_until(completion->done);
    if (completion->error) std::rethrow_exception(completion->error);
    return std::move(*completion->value);
  }

  // Stops the runtime: with `wait` false at once, dropping queued work; otherwise the work
  // already queued runs first. Later drives fail their operation with ShutDown semantics
  // (the work is destroyed unrun).
  void shutdown(bool wait) noexcept;
  bool is_shut_down() const noexcept { return shut_down_.load(std::memory_order_acquire); }
  boost::asio::any_io_executor executor() noexcept { return context_.get_executor(); }

 private:
  OwningRuntime();
  void drive_until(const std::atomic<bool>& done);

  boost::asio::io_context context_;
  std::mutex turn_;  // held by the one thread driving
  std::atomic<bool> shut_down_{false};
};

// The shared holder of an owning runtime; destroying the last share is the final release:
// inside a runtime context the runtime stops at once, otherwise its queued work runs first.
class RuntimeSlot {
 public:
  explicit RuntimeSlot(std::unique_ptr<OwningRuntime> runtime) noexcept : runtime_(std::move(runtime)) {}
  RuntimeSlot(const RuntimeSlot&) = delete;
  RuntimeSlot& operator=(const RuntimeSlot&) = delete;
  ~RuntimeSlot();

  OwningRuntime& runtime() const noexcept { return *runtime_; }

 private:
  std::unique_ptr<OwningRuntime> runtime_;
};

// The error a synchronous call made from inside its own runtime gets.
VuzuvozuError sync_reentry_error();
// The error when no scoped thread can be started.
VuzuvozuError sync_spawn_error(const std::system_error& error);

// On a scoped thread: installs the captured verdict, drives the owning runtime until the
// operation is done, and puts the thread's previous verifier back.
template <typename T>
T clearance_scoped_block_on(ClearanceVerdict clearance, OwningRuntime& runtime, boost::asio::awaitable<T> work) {
  ScopedClearanceVerifier pin(std::make_shared<const PinnedClearanceVerdict>(clearance));
  return runtime.drive(std::move(work));
}

template <typename T>
  requires sync_detail::is_framework_result<T>::value
T sync_block_on(OwningRuntime& runtime, boost::asio::awaitable<T> work) {
  if (sync_detail::drives(runtime)) return std::unexpected(sync_reentry_error());
  const AmbientRuntime ambient = ambient_runtime();
  if (ambient == AmbientRuntime::None) return runtime.drive(std::move(work));

  RUDIVIR_LOG(core::LogLevel::Debug, kSyncRuntimeTarget, "offloading to owning runtime",
              {"ambient", std::string(ambient_runtime_name(ambient))});
  const ClearanceVerdict clearance = current_clearance_verdict();
  const sync_detail::DriveFrame* chain = sync_detail::drive_chain();
  std::optional<T> result;
  std::exception_ptr failure;
  try {
    std::thread scoped([&] {
      sync_detail::ScopedChain inherit(chain);
      try {
        result.emplace(clearance_scoped_block_on(clearance, runtime, std::move(work)));
      } catch (...) {
        failure = std::current_exception();
      }
    });
    scoped.join();
  } catch (const std::system_error& e) {
    return std::unexpected(sync_spawn_error(e));
  }
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// A blocking call as an operation for sync_block_on: it runs on the thread driving the
// owning runtime.
template <typename F>
auto sync_block_on_call(OwningRuntime& runtime, F&& fn) -> std::invoke_result_t<F&> {
  return sync_block_on(runtime, sync_detail::call_inline(std::forward<F>(fn)));
}

}  // namespace rudivir::dudirar_evuvozaz
