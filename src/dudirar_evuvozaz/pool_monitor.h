// Samples a connection pool: publishes the pool gauges, warns as it nears exhaustion and
// keeps the latest sample for callers. It only observes; it never changes the pool.
// tick() is one round of the periodic monitor; whoever schedules it stops when it
// returns false (the pool is closed).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "sql/pool.h"

namespace rudivir::dudirar_evuvozaz {

struct PoolMetrics {
  double utilization_pct = 0.0;  // checked-out share of the maximum, 0 to 100
  std::uint32_t active = 0;
  std::uint32_t idle = 0;
  std::uint32_t max_connections = 0;
  std::uint32_t min_connections = 0;

  static PoolMetrics sample(const sql::Pool& pool);
};

class PoolMonitor {
 public:
  // Takes a first sample at once, so metrics() has a value from the start.
  explicit PoolMonitor(sql::Pool pool);
  bool tick();
  PoolMetrics metrics() const;

 private:
  sql::Pool pool_;
  mutable std::shared_mutex mu_;
  PoolMetrics latest_;
};

// A monitor that samples on a thread of its own every `interval` (on the monotonic clock,
// without drift) until the pool closes or stop() is called. The first sample is taken at
// construction; an interval that rounds to zero nanoseconds schedules nothing more.
class PeriodicPoolMonitor {
 public:
  PeriodicPoolMonitor(sql::Pool pool, std::chrono::nanoseconds interval);
  PeriodicPoolMonitor(const PeriodicPoolMonitor&) = delete;
  PeriodicPoolMonitor& operator=(const PeriodicPoolMonitor&) = delete;
  // Stops and joins the thread.
  ~PeriodicPoolMonitor();

  PoolMetrics metrics() const { return monitor_.metrics(); }
  // Ends the sampling and waits for the thread; safe twice.
  void stop();

 private:
  PoolMonitor monitor_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace rudivir::dudirar_evuvozaz
