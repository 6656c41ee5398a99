// The handler registry as the platform publishes it: an immutable snapshot per
// registration, and the slot that holds the current one for readers that outlive the
// router build (the MCP endpoint lists and calls handlers registered later, too).
//
//   auto slot = std::make_shared<RegistrySlot>();
//   slot->publish(next);
//   auto snap = slot->snapshot();   // a shared reference, taken under a short read lock
#pragma once

#include "orlan/platform/handler.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace rudivir::orlan {

struct RegistrySnapshot {
  std::vector<std::shared_ptr<const HandlerEntry>> handlers;
  std::vector<std::shared_ptr<const ExtractHandlerEntry>> extract_handlers;
  std::vector<std::shared_ptr<const EndpointEntry>> endpoints;
  std::uint64_t generation = 0;
};

class RegistrySlot {
 public:
  RegistrySlot() : current_(std::make_shared<const RegistrySnapshot>()) {}
  std::shared_ptr<const RegistrySnapshot> snapshot() const {
    std::shared_lock lock(mutex_);
    return current_;
  }
  void publish(std::shared_ptr<const RegistrySnapshot> next) {
    std::unique_lock lock(mutex_);
    current_.swap(next);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const RegistrySnapshot> current_;
};

// An owner's slot: a copy of the owner gets a slot of its own holding the same snapshot, so
// registrations on one copy never show through the other's readers.
class OwnedRegistrySlot {
 public:
  OwnedRegistrySlot() : slot_(std::make_shared<RegistrySlot>()) {}
  OwnedRegistrySlot(const OwnedRegistrySlot& other) : OwnedRegistrySlot() { slot_->publish(other.slot_->snapshot()); }
  OwnedRegistrySlot& operator=(const OwnedRegistrySlot& other) {
    if (this != &other) {
      slot_ = std::make_shared<RegistrySlot>();
      slot_->publish(other.slot_->snapshot());
    }
    return *this;
  }
  OwnedRegistrySlot(OwnedRegistrySlot&&) noexcept = default;
  OwnedRegistrySlot& operator=(OwnedRegistrySlot&&) noexcept = default;

  const std::shared_ptr<RegistrySlot>& get() const noexcept { return slot_; }

 private:
  std::shared_ptr<RegistrySlot> slot_;
};

}  // namespace rudivir::orlan
