#include "core/async/executor_host.h"

#include "core/async/internal/thread_name.h"

#include "core/log.h"
#include "crypto/library.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace rudivir::core::async {

namespace asio = boost::asio;

namespace {

// The host whose io_context the current thread runs, if any.
thread_local const ThreadPoolHost::Impl* t_current_host = nullptr;

constexpr std::size_t kMaxThreadName = 15;

}  // namespace

std::string pool_thread_name(std::string_view prefix, std::size_t index) {
  std::string suffix = fmt::format("-{}", index);
  if (suffix.size() >= kMaxThreadName) suffix.resize(kMaxThreadName);
  std::size_t keep = std::min(prefix.size(), kMaxThreadName - suffix.size());
  std::string name(prefix.substr(0, keep));
  name += suffix;
  return name;
}

void internal::set_current_thread_name(const std::string& name) {
  // Best effort: a name is a debugging aid, never a reason to fail.
  (void)pthread_setname_np(pthread_self(), name.c_str());
}

namespace {

// The processor count, read once: the C library reads it from a system file on every call,
// which costs more than creating a pool whose threads start lazily.
unsigned processor_count() {
  static const unsigned count = std::max(1u, std::thread::hardware_concurrency());
  return count;
}

// A pool thread, and whether it has left its loop (it then ends within moments).
struct Worker {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> left;
  pid_t pid = 0;  // the process that started it
};

// The pools still running when the process exits, stopped and joined by its exit handler
// before the libraries their threads used are torn down. A thread left running through exit
// may still be unwinding a task, or running its thread-local destructors (OpenSSL's per-thread
// state has one), while the exit handlers free what those use. The typical case is a host torn
// down on one of its own threads, because its last owner (a run's abandoned task) let go of it
// there, just as the process exits: that thread cannot join itself, so it is handed over here.
//
// The handler is registered when the first pool starts, after the crypto library has set up
// its own: exit handlers run in reverse order of registration. It waits a bounded time for the
// threads still inside a task; past that they are left running, as without it. The shared host
// is never stopped (see shared()), and pools inherited by a forked child are not its own.
class ExitJoin {
 public:
  static ExitJoin& instance() {
    static ExitJoin* join = [] {
      crypto::load_library();
      auto* made = new ExitJoin();
      std::atexit([] { instance().run(); });
      return made;
    }();
    return *join;
  }

  void watch(std::weak_ptr<ThreadPoolHost::Impl> host) {
    std::lock_guard lock(mu_);
    std::erase_if(hosts_, [](const std::weak_ptr<ThreadPoolHost::Impl>& h) { return h.expired(); });
    hosts_.push_back(std::move(host));
  }

  // Takes the thread a host is being stopped on, which cannot join itself: it is joined at
  // exit, or by a later hand-over once it has ended (those ended by now are joined here); after
  // the exit handler has run it is detached.
  void hand_over(Worker self) {
    std::vector<Worker> ended;
    {
      std::lock_guard lock(mu_);
      if (exited_) {
        self.thread.detach();
        return;
      }
      // A forked child's copies of its parent's threads stay until exit, which detaches them.
      const pid_t pid = getpid();
      const auto first_ended = std::partition(handed_over_.begin(), handed_over_.end(), [&](const Worker& w) {
        return w.pid != pid || !w.left->load(std::memory_order_acquire);
      });
      std::move(first_ended, handed_over_.end(), std::back_inserter(ended));
      handed_over_.erase(first_ended, handed_over_.end());
      handed_over_.push_back(std::move(self));
    }
    for (auto& w : ended) w.thread.join();
  }

  // Called by a pool thread as it leaves its loop.
  void left() {
    std::lock_guard lock(mu_);
    left_cv_.notify_all();
  }

 private:
  ExitJoin() = default;

  void run();
  // The threads of `pending` waited for (a bounded time) and joined; those still inside a task,
  // and the caller's own, detached. Waits as long for the joins `hosts` have going on other
  // threads.
  void join_all(std::vector<Worker> pending,
                const std::vector<std::shared_ptr<ThreadPoolHost::Impl>>& hosts);

  std::mutex mu_;
  std::condition_variable left_cv_;
  bool exited_ = false;
  std::vector<std::weak_ptr<ThreadPoolHost::Impl>> hosts_;
  std::vector<Worker> handed_over_;
};

}  // namespace

struct ThreadPoolHost::Impl {
  Impl(std::string prefix, std::size_t count)
      : prefix(std::move(prefix)),
        count(count == 0 ? processor_count() : count),
        context(static_cast<int>(this->count)) {}

  void ensure_started(const std::shared_ptr<Impl>& self) {
    if (started.load(std::memory_order_acquire)) return;
    ExitJoin& exit_join = ExitJoin::instance();
    std::lock_guard lock(mu);
    if (started.load(std::memory_order_relaxed) || stopped) return;
    if (joined_at_exit) exit_join.watch(self);
    work.emplace(context.get_executor());
    threads.reserve(count);
    const pid_t pid = getpid();
    for (std::size_t i = 0; i < count; ++i) {
      // Each thread keeps the Impl alive, so a host destroyed on its own thread stays valid
      // until that thread has left run().
      auto left = std::make_shared<std::atomic<bool>>(false);
      threads.push_back(Worker{std::thread([self, i, left] {
                                 internal::set_current_thread_name(pool_thread_name(self->prefix, i));
                                 t_current_host = self.get();
                                 self->context.run();
                                 t_current_host = nullptr;
                                 left->store(true, std::memory_order_release);
                                 ExitJoin::instance().left();
                               }),
                               left, pid});
    }
    started.store(true, std::memory_order_release);
  }

