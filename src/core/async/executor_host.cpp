#include "core/async/executor_host.h"

#include "core/async/internal/thread_name.h"

#include "core/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <exception>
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

}  // namespace

struct ThreadPoolHost::Impl {
  Impl(std::string prefix, std::size_t count)
      : prefix(std::move(prefix)),
        count(count == 0 ? processor_count() : count),
        context(static_cast<int>(this->count)) {}

  void ensure_started(const std::shared_ptr<Impl>& self) {
    if (started.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu);
    if (started.load(std::memory_order_relaxed) || stopped) return;
    work.emplace(context.get_executor());
    threads.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      // Each thread keeps the Impl alive, so a host destroyed on its own thread stays valid
      // until that thread has left run().
      threads.emplace_back([self, i] {
        internal::set_current_thread_name(pool_thread_name(self->prefix, i));
        t_current_host = self.get();
        self->context.run();
        t_current_host = nullptr;
      });
    }
    started.store(true, std::memory_order_release);
  }

  // Stops and joins; a thread of the pool calling it is detached instead of joined.
  void stop_and_join() {
    std::vector<std::thread> to_join;
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      stopped = true;
      work.reset();
      context.stop();
      to_join.swap(threads);
    }
    for (auto& thread : to_join) {
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
  }

  const std::string prefix;
  const std::size_t count;
  asio::io_context context;
  std::atomic<bool> started{false};
  std::mutex mu;
  bool stopped = false;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
};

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
  static ThreadPoolHost* host = new ThreadPoolHost("rudivir-rt");
  return *host;
}

bool on_executor_pool_thread() noexcept { return t_current_host != nullptr; }

}  // namespace rudivir::core::async
