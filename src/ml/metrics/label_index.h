// The label index of the classification metrics: a label's position in the
// class list, found by hashing its bit pattern (-0.0 folded onto 0.0), and the
// distinct-label collector that builds the class list in one hashed pass.
// Linear probing over power-of-two tables; NaN is never a label.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace rudivir::ml::metrics_internal {

inline std::uint64_t label_key(double label) noexcept { return std::bit_cast<std::uint64_t>(label == 0.0 ? 0.0 : label); }

inline std::size_t label_hash(std::uint64_t key) noexcept {
  key ^= key >> 33;
  key *= 0xff51afd7ed558ccdULL;
  key ^= key >> 33;
  return static_cast<std::size_t>(key);
}

// Open-addressing map from label key to a position.
class LabelTable {
 public:
  static constexpr std::size_t kMissing = std::numeric_limits<std::size_t>::max();

  explicit LabelTable(std::size_t expected = 8) { reset(expected); }

  std::size_t size() const noexcept { return count_; }

  std::size_t find(double label) const noexcept {
    if (label != label) return kMissing;
    const std::uint64_t key = label_key(label);
    for (std::size_t at = label_hash(key) & mask_;; at = (at + 1) & mask_) {
      if (slots_[at] == kMissing) return kMissing;
      if (keys_[at] == key) return slots_[at];
    }
  }

  // Adds `label` with `position` unless present; true when added.
  bool insert(double label, std::size_t position) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    const std::uint64_t key = label_key(label);
    for (std::size_t at = label_hash(key) & mask_;; at = (at + 1) & mask_) {
      if (slots_[at] == kMissing) {
        keys_[at] = key;
        slots_[at] = position;
        ++count_;
        return true;
      }
      if (keys_[at] == key) return false;
    }
  }

 private:
  void reset(std::size_t expected) {
    std::size_t capacity = 16;
    while (capacity < expected * 2) capacity <<= 1;
    mask_ = capacity - 1;
    keys_.assign(capacity, 0);
    slots_.assign(capacity, kMissing);
    count_ = 0;
  }
  void grow() {
    std::vector<std::uint64_t> keys = std::move(keys_);
    std::vector<std::size_t> slots = std::move(slots_);
    reset(slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (slots[i] == kMissing) continue;
      std::size_t at = label_hash(keys[i]) & mask_;
      while (slots_[at] != kMissing) at = (at + 1) & mask_;
      keys_[at] = keys[i];
      slots_[at] = slots[i];
      ++count_;
    }
  }

  std::size_t mask_ = 0;
  std::size_t count_ = 0;
  std::vector<std::uint64_t> keys_;
  std::vector<std::size_t> slots_;
};

// The class list and its index: distinct labels in ascending order.
struct Classes {
  std::vector<double> labels;
  LabelTable index;
};

template <typename View>
Classes collect_classes(const View& a, const View& b) {
  LabelTable seen;
  std::vector<double> labels;
  auto add = [&](const View& v) {
    double last = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = 0; i < v.size; ++i) {
      const double x = v[i];
      if (x != x || x == last) continue;  // runs of one label are common
      last = x;
      if (seen.insert(x, labels.size())) labels.push_back(x);
    }
  };
  add(a);
  add(b);
  std::sort(labels.begin(), labels.end());
  LabelTable index(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) index.insert(labels[i], i);
  return {std::move(labels), std::move(index)};
}

}  // namespace rudivir::ml::metrics_internal
