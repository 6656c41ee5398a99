/*
 * Learns the integer categories of each column and turns matrices into indicator blocks or
 * category ranks. Both fits work on columns in parallel and leave one ascending list per feature;
 * a category's position in that list decides its output column or its rank. The transforms look
 * positions up through a CategoryIndex and fill row chunks of the caller's buffer in parallel.
 * Unknown categories are collected during that pass and reported only after it, so a transform
 * that fails on one has already written to the buffer.
 */
#include "ml/preprocessing/categorical_encoders.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "ml/core/parallel.h"
#include "ml/preprocessing/category.h"
#include "ml/preprocessing/internal/category_index.h"
#include "ml/preprocessing/internal/columns.h"
#include "ml/preprocessing/internal/sorted_categories.h"

namespace rudivir::ml {

namespace {

using preprocessing_internal::kUnknown;

MlError unknown_category(std::int64_t category, std::size_t feature) {
  return MlError::invalid_input("unknown category " + std::to_string(category) + " in feature " +
                                std::to_string(feature));
}

std::vector<std::int64_t> categories_of_column(MatrixView x, std::size_t j) {
  std::vector<std::int64_t> out(x.rows);
  for (std::size_t i = 0; i < x.rows; ++i) out[i] = category_of(x(i, j));
  return out;
}

// Each distinct category of one column with its count, ascending. Categories
// within a span of at most twice the rows (small codes, the usual case) are
// counted in a table of that span; others are sorted.
std::vector<std::pair<std::int64_t, std::size_t>> category_counts(MatrixView x, std::size_t j) {
  std::vector<std::int64_t> values = categories_of_column(x, j);
  std::vector<std::pair<std::int64_t, std::size_t>> counts;
  // With no rows minmax_element would return end iterators, which must not be dereferenced below.
  if (values.empty()) return counts;
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  const std::int64_t lowest = *low;
  // The span as unsigned: high - low may not fit a signed 64-bit integer.
  const std::uint64_t span = static_cast<std::uint64_t>(*high) - static_cast<std::uint64_t>(lowest);
  // Four rows holding 1, 3, 3, 8 have span 7, below 8, and use a table of 8 entries. Two rows
  // holding 0 and 100 have span 100, not below 4, and are sorted.
  if (span < 2 * static_cast<std::uint64_t>(values.size())) {
    std::vector<std::size_t> table(static_cast<std::size_t>(span) + 1, 0);
    // Unsigned subtraction gives the right index for negative categories too: with lowest -2, the
    // value 1 lands at 3. The loop below adds lowest back the same way.
    for (const std::int64_t v : values) ++table[static_cast<std::uint64_t>(v) - static_cast<std::uint64_t>(lowest)];
    for (std::size_t k = 0; k < table.size(); ++k)
      if (table[k] != 0)
        counts.emplace_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(lowest) + k), table[k]);
    return counts;
  }
  std::sort(values.begin(), values.end());
  for (const std::int64_t v : values) {
    // Equal values are neighbours after the sort, so comparing with the last entry is enough to
    // find a new category.
    if (counts.empty() || counts.back().first != v) counts.emplace_back(v, 0);
    ++counts.back().second;
  }
  return counts;
}

// The kept categories of one column, ascending.
std::vector<std::int64_t> kept_categories(const OneHotEncoder& config, MatrixView x, std::size_t j) {
  std::vector<std::pair<std::int64_t, std::size_t>> counts = category_counts(x, j);  // ascending categories
  if (config.min_category_frequency) {
    const double f = *config.min_category_frequency;
    // A share of 0.25 over 10 rows gives ceil(2.5) = 3, and a setting of 3.7 gives 3. Exactly 1.0
    // is a count of one row, not the share of all rows.
    const double threshold = f < 1.0 ? std::ceil(f * static_cast<double>(x.rows)) : std::floor(f);
    // The negated comparison matters for a NaN setting: every comparison with it is false, so all
    // categories are removed.
    std::erase_if(counts, [&](const auto& c) { return !(static_cast<double>(c.second) >= threshold); });
  }
  if (config.max_categories_per_feature && counts.size() > *config.max_categories_per_feature) {
    // Stability settles ties, as the counts arrive in ascending category order. With a limit of 2,
    // categories 1, 4, 7 seen 2, 5, 2 times are ordered 4, 1, 7, and 7 is cut.
    std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    counts.resize(*config.max_categories_per_feature);
    // Restores ascending category order, which the index's binary search and the column order of
    // the output depend on.
    std::sort(counts.begin(), counts.end());
  }
  std::vector<std::int64_t> out;
  out.reserve(counts.size());
  for (const auto& c : counts) out.push_back(c.first);
  return out;
}

