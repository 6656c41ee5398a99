#include "ml/preprocessing/internal/category_index.h"

namespace rudivir::ml::preprocessing_internal {

namespace {

// A column is tabulated when its range is at most this many entries per category
// (plus a few), so the table grows with the categories, never with their values.
constexpr std::uint64_t kEntriesPerCategory = 4;
constexpr std::uint64_t kSpareEntries = 64;

}  // namespace

CategoryIndex::CategoryIndex(std::span<const std::vector<std::int64_t>> columns) {
  columns_.reserve(columns.size());
  std::size_t entries = 0;
  for (const std::vector<std::int64_t>& sorted : columns) {
    Column c{&sorted};
    if (!sorted.empty() && sorted.size() < kAbsent) {
      // The distance as an unsigned difference: exact for any two int64 values.
      const std::uint64_t distance =
          static_cast<std::uint64_t>(sorted.back()) - static_cast<std::uint64_t>(sorted.front());
      if (distance < kEntriesPerCategory * sorted.size() + kSpareEntries) {
        c.low = sorted.front();
        c.span = distance + 1;
        c.offset = entries;
        entries += static_cast<std::size_t>(c.span);
      }
    }
    columns_.push_back(c);
  }
  table_.assign(entries, kAbsent);
  for (const Column& c : columns_) {
    if (c.span == 0) continue;
    const std::vector<std::int64_t>& sorted = *c.sorted;
    for (std::size_t p = 0; p < sorted.size(); ++p) {
      const std::uint64_t at = static_cast<std::uint64_t>(sorted[p]) - static_cast<std::uint64_t>(c.low);
      table_[c.offset + at] = static_cast<std::uint32_t>(p);
    }
  }
}

}  // namespace rudivir::ml::preprocessing_internal