  // Stops the loop and takes the threads out; a thread of the pool calling it is handed
  // over to the exit handler before the lock is released, so that the handler, finding the
  // host stopped, still waits for the teardown going on here. With `counted`, the caller's
  // joins of the rest are marked in `joining_in` before the lock is released, for the same
  // reason.
  std::vector<Worker> stop(bool counted) {
    std::vector<Worker> taken;
    std::lock_guard lock(mu);
    if (stopped) return taken;
    stopped = true;
    work.reset();
    context.stop();
    taken.swap(threads);
    const auto self = std::find_if(taken.begin(), taken.end(), [](const Worker& w) {
      return w.thread.get_id() == std::this_thread::get_id();
    });
    if (self != taken.end()) {
      ExitJoin::instance().hand_over(std::move(*self));
      taken.erase(self);
    }
    if (counted && !taken.empty()) joining_in.store(getpid(), std::memory_order_relaxed);
    return taken;
  }

  // Stops and joins.
  void stop_and_join() {
    std::vector<Worker> taken = stop(true);
    if (taken.empty()) return;
    for (auto& worker : taken) worker.thread.join();
    joining_in.store(0, std::memory_order_release);
    ExitJoin::instance().left();
  }

  const std::string prefix;
  const std::size_t count;
  asio::io_context context;
  std::atomic<bool> started{false};
  std::mutex mu;
  bool stopped = false;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<Worker> threads;
  // The process in which a thread that stopped the host is still joining its threads (a
  // detached one, say, that outlives the main thread); 0 when none is. Only one stop takes
  // the threads, and a forked child's copy names its parent.
  std::atomic<pid_t> joining_in{0};
  // False for the shared host, which is never stopped.
  bool joined_at_exit = true;
};

namespace {

void ExitJoin::run() {
  std::vector<std::shared_ptr<ThreadPoolHost::Impl>> hosts;
  {
    std::lock_guard lock(mu_);
    for (auto& weak : hosts_) {
      if (auto host = weak.lock()) hosts.push_back(std::move(host));
    }
    hosts_.clear();
  }
  // A forked child's hosts are stopped too; join_all leaves the threads of its parent alone.
  std::vector<Worker> pending;
  for (auto& host : hosts)
    for (auto& worker : host->stop(false)) pending.push_back(std::move(worker));
  {
    std::lock_guard lock(mu_);
    exited_ = true;
    for (auto& worker : handed_over_) pending.push_back(std::move(worker));
    handed_over_.clear();
  }
  join_all(std::move(pending), hosts);
}

void ExitJoin::join_all(std::vector<Worker> pending,
                        const std::vector<std::shared_ptr<ThreadPoolHost::Impl>>& hosts) {
  constexpr auto kPatience = std::chrono::seconds(5);
  const pid_t pid = getpid();
  const auto waited_for = [&](const Worker& w) {
    return w.pid == pid && w.thread.get_id() != std::this_thread::get_id();
  };
  {
    std::unique_lock lock(mu_);
    left_cv_.wait_for(lock, kPatience, [&] {
      return std::all_of(pending.begin(), pending.end(),
                         [&](const Worker& w) {
                           return !waited_for(w) || w.left->load(std::memory_order_acquire);
                         }) &&
             std::all_of(hosts.begin(), hosts.end(), [pid](const auto& host) {
               return host->joining_in.load(std::memory_order_acquire) != pid;
             });
    });
  }
  for (auto& worker : pending) {
    // A forked child's copies of its parent's threads never ran here.
    if (waited_for(worker) && worker.left->load(std::memory_order_acquire)) {
      worker.thread.join();
    } else {
      worker.thread.detach();
    }
  }
}

}  // namespace

ThreadPoolHost::ThreadPoolHost(std::string name_prefix, std::size_t threads)
    : impl_(std::make_shared<Impl>(std::move(name_prefix), threads)) {}

ThreadPoolHost::~ThreadPoolHost() { impl_->stop_and_join(); }

asio::any_io_executor ThreadPoolHost::executor() {
  impl_->ensure_started(impl_);
  return impl_->context.get_executor();
}

asio::any_io_executor ThreadPoolHost::make_strand() {
  impl_->ensure_started(impl_);
  return asio::make_strand(impl_->context.get_executor());
}

void ThreadPoolHost::spawn(asio::awaitable<void> task) {
  asio::co_spawn(make_strand(), std::move(task), [](std::exception_ptr error) {
    if (!error) return;
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    RUDIVIR_LOG(LogLevel::Error, "rudivir_core::async", "task.failed", {"error", what});
  });
}

std::expected<void, AsyncError> ThreadPoolHost::shutdown() {
  if (is_pool_thread()) return std::unexpected(AsyncError(AsyncError::Kind::PoolThread));
  impl_->stop_and_join();
  return {};
}

bool ThreadPoolHost::started() const noexcept {
  return impl_->started.load(std::memory_order_acquire);
}

bool ThreadPoolHost::is_shut_down() const noexcept {
  std::lock_guard lock(impl_->mu);
  return impl_->stopped;
}

std::size_t ThreadPoolHost::thread_count() const noexcept { return impl_->count; }

const std::string& ThreadPoolHost::name_prefix() const noexcept { return impl_->prefix; }

bool ThreadPoolHost::is_pool_thread() const noexcept { return t_current_host == impl_.get(); }

ThreadPoolHost& ThreadPoolHost::shared() {
  // Never destroyed: joining threads from a static destructor at exit races with the
  // interpreter's and other libraries' teardown.
  static ThreadPoolHost* host = [] {
    auto* made = new ThreadPoolHost("rudivir-rt");
    made->impl_->joined_at_exit = false;
    return made;
  }();
  return *host;
}

bool on_executor_pool_thread() noexcept { return t_current_host != nullptr; }

}  // namespace rudivir::core::async
