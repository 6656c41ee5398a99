// A registry of outstanding connection checkouts tagged with a location, reporting those
// held for at least a threshold. scan() is one round of the periodic background scan.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/sharded_map.h"

namespace rudivir::dudirar_evuvozaz {

struct LeakRecord {
  std::chrono::nanoseconds held{0};
  std::uint64_t id = 0;
  std::string location;
};

class LeakDetector {
 public:
  explicit LeakDetector(std::chrono::nanoseconds threshold) : threshold_(threshold) {}

  std::uint64_t checkout(std::string_view location);
  // Unknown or already returned ids are ignored.
  void checkin(std::uint64_t id);
  // Checkouts held at least the threshold (equal counts), in visiting order.
  std::vector<LeakRecord> collect_leaks() const;
  std::size_t active_count() const { return checkouts_.size(); }
  // Logs a warning per leak and their total; the checkouts stay registered.
  std::vector<LeakRecord> scan() const;

 private:
  struct Record {
    std::string location;
    std::chrono::steady_clock::time_point at;
  };
  struct IdHash {
    std::size_t operator()(std::uint64_t id) const noexcept { return std::hash<std::uint64_t>()(id); }
  };
  std::atomic<std::uint64_t> next_id_{1};
  core::ShardedMap<std::uint64_t, Record, IdHash> checkouts_;
  std::chrono::nanoseconds threshold_;
};

// Checks out on creation and in on checkin() or destruction, whichever comes first.
class CheckoutGuard {
 public:
  CheckoutGuard(std::shared_ptr<LeakDetector> detector, std::string_view location)
      : detector_(std::move(detector)), id_(detector_->checkout(location)) {}
  CheckoutGuard(const CheckoutGuard&) = delete;
  CheckoutGuard& operator=(const CheckoutGuard&) = delete;
  ~CheckoutGuard() { checkin(); }
  void checkin() {
    if (!checked_in_) detector_->checkin(id_);
    checked_in_ = true;
  }
  std::uint64_t id() const noexcept { return id_; }

 private:
  std::shared_ptr<LeakDetector> detector_;
  std::uint64_t id_;
  bool checked_in_ = false;
};

}  // namespace rudivir::dudirar_evuvozaz
