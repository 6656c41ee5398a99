// Buffers of long messages kept across calls (by the MCP transports, the HTTP server and
// the MCP mount): a message of a megabyte otherwise takes fresh memory each time, which the
// allocator hands back to the system after each call and faults in again for the next.
// Only buffers of kMinBytes to kMaxBytes of room are kept, at most kCount of them, so one
// huge message pins nothing.
// Safe to use from several threads at once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace rudivir::core {

class SpareBuffers {
 public:
  static constexpr std::size_t kMinBytes = 65'536;
  static constexpr std::size_t kMaxBytes = 4u << 20;
  static constexpr std::size_t kCount = 4;

  // The spare with the most room (empty text), or an empty string.
  std::string take_largest() {
    std::lock_guard lock(mu_);
    if (spares_.empty()) return {};
    auto largest = std::max_element(spares_.begin(), spares_.end(),
                                    [](const std::string& a, const std::string& b) { return a.capacity() < b.capacity(); });
    std::string out = std::move(*largest);
    spares_.erase(largest);
    out.clear();
    return out;
  }

  // A spare with room for `bytes` (empty text), or an empty string.
  std::string take(std::size_t bytes) {
    std::lock_guard lock(mu_);
    for (auto it = spares_.begin(); it != spares_.end(); ++it) {
      if (it->capacity() < bytes) continue;
      std::string out = std::move(*it);
      spares_.erase(it);
      out.clear();
      return out;
    }
    return {};
  }

  // Keeps `buffer` when its room is within the bounds; when full, the smallest gives way
  // to a larger one.
  void recycle(std::string buffer) {
    if (buffer.capacity() < kMinBytes || buffer.capacity() > kMaxBytes) return;
    std::lock_guard lock(mu_);
    if (spares_.size() < kCount) {
      spares_.push_back(std::move(buffer));
      return;
    }
    auto smallest = std::min_element(spares_.begin(), spares_.end(),
                                     [](const std::string& a, const std::string& b) { return a.capacity() < b.capacity(); });
    if (smallest->capacity() < buffer.capacity()) *smallest = std::move(buffer);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> spares_;
};

}  // namespace rudivir::core
