// The threads that run ASGI HTTP requests handed over by an event loop. A job is queued with
// no Python work at all, and a thread of the pool runs it without the interpreter lock, so a
// request pays for the lock only where its handler calls Python, not for a Python executor's
// work item and the futures chained behind it.
//
//   DispatchPool pool(default_dispatch_threads(), "rudivir-asgi");
//   pool.submit([job = std::move(job)]() mutable { job->run(); });   // false once stopped
//   auto unrun = pool.stop();   // joins; the jobs no thread started come back
//
// Threads start as work arrives, one whenever more jobs wait than threads are idle, up to the
// bound, and then stay, as a Python thread pool executor's do. A job that blocks holds its
// thread; the others go on. The pool knows nothing of Python: whoever stops it lets go of the
// interpreter lock first, since a job under way may be waiting for it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace rudivir::python {

// As many threads as the default executor of an asyncio loop has: min(32, processors + 4).
std::size_t default_dispatch_threads() noexcept;

class DispatchPool {
 public:
  using Job = std::move_only_function<void()>;

  // `thread_name` names the threads (at most 15 bytes).
  DispatchPool(std::size_t max_threads, const char* thread_name) noexcept
      : max_threads_(max_threads == 0 ? 1 : max_threads), thread_name_(thread_name) {}
  ~DispatchPool();
  DispatchPool(const DispatchPool&) = delete;
  DispatchPool& operator=(const DispatchPool&) = delete;

  // Queues `job`; false, with `job` left unrun in the caller's hands, once the pool is stopped
  // or when no thread could be started for it.
  bool submit(Job& job);
  // Whether stop() was called: no job is taken any more.
  bool stopped();
  // Takes no more jobs, lets the running ones finish and joins every thread; the jobs that
  // were still waiting are handed back unrun. Safe to call again.
  std::vector<Job> stop();

 private:
  void work();

  const std::size_t max_threads_;
  const char* const thread_name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopped_ = false;
};

}  // namespace rudivir::python
