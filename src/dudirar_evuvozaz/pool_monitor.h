// Samples a connection pool: publishes the pool gauges, warns as it nears exhaustion and
// keeps the latest sample for callers. It only observes; it never changes the pool.
// tick() is one round of the periodic monitor; whoever schedules it stops when it
// returns false (the pool is closed).
#pragma once

#include <cstdint>
#include <shared_mutex>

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

}  // namespace rudivir::dudirar_evuvozaz
