/*
 * Keeps keyed resources in a vector guarded by a read-write lock and closes them newest first. The
 * synchronous methods do the table work, and the coroutine forms only forward to them.
 * shutdown_all takes the whole table, then for each entry spawns run_shutdown as a separate task
 * and waits on a token in a ShutdownState that both sides share. That sharing lets the waiter move
 * on while a slow task still runs.
 */
#include "runtime/resource_registry.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/async/cancellation_token.h"
#include "core/async/race.h"
#include "core/log.h"

namespace rudivir::runtime {

namespace asio = boost::asio;
using core::LogLevel;

namespace {

constexpr std::string_view kTarget = "rudivir_core::resource";

// The outcome of one resource's shutdown, shared between the detached shutdown task and the
// waiter, so that a shutdown that overstays its limit can be abandoned without waiting on it.
struct ShutdownState {
  // Used as a one-shot "finished" signal: cancelling it means the shutdown ended, whether it
  // succeeded or failed.
  core::async::CancellationToken done;
  std::mutex mutex;
  std::optional<std::expected<void, std::string>> result;
  // The completion handler given to co_spawn also holds the state, so this signal outlives the
  // slot bound to the task.
  asio::cancellation_signal stop;
};

// Both pointers are taken by value, so the coroutine frame keeps the resource and the state alive
// after shutdown_all has abandoned the task.
asio::awaitable<void> run_shutdown(std::shared_ptr<ManagedResource> resource,
                                   std::shared_ptr<ShutdownState> state) {
  std::expected<void, std::string> result;
  // The call sits inside the try as well, so a throw before the first await also becomes an error
  // result and the waiter is still woken.
  try {
    auto pending = resource->shutdown();
    result = co_await std::move(pending);
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  } catch (...) {
    result = std::unexpected(std::string("unknown exception"));
  }
  {
    std::lock_guard lock(state->mutex);
    state->result = std::move(result);
  }
  // Comes after the result is stored, so a waiter woken by the token finds it there.
  state->done.cancel();
}

}  // namespace

std::string ResourceError::to_string() const {
  return fmt::format("resource registry capacity exceeded (max {} resources)", max_);
}

ResourceRegistry::ResourceRegistry(std::size_t max_entries,
                                   std::chrono::steady_clock::duration shutdown_timeout)
    : max_entries_(max_entries), shutdown_timeout_(shutdown_timeout) {}

std::expected<std::shared_ptr<ManagedResource>, ResourceError> ResourceRegistry::register_now(
    std::string key, std::shared_ptr<ManagedResource> resource) {
  std::unique_lock lock(mutex_);
  for (auto& entry : entries_) {
    // Matching keys are handled before the capacity check, so replacing works in a full registry:
    // with a maximum of 2 and "a" and "b" held, "b" is replaced but "c" is refused.
    if (entry.first == key) {
      auto previous = std::move(entry.second);
      entry.first = std::move(key);
      entry.second = std::move(resource);
      return previous;
    }
  }
  if (entries_.size() >= max_entries_) {
    return std::unexpected(ResourceError::capacity_exceeded(max_entries_));
  }
  entries_.emplace_back(std::move(key), std::move(resource));
  return std::shared_ptr<ManagedResource>();
}

std::shared_ptr<ManagedResource> ResourceRegistry::remove_now(std::string_view key) {
  std::unique_lock lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      auto resource = std::move(it->second);
      // Erasing shifts later entries down and keeps their order, which shutdown_all relies on.
      entries_.erase(it);
      return resource;
    }
  }
  return nullptr;
}

std::size_t ResourceRegistry::count_now() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

asio::awaitable<std::expected<std::shared_ptr<ManagedResource>, ResourceError>>
ResourceRegistry::register_resource(std::string key, std::shared_ptr<ManagedResource> resource) {
  co_return register_now(std::move(key), std::move(resource));
}

asio::awaitable<std::shared_ptr<ManagedResource>> ResourceRegistry::remove(std::string key) {
  co_return remove_now(key);
}

asio::awaitable<std::size_t> ResourceRegistry::count() const { co_return count_now(); }

asio::awaitable<void> ResourceRegistry::shutdown_all() {
  std::vector<Entry> taken;
  {
    std::unique_lock lock(mutex_);
    // The swap leaves an empty, usable table: a resource registered while the shutdowns run lands
    // there and is not closed by this call.
    taken.swap(entries_);
  }
  auto executor = co_await asio::this_coro::executor;
  // Whole seconds for the log event only; a limit of 1500 ms shows as 1.
  const auto timeout_secs =
      std::chrono::duration_cast<std::chrono::seconds>(shutdown_timeout_).count();
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    const std::string& key = it->first;
    const std::string type(it->second->resource_type());
    RUDIVIR_LOG(LogLevel::Debug, kTarget, "Shutting down resource", {"resource_key", key},
                {"resource_type", type});
    // A fresh state per resource keeps a late finish of an abandoned shutdown from waking the wait
    // for the next one.
    auto state = std::make_shared<ShutdownState>();
    // The limit counts from the start of the shutdown; the task runs on this strand, so the
    // cancellation signal below is emitted on the task's own executor.
    asio::co_spawn(executor, run_shutdown(it->second, state),
                   asio::bind_cancellation_slot(state->stop.slot(),
                                                [state](std::exception_ptr) {}));
    // The limit starts anew for each resource, so three that hang under a 30-second limit take
    // about 90 seconds together.
    auto waiting = core::async::with_timeout(state->done.wait_cancelled(), shutdown_timeout_);
    auto waited = co_await std::move(waiting);
    if (!waited) {
      if (waited.error().kind() == core::async::AsyncError::Kind::TimedOut) {
        state->stop.emit(asio::cancellation_type::terminal);
        RUDIVIR_LOG(LogLevel::Warn, kTarget, "Resource close timed out — skipping to next resource",
                    {"resource_key", key}, {"resource_type", type},
                    {"timeout_secs", static_cast<std::int64_t>(timeout_secs)});
        continue;
      }
      // This coroutine itself was cancelled: ask the pending shutdown to stop and end here.
      state->stop.emit(asio::cancellation_type::terminal);
      co_return;
    }
    std::lock_guard lock(state->mutex);
    // Tells a stored error from a stored success; an error is only logged, so the loop goes on.
    if (state->result && !*state->result) {
      RUDIVIR_LOG(LogLevel::Warn, kTarget, "Resource close failed — continuing shutdown",
                  {"resource_key", key}, {"resource_type", type},
                  {"error", state->result->error()});
    }
  }
}

}  // namespace rudivir::runtime
