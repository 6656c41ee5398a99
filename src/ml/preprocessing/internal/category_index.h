// Where values sit in the ascending category lists of an encoder's columns, for
// transforms that look up every element. A column whose categories span a short
// range of integers is read from a table indexed by the value (one load, no
// branch that depends on the data); any other by a binary search whose steps
// are conditional moves. Random categories defeat the branch predictor of a plain
// binary search on nearly every element; these lookups do not depend on it.
//
//   const CategoryIndex index(model.categories);      // once per transform call
//   std::size_t p = index.position(j, category_of(x(i, j)));   // kUnknown if absent
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ml/preprocessing/internal/sorted_categories.h"

namespace rudivir::ml::preprocessing_internal {

class CategoryIndex {
 public:
  // `columns` (each ascending and distinct) must outlive the index.
  explicit CategoryIndex(std::span<const std::vector<std::int64_t>> columns);

  // The position of `value` in column `column`'s list, or kUnknown.
  std::size_t position(std::size_t column, std::int64_t value) const noexcept {
    const Column& c = columns_[column];
    if (c.span == 0) return search(*c.sorted, value);
    const std::uint64_t at = static_cast<std::uint64_t>(value) - static_cast<std::uint64_t>(c.low);
    if (at >= c.span) return kUnknown;
    const std::uint32_t p = table_[c.offset + at];
    return p == kAbsent ? kUnknown : p;
  }

 private:
  static constexpr std::uint32_t kAbsent = UINT32_MAX;

  struct Column {
    const std::vector<std::int64_t>* sorted;
    std::int64_t low = 0;     // the smallest category
    std::uint64_t span = 0;   // table entries from `low` on; 0: searched instead
    std::size_t offset = 0;   // the first entry in table_
  };

  static std::size_t search(const std::vector<std::int64_t>& sorted, std::int64_t value) noexcept {
    std::size_t n = sorted.size();
    if (n == 0) return kUnknown;
    const std::int64_t* base = sorted.data();
    // The last element <= value (the first when none is): halves taken by a
    // select, not a branch.
    while (n > 1) {
      const std::size_t half = n / 2;
      base = base[half] <= value ? base + half : base;
      n -= half;
    }
    return *base == value ? static_cast<std::size_t>(base - sorted.data()) : kUnknown;
  }

  std::vector<Column> columns_;
  std::vector<std::uint32_t> table_;
};

}  // namespace rudivir::ml::preprocessing_internal
