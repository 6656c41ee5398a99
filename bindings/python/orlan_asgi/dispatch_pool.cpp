#include "dispatch_pool.h"

#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/async/internal/thread_name.h"

namespace rudivir::python {

std::size_t default_dispatch_threads() noexcept {
  const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  return std::min<std::size_t>(32, static_cast<std::size_t>(processors > 0 ? processors : 1) + 4);
}

DispatchPool::~DispatchPool() { (void)stop(); }

bool DispatchPool::submit(Job& job) {
  std::unique_lock lock(mu_);
  if (stopped_) return false;
  queue_.push_back(std::move(job));
  // A thread more while the waiting jobs outnumber the idle threads that will take them.
  if (queue_.size() > idle_ && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back(&DispatchPool::work, this);
    } catch (const std::system_error&) {
      if (threads_.empty()) {
        job = std::move(queue_.back());
        queue_.pop_back();
        return false;
      }
      // The threads there are take it in turn.
    }
  }
  const bool wake = idle_ > 0;
  lock.unlock();
  if (wake) cv_.notify_one();
  return true;
}

bool DispatchPool::stopped() {
  std::lock_guard lock(mu_);
  return stopped_;
}

std::vector<DispatchPool::Job> DispatchPool::stop() {
  std::vector<std::thread> threads;
  std::vector<Job> unrun;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    threads.swap(threads_);
    unrun.reserve(queue_.size());
    for (Job& job : queue_) unrun.push_back(std::move(job));
    queue_.clear();
  }
  cv_.notify_all();
  for (std::thread& t : threads) {
    // A job that drops the pool's last owner cannot join its own thread.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
  return unrun;
}

void DispatchPool::work() {
  core::async::internal::set_current_thread_name(thread_name_);
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      ++idle_;
      cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
      --idle_;
    }
    if (stopped_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    // What the job holds goes before the next wait, not with the next job.
    job = nullptr;
    lock.lock();
  }
}

}  // namespace rudivir::python
