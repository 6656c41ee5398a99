// A clock the governance tests move by hand.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "morvel_agents/governance/common.h"

namespace rudivir::morvel_agents::governance_testing {

// Copies of this struct share one counter through the pointer, so a clock already handed to a
// component follows later advances.
struct ManualClock {
  std::shared_ptr<std::atomic<std::int64_t>> nanos = std::make_shared<std::atomic<std::int64_t>>(1'767'225'600'000'000'000);

  GovernanceClock clock() const {
    return [n = nanos] {
      // A single load feeds both parts, so seconds and nanoseconds belong to the same instant.
      const std::int64_t v = n->load();
      return core::Timestamp{v / 1'000'000'000, static_cast<std::uint32_t>(v % 1'000'000'000)};
    };
  }
  core::Timestamp now() const { return clock()(); }
  void advance_secs(std::int64_t s) { nanos->fetch_add(s * 1'000'000'000); }
  void advance_nanos(std::int64_t n) { nanos->fetch_add(n); }
};

// Bytes 6 and 8 carry the version 4 and variant bits.
inline core::Uuid uuid(std::uint8_t last) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[6] = 0x40;
  bytes[8] = 0x80;
  bytes[15] = last;
  return core::Uuid(bytes);
}

}  // namespace rudivir::morvel_agents::governance_testing
