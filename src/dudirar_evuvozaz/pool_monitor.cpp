/*
 * Turns pool statistics into a sample, publishes it as gauges and logs it at a level set by
 * utilization. PeriodicPoolMonitor owns a PoolMonitor and a thread that calls tick() on a
 * schedule. The latest sample is guarded by the monitor's shared mutex, while a separate mutex and
 * condition variable carry the stop request.
 */
#include "dudirar_evuvozaz/pool_monitor.h"

#include <algorithm>
#include <mutex>

#include "core/log.h"
#include "dudirar_evuvozaz/observability.h"

namespace rudivir::dudirar_evuvozaz {
namespace {

std::uint32_t to_u32(std::uint64_t n) noexcept { return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX)); }

}  // namespace

PoolMetrics PoolMetrics::sample(const sql::Pool& pool) {
  const auto stats = pool.stats();
  PoolMetrics m;
  // An idle count above the open count yields 0 here; the bare difference would become a huge
  // unsigned number.
  m.active = to_u32(stats.open > stats.idle ? stats.open - stats.idle : 0);
  m.idle = to_u32(stats.idle);
  m.max_connections = to_u32(stats.max);
  m.min_connections = to_u32(pool.options().min_connections);
  // With 10 open, 2 idle and a maximum of 10, active is 8 and the result 80.0, which tick() logs
  // as a warning. A maximum of 0 gives 0.0 instead of a division by zero.
  m.utilization_pct =
      m.max_connections == 0 ? 0.0 : std::min(100.0, 100.0 * m.active / static_cast<double>(m.max_connections));
  return m;
}

PoolMonitor::PoolMonitor(sql::Pool pool) : pool_(std::move(pool)), latest_(PoolMetrics::sample(pool_)) {}

bool PoolMonitor::tick() {
  constexpr std::string_view kTarget = "dudirar_evuvozaz::pool_monitor";
  if (pool_.closed()) {
    RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "PoolMonitor stopping: pool is closed");
    return false;
  }
  const PoolMetrics m = PoolMetrics::sample(pool_);
  record_pool_gauges(m.active, m.idle, m.utilization_pct);
  if (m.utilization_pct >= 95.0) {
    RUDIVIR_LOG(core::LogLevel::Error, kTarget, "Pool utilization CRITICAL (>= 95%): near exhaustion",
                {"active", m.active}, {"idle", m.idle}, {"max", m.max_connections}, {"utilization_pct", m.utilization_pct});
  } else if (m.utilization_pct >= 80.0) {
    RUDIVIR_LOG(core::LogLevel::Warn, kTarget, "Pool utilization HIGH (>= 80%): consider increasing pool size",
                {"active", m.active}, {"idle", m.idle}, {"max", m.max_connections}, {"utilization_pct", m.utilization_pct});
  } else {
    RUDIVIR_LOG(core::LogLevel::Debug, kTarget, "Pool metrics snapshot", {"active", m.active}, {"idle", m.idle},
                {"max", m.max_connections}, {"utilization_pct", m.utilization_pct});
  }
  std::unique_lock lock(mu_);
  latest_ = m;
  return true;
}

PoolMetrics PoolMonitor::metrics() const {
  std::shared_lock lock(mu_);
  return latest_;
}

PeriodicPoolMonitor::PeriodicPoolMonitor(sql::Pool pool, std::chrono::nanoseconds interval)
    : monitor_(std::move(pool)) {
  if (interval.count() <= 0) return;
  thread_ = std::thread([this, interval] {
    auto next = std::chrono::steady_clock::now() + interval;
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (wake_.wait_until(lock, next, [&] { return stop_; })) break;
      // Sampling runs unlocked so that stop() can set its flag during a tick; its join still waits
      // for that tick to end.
      lock.unlock();
      const bool open = monitor_.tick();
      lock.lock();
      if (!open) break;
      next += interval;
    }
  });
}

PeriodicPoolMonitor::~PeriodicPoolMonitor() { stop(); }

void PeriodicPoolMonitor::stop() {
  {
    // Setting the flag under the mutex prevents a lost wake-up between the thread's predicate
    // check and its wait.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace rudivir::dudirar_evuvozaz
