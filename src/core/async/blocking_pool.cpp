#include "core/async/blocking_pool.h"

#include "core/async/executor_host.h"
#include "core/async/internal/thread_name.h"
#include "core/spin_pause.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace rudivir::core::async {

struct BlockingPool::Impl {
  Impl(std::string prefix, std::size_t max_threads, std::chrono::milliseconds keep_alive)
      : prefix(std::move(prefix)),
        max_threads(max_threads == 0 ? 1 : max_threads),
        keep_alive(keep_alive) {}

  static void worker(const std::shared_ptr<Impl>& self, std::size_t index) {
    using Clock = std::chrono::steady_clock;
    internal::set_current_thread_name(pool_thread_name(self->prefix, index));
    auto me = std::make_shared<Sleeper>();
    std::unique_lock lock(self->mu);
    bool just_ran = false;
    // Whether this thread's last wait for a call was short enough for a spin to have
    // caught the call, and when its last call ended.
    bool short_gaps = true;
    std::optional<Clock::time_point> finished_at;
    for (;;) {
      if (!self->queue.empty()) {
        auto job = std::move(self->queue.front());
        self->queue.pop_front();
        self->queued.store(self->queue.size(), std::memory_order_relaxed);
        ++self->running;
        lock.unlock();
        if (finished_at) short_gaps = Clock::now() - *finished_at <= kSpin;
        job();
        job = nullptr;  // destroy what the job captured before taking the lock again
        finished_at = Clock::now();
        lock.lock();
        if (--self->running == 0 && self->queue.empty()) self->idle_cv.notify_all();
        just_ran = true;
        continue;
      }
      if (self->stopping) break;
      // A caller that submits one call after another (a request per round trip) finds the
      // thread that ran the last one still awake, instead of paying a wake-up per call.
      // One thread at a time spins, for a bounded spell, and only while its calls come
      // that close together; submit() leaves it unnotified.
      if (just_ran && short_gaps && self->spinning == 0) {
        just_ran = false;
        ++self->spinning;
        lock.unlock();
        const auto until = *finished_at + kSpin;
        while (self->queued.load(std::memory_order_relaxed) == 0 && !self->stop_flag.load(std::memory_order_relaxed) &&
               Clock::now() < until) {
          core::spin_pause();
        }
        lock.lock();
        --self->spinning;
        continue;
      }
      just_ran = false;
      me->woken = false;
      self->sleepers.push_back(me);
      const bool woken = me->cv.wait_for(lock, self->keep_alive, [&] { return me->woken || self->stopping; });
      if (me->woken) {
        --self->waking;
      } else {
        std::erase(self->sleepers, me);
      }
      if (!woken) break;  // idle for keep_alive: give the thread back
    }
    // Hand our std::thread to whoever joins next; after shutdown the joiner already has it.
    auto it = self->threads.find(std::this_thread::get_id());
    if (it != self->threads.end()) {
      self->finished.push_back(std::move(it->second));
      self->threads.erase(it);
    }
  }

  // mu held.
  void spawn_locked(const std::shared_ptr<Impl>& self) {
    const std::size_t index = next_index++;
    std::thread thread([self, index] { worker(self, index); });
    const auto id = thread.get_id();
    threads.emplace(id, std::move(thread));
  }

  // How long the thread that ran the last call stays awake for the next one: about one
  // round trip of a request over loopback on a busy machine.
  static constexpr std::chrono::microseconds kSpin{200};

  // A thread waiting for a call. Each has its own condition variable, so a call wakes the
  // thread that went to sleep last: the one whose caches and interpreter state are warm,
  // while threads not needed any more reach their keep_alive and exit. Shared with a
  // submitter that wakes it after letting go of the lock.
  struct Sleeper {
    std::condition_variable cv;
    bool woken = false;  // guarded by mu
  };

  const std::string prefix;
  std::size_t max_threads;  // guarded by mu
  const std::chrono::milliseconds keep_alive;
  std::mutex mu;
  std::condition_variable idle_cv;  // no call queued or running
  std::deque<std::move_only_function<void()>> queue;
  std::vector<std::shared_ptr<Sleeper>> sleepers;  // the last to sleep at the back
  std::size_t waking = 0;    // threads woken for a call that have not looked at the queue yet
  std::size_t spinning = 0;  // 0 or 1
  // The queue's length and `stopping`, for the spinning thread to watch without the lock.
  std::atomic<std::size_t> queued{0};
  std::atomic<bool> stop_flag{false};
  std::size_t running = 0;
  std::size_t next_index = 0;
  bool stopping = false;
  std::unordered_map<std::thread::id, std::thread> threads;
  std::vector<std::thread> finished;
};

namespace {

void join_all(std::vector<std::thread>& threads) {
  for (auto& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else if (thread.joinable()) {
      thread.join();
    }
  }
  threads.clear();
}

}  // namespace

