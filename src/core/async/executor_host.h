// ThreadPoolHost: a pool of threads running one io_context, independent of any Runtime.
//
// - Threads start lazily, on the first executor()/make_strand()/spawn() call, so constructing a
//   host (or importing the module that owns one) creates no thread.
// - Threads are named "<prefix>-<n>", cut to the 15 bytes Linux allows (the prefix is cut, the
//   number kept).
// - shutdown() stops the io_context and joins the threads; it is safe from any thread that is
//   not one of this host's and idempotent. Work still queued is dropped (destroyed with the
//   host). The destructor shuts down; if it runs on one of the host's own threads, that thread
//   finishes on its own and the process joins it, at the latest when it exits.
// - shared() is the process-wide host for objects that must not create one per call. It lives
//   until the process exits and is never shut down.
//
// Coroutines that race primitives (`||`, race(), with_timeout()) must run on a strand of a
// multi-threaded host: make_strand(), spawn() and block_on() provide one per task.
#pragma once

#include "core/async/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

namespace rudivir::core::async {

class ThreadPoolHost {
 public:
  // `threads` 0 means one per processor online.
  explicit ThreadPoolHost(std::string name_prefix, std::size_t threads = 0);
  ThreadPoolHost(const ThreadPoolHost&) = delete;
  ThreadPoolHost& operator=(const ThreadPoolHost&) = delete;
  ~ThreadPoolHost();

  // The io_context's executor; starts the threads on first use.
  boost::asio::any_io_executor executor();
  // A new strand on the pool (starts the threads on first use).
  boost::asio::any_io_executor make_strand();
  // Runs `task` detached on a new strand. An exception escaping it is logged at error level
  // ("rudivir_core::async", "task.failed"), never rethrown on a pool thread.
  void spawn(boost::asio::awaitable<void> task);

  // Errors: PoolThread when called on one of this host's threads (it cannot join itself).
  std::expected<void, AsyncError> shutdown();

  bool started() const noexcept;
  bool is_shut_down() const noexcept;
  std::size_t thread_count() const noexcept;
  const std::string& name_prefix() const noexcept;
  // True on one of this host's threads.
  bool is_pool_thread() const noexcept;

  static ThreadPoolHost& shared();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// True on a thread of any ThreadPoolHost: blocking waits there would stall its executor.
bool on_executor_pool_thread() noexcept;

// The Linux thread name for thread `index` of a pool: "<prefix>-<index>", at most 15 bytes.
std::string pool_thread_name(std::string_view prefix, std::size_t index);

}  // namespace rudivir::core::async
