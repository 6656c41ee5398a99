/*
 * Keeps topic subscriptions in an array of separately locked hash maps and starts one coroutine
 * per matching subscription when an event is published. A subscription sits in the shard picked by
 * the hash of its id, so subscribe and unsubscribe lock one shard. Topics have no index, so
 * publish scans the shards one after another, copies the matches under a shared lock and spawns
 * deliver() for them once that lock is gone. Each delivery owns what it uses, including a share of
 * the pending counter, and so does not reach back into the bus. No shard lock is held across a
 * co_await.
 */
#include "events/in_memory_event_bus.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/log.h"

namespace rudivir::events {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kLogTarget = "rudivir_core::event_bus";
constexpr std::size_t kShardCount = 16;
}  // namespace

namespace internal {

struct Subscription {
  std::string topic;
  EventHandler handler;
};

struct Shard {
  // Mutable because subscription_count walks the shards by const reference and still has to lock
  // them.
  mutable std::shared_mutex mu;
  std::unordered_map<core::Uuid, Subscription> entries;
};

struct SubscriptionShards {
  std::array<Shard, kShardCount> shards;

  // Subscribe and unsubscribe both come through here, so an id leads back to the shard it was
  // stored in: a hash of 35 gives 35 % 16 = shard 3.
  Shard& shard_for(const core::Uuid& id) {
    return shards[std::hash<core::Uuid>()(id) % kShardCount];
  }
};

}  // namespace internal

namespace {

// Counts a delivery from its start to its end, however it ends.
class PendingGuard {
 public:
  explicit PendingGuard(std::shared_ptr<std::atomic<std::size_t>> counter)
      : counter_(std::move(counter)) {}
  // The moved-from guard is left with a null counter and its destructor skips the decrement, so a
  // count passed along into the coroutine drops once.
  PendingGuard(PendingGuard&& other) noexcept : counter_(std::move(other.counter_)) {}
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;
  PendingGuard& operator=(PendingGuard&&) = delete;
  ~PendingGuard() {
    if (counter_) counter_->fetch_sub(1, std::memory_order_acq_rel);
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> counter_;
};

void log_handler_failure(const std::string& topic, const core::Uuid& event_id) {
  RUDIVIR_LOG(core::LogLevel::Error, kLogTarget,
              "event handler panicked; this subscriber did not receive the event",
              {"topic", topic}, {"event_id", event_id.hyphenated()});
}

// One delivery: owns its event copy, a reference to the handler and the topic.
asio::awaitable<void> deliver(DomainEvent event, EventHandler handler, std::string topic,
                              PendingGuard guard) {
  (void)guard;
  // Copied out first, because the event is moved into the handler before a failure could be
  // logged.
  const core::Uuid event_id = event.id;
  bool failed = false;
  // Covers both the call that creates the handler's coroutine and the await that runs it, so a
  // throw from either ends up as the same log entry.
  try {
    auto completion = (*handler)(std::move(event));
    co_await std::move(completion);
  } catch (...) {
    failed = true;
  }
  // Logged outside the handler so the failure ends this delivery only.
  if (failed) log_handler_failure(topic, event_id);
}

}  // namespace

InMemoryEventBus::InMemoryEventBus()
    : shards_(std::make_shared<internal::SubscriptionShards>()),
      pending_(std::make_shared<std::atomic<std::size_t>>(0)) {}

InMemoryEventBus::~InMemoryEventBus() = default;

// Shards are locked in turn, not together; with concurrent changes the total may match no single
// moment.
std::size_t InMemoryEventBus::subscription_count() const {
  std::size_t total = 0;
  for (const auto& shard : shards_->shards) {
    std::shared_lock lock(shard.mu);
    total += shard.entries.size();
  }
  return total;
}

bool InMemoryEventBus::is_shutdown() const noexcept {
  return shut_down_.load(std::memory_order_seq_cst);
}

std::size_t InMemoryEventBus::pending_deliveries() const noexcept {
  return pending_->load(std::memory_order_acquire);
}

asio::awaitable<DomainEventBus::VoidResult> InMemoryEventBus::do_publish(DomainEvent event) {
  if (shut_down_.load(std::memory_order_seq_cst)) {
    co_return std::unexpected(EventBusError::shutdown());
  }
  auto executor = co_await asio::this_coro::executor;
  std::vector<internal::Subscription> matches;
  for (auto& shard : shards_->shards) {
    {
      std::shared_lock lock(shard.mu);
      for (const auto& [id, sub] : shard.entries) {
        // Copied, not referenced: an unsubscribe that comes after this scan does not call back the
        // delivery.
        if (sub.topic == event.topic) matches.push_back(sub);
      }
    }
    // Started outside the lock, so a handler that subscribes or unsubscribes can never
    // wait on a lock its own publisher holds.
    for (auto& sub : matches) {
      // Raised before the spawn, so the delivery is already counted when publish returns. The
      // guard takes over at once and gives the count back if spawning throws.
      pending_->fetch_add(1, std::memory_order_acq_rel);
      PendingGuard guard(pending_);
      // Each delivery on its own strand: handlers may race primitives, and one slow
      // handler must not hold up another.
      asio::co_spawn(asio::make_strand(executor),
                     deliver(event, std::move(sub.handler), std::move(sub.topic), std::move(guard)),
                     asio::detached);
    }
    // The entries were moved from; left in place, they would be delivered again with the next
    // shard's matches.
    matches.clear();
  }
  co_return VoidResult();
}

asio::awaitable<DomainEventBus::IdResult> InMemoryEventBus::do_subscribe(std::string topic,
                                                                         EventHandler handler) {
  if (shut_down_.load(std::memory_order_seq_cst)) {
    co_return std::unexpected(EventBusError::shutdown());
  }
  const core::Uuid id = fresh_event_uuid();
  auto& shard = shards_->shard_for(id);
  {
    std::unique_lock lock(shard.mu);
    shard.entries.emplace(id, internal::Subscription{std::move(topic), std::move(handler)});
  }
  co_return id;
}

asio::awaitable<DomainEventBus::VoidResult> InMemoryEventBus::do_unsubscribe(
    core::Uuid subscription_id) {
  auto& shard = shards_->shard_for(subscription_id);
  internal::Subscription removed;
  {
    std::unique_lock lock(shard.mu);
    auto it = shard.entries.find(subscription_id);
    if (it == shard.entries.end()) {
      co_return std::unexpected(EventBusError::subscription_not_found(subscription_id));
    }
    removed = std::move(it->second);
    shard.entries.erase(it);
  }
  // The handler reference is released here, outside the lock.
  co_return VoidResult();
}

asio::awaitable<DomainEventBus::VoidResult> InMemoryEventBus::do_shutdown() {
  shut_down_.store(true, std::memory_order_seq_cst);
  for (auto& shard : shards_->shards) {
    // Swapped out under the lock but destroyed after it, so handler destructors run without the
    // shard locked.
    std::unordered_map<core::Uuid, internal::Subscription> dropped;
    {
      std::unique_lock lock(shard.mu);
      dropped.swap(shard.entries);
    }
  }
  co_return VoidResult();
}

}  // namespace rudivir::events