// The first unknown category in column order (features in order, rows within
// each) that row chunks working in parallel met: each chunk keeps its own first,
// and the merge keeps the least, so the answer does not depend on the threads.
struct FirstUnknown {
  struct Cell {
    // An empty cell must order after every real one, because keep_first and merge both take
    // whichever comes first.
    std::size_t column = kUnknown;
    std::size_t row = kUnknown;
    bool found() const { return column != kUnknown; }
    bool before(const Cell& other) const {
      return column < other.column || (column == other.column && row < other.row);
    }
    // Chunks walk row by row, so a later find can still come first in column order: row 5 of
    // column 1 replaces row 0 of column 2.
    void keep_first(std::size_t j, std::size_t i) {
      if (Cell{j, i}.before(*this)) *this = Cell{j, i};
    }
  };
  std::mutex lock;
  Cell cell;

  void merge(const Cell& found) {
    if (!found.found()) return;
    std::lock_guard<std::mutex> guard(lock);
    if (found.before(cell)) cell = found;
  }
};

// Whether feature j's first category has no column.
bool drops_first(DropMode mode, std::size_t categories) {
  // The count is of kept categories, after the frequency and size limits. Under First a feature
  // with a single kept category therefore gets no column at all.
  return (mode == DropMode::First && categories > 0) || (mode == DropMode::IfBinary && categories == 2);
}

}  // namespace

std::expected<OneHotEncoderModel, MlError> OneHotEncoder::fit(MatrixView x) const {
  for (std::size_t j = 0; j < x.cols; ++j)
    for (std::size_t i = 0; i < x.rows; ++i)
      if (!std::isfinite(x(i, j))) return std::unexpected(MlError::invalid_input("OneHotEncoder does not support NaN or Inf values"));
  OneHotEncoderModel model{std::vector<std::vector<std::int64_t>>(x.cols), x.cols, ignore_unknown, drop_mode};
  // Each task assigns only its own element of a vector sized beforehand, so no lock is needed.
  parallel::for_each(x.cols, [&](std::size_t j) { model.categories[j] = kept_categories(*this, x, j); });
  return model;
}

std::size_t OneHotEncoderModel::output_width() const {
  std::size_t width = 0;
  // The subtraction cannot wrap, since drops_first is true only when there is at least one
  // category.
  for (const auto& c : categories) width += c.size() - (drops_first(drop_mode, c.size()) ? 1 : 0);
  return width;
}