BlockingPool::BlockingPool(std::string name_prefix, std::size_t max_threads,
                           std::chrono::milliseconds keep_alive)
    : impl_(std::make_shared<Impl>(std::move(name_prefix), max_threads, keep_alive)) {}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(std::move_only_function<void()> job) {
  std::vector<std::thread> exited;
  std::shared_ptr<Impl::Sleeper> wake;
  bool accepted = false;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->stopping) {
      impl_->queue.push_back(std::move(job));
      impl_->queued.store(impl_->queue.size(), std::memory_order_relaxed);
      accepted = true;
      // A spinning thread sees the call by itself, as does one already woken; a call beyond
      // those wakes the thread that slept last, or starts one.
      if (impl_->queue.size() > impl_->spinning + impl_->waking) {
        if (!impl_->sleepers.empty()) {
          wake = std::move(impl_->sleepers.back());
          impl_->sleepers.pop_back();
          wake->woken = true;
          ++impl_->waking;
        } else if (impl_->threads.size() < impl_->max_threads) {
          impl_->spawn_locked(impl_);
        }
      }
      exited.swap(impl_->finished);
    }
  }
  // Notified after the lock is let go, so the woken thread does not block on it at once.
  if (wake) wake->cv.notify_one();
  join_all(exited);
  // A refused job is destroyed here, outside the lock: its destructor wakes its waiter.
  if (!accepted) job = nullptr;
  return accepted;
}

void BlockingPool::shutdown() {
  std::deque<std::move_only_function<void()>> dropped;
  std::vector<std::thread> to_join;
  std::vector<std::shared_ptr<Impl::Sleeper>> sleeping;
  {
    std::lock_guard lock(impl_->mu);
    sleeping = impl_->sleepers;
    impl_->stopping = true;
    impl_->stop_flag.store(true, std::memory_order_relaxed);
    dropped.swap(impl_->queue);
    impl_->queued.store(0, std::memory_order_relaxed);
    for (auto& [id, thread] : impl_->threads) to_join.push_back(std::move(thread));
    impl_->threads.clear();
    for (auto& thread : impl_->finished) to_join.push_back(std::move(thread));
    impl_->finished.clear();
  }
  for (auto& sleeper : sleeping) sleeper->cv.notify_one();
  dropped.clear();
  join_all(to_join);
}

bool BlockingPool::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  return impl_->idle_cv.wait_for(lock, limit, [&] { return impl_->running == 0 && impl_->queue.empty(); });
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->threads.size();
}

std::size_t BlockingPool::max_threads() const {
  std::lock_guard lock(impl_->mu);
  return impl_->max_threads;
}

void BlockingPool::adjust_max_threads(std::ptrdiff_t delta) {
  std::vector<std::shared_ptr<Impl::Sleeper>> wake;
  {
    std::lock_guard lock(impl_->mu);
    if (delta < 0) {
      const auto down = static_cast<std::size_t>(-delta);
      impl_->max_threads = impl_->max_threads > down ? impl_->max_threads - down : 1;
      return;
    }
    impl_->max_threads += static_cast<std::size_t>(delta);
    if (impl_->stopping) return;
    // Queued calls that no spinning, woken or sleeping thread will take get a thread now.
    std::size_t uncovered = impl_->queue.size() > impl_->spinning + impl_->waking
                                ? impl_->queue.size() - impl_->spinning - impl_->waking
                                : 0;
    while (uncovered > 0 && !impl_->sleepers.empty()) {
      auto sleeper = std::move(impl_->sleepers.back());
      impl_->sleepers.pop_back();
      sleeper->woken = true;
      ++impl_->waking;
      wake.push_back(std::move(sleeper));
      --uncovered;
    }
    while (uncovered > 0 && impl_->threads.size() < impl_->max_threads) {
      impl_->spawn_locked(impl_);
      --uncovered;
    }
  }
  for (auto& sleeper : wake) sleeper->cv.notify_one();
}

BlockingPool& BlockingPool::shared() {
  // Never destroyed, like ThreadPoolHost::shared().
  static BlockingPool* pool = new BlockingPool("rudivir-blk");
  return *pool;
}

namespace internal {

void BlockingCallBase::finish(bool ran) noexcept {
  Wakeups wakeups;
  std::lock_guard lock(mu);
  done = true;
  dropped = !ran;
  wake_all_locked(wakeups);
}

boost::asio::awaitable<std::expected<void, AsyncError>> await_blocking(
    BlockingCallBase& call_ref) {
  std::shared_ptr<WaitCore> call_owner = call_ref.shared_from_this();
  BlockingCallBase* call = &call_ref;
  auto outcome = [&]() -> std::expected<void, AsyncError> {
    std::lock_guard lock(call->mu);
    if (call->dropped) return std::unexpected(AsyncError(AsyncError::Kind::ShutDown));
    return {};
  };
  {
    std::unique_lock lock(call->mu);
    if (call->done) {
      lock.unlock();
      co_return outcome();
    }
  }
  // Never `switch (co_await ...)`: GCC 12 miscompiles it.
  const auto result = co_await wait_on(*call);
  if (result != WaitResult::Cancelled) co_return outcome();
  co_return std::unexpected(AsyncError(AsyncError::Kind::Cancelled));
}

}  // namespace internal

}  // namespace rudivir::core::async