std::expected<Matrix, MlError> OneHotEncoderModel::transform(MatrixView x) const {
  Matrix out(x.rows, output_width());
  if (auto ok = transform_into(x, out.data.data()); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<void, MlError> OneHotEncoderModel::transform_into(MatrixView x, double* out) const {
  // Must come first: the loops below index the model's per-feature lists by the columns of x.
  if (auto ok = preprocessing_internal::check_features(n_features_in, x.cols); !ok) return ok;
  // The fit's refusal of a non-finite value, naming the row.
  for (std::size_t i = 0; i < x.rows; ++i) {
    for (std::size_t j = 0; j < x.cols; ++j) {
      // Without this test category_of would read NaN as 0 and clamp an infinity to an integer, and
      // either could match a kept category.
      if (!std::isfinite(x(i, j))) {
        return std::unexpected(MlError::invalid_input("OneHotEncoder does not support NaN or Inf values (row " +
                                                      std::to_string(i) + ")"));
      }
    }
  }
  const std::size_t width = output_width();
  // Each feature's first output column, and how far its codes shift left.
  std::vector<std::size_t> block(x.cols);
  std::vector<std::size_t> dropped(x.cols);
  // With 3 and 2 categories under First, both features drop one: the blocks start at 0 and 2, and
  // the width is 3.
  for (std::size_t j = 0, at = 0; j < x.cols; ++j) {
    dropped[j] = drops_first(drop_mode, categories[j].size()) ? 1 : 0;
    block[j] = at;
    at += categories[j].size() - dropped[j];
  }
  const preprocessing_internal::CategoryIndex index(categories);
  FirstUnknown first;
  preprocessing_internal::for_row_chunks(x.rows, [&](std::size_t begin, std::size_t end) {
    FirstUnknown::Cell found;
    for (std::size_t i = begin; i < end; ++i) {
      // The row is cleared where it is then marked, while its lines are at hand.
      double* row = out + i * width;
      std::fill(row, row + width, 0.0);
      for (std::size_t j = 0; j < x.cols; ++j) {
        const std::size_t p = index.position(j, category_of(x(i, j)));
        if (p == kUnknown) {
          // The scan goes on after an unknown category, since a later row may hold one in an
          // earlier column. The block stays zero from the fill above.
          found.keep_first(j, i);
          continue;
        }
        // A dropped category leaves its block all zero. Otherwise the position shifts left by one:
        // position 2 in a block starting at 0 marks column 1.
        if (p < dropped[j]) continue;
        row[block[j] + p - dropped[j]] = 1.0;
      }
    }
    first.merge(found);
  });
  // The chunks keep only the cell, so the category for the message is read from x again.
  if (first.cell.found() && !ignore_unknown) {
    return std::unexpected(unknown_category(category_of(x(first.cell.row, first.cell.column)), first.cell.column));
  }
  return {};
}

OrdinalEncoderModel OrdinalEncoder::fit(MatrixView x) const {
  OrdinalEncoderModel model{std::vector<std::vector<std::int64_t>>(x.cols), x.cols, unknown_as_nan};
  parallel::for_each(x.cols, [&](std::size_t j) {
    // Every distinct category is kept, and its position becomes the code: a column of 10, 30, 20
    // is later encoded as 0, 2, 1.
    model.categories[j] = preprocessing_internal::distinct_sorted(categories_of_column(x, j));
  });
  return model;
}

std::expected<Matrix, MlError> OrdinalEncoderModel::transform(MatrixView x) const {
  Matrix out(x.rows, x.cols);
  if (auto ok = transform_into(x, out.data.data()); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<void, MlError> OrdinalEncoderModel::transform_into(MatrixView x, double* out) const {
  if (auto ok = preprocessing_internal::check_features(n_features_in, x.cols); !ok) return ok;
  const std::size_t d = x.cols;
  const preprocessing_internal::CategoryIndex index(categories);
  FirstUnknown first;
  preprocessing_internal::for_row_chunks(x.rows, [&](std::size_t begin, std::size_t end) {
    FirstUnknown::Cell found;
    for (std::size_t i = begin; i < end; ++i) {
      for (std::size_t j = 0; j < d; ++j) {
        const std::size_t p = index.position(j, category_of(x(i, j)));
        if (p == kUnknown) {
          found.keep_first(j, i);
          // Written whether or not unknown_as_nan is set; the flag only decides, after all chunks
          // are merged, if the call reports an error.
          out[i * d + j] = std::numeric_limits<double>::quiet_NaN();
        } else {
          out[i * d + j] = static_cast<double>(p);
        }
      }
    }
    first.merge(found);
  });
  if (first.cell.found() && !unknown_as_nan) {
    return std::unexpected(unknown_category(category_of(x(first.cell.row, first.cell.column)), first.cell.column));
  }
  return {};
}

}  // namespace rudivir::ml
