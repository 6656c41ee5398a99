/*
 * Fits a set of transformers, each on its own columns of one dataset, and lays their outputs side
 * by side, optionally followed by the unselected columns. Fitting turns selectors into column
 * indices, fits the entries, and stacks the outputs in entry order. The fitted object keeps those
 * indices and the output widths, so transform works by position and checks the number of columns,
 * not their names. It writes outputs straight into a preallocated result and falls back to
 * stacking once a shape differs.
 */
#include "ml/pipeline/column_transformer.h"

#include <string>

#include "ml/pipeline/internal/dense_parts.h"
#include "ml/pipeline/internal/entry_fits.h"
#include "ml/pipeline/stacking.h"

namespace rudivir::ml {

namespace {

using pipeline_internal::DenseParts;

// Indices come back in the selector's order with repeats kept, so {2, 0, 2} gives three columns.
// An index equal to the column count is already out of range. A name that occurs twice in the
// dataset resolves to its first column.
std::expected<std::vector<std::size_t>, MlError> resolve(const ColumnSelector& selector, const Dataset& x) {
  const std::size_t n = x.n_cols();
  if (const auto* by_index = std::get_if<ColumnsByIndex>(&selector)) {
    for (std::size_t index : by_index->indices) {
      if (index >= n) {
        return std::unexpected(MlError::invalid_input("column index " + std::to_string(index) +
                                                      " out of range (n_features=" + std::to_string(n) + ")"));
      }
    }
    return by_index->indices;
  }
  const auto& names = std::get<ColumnsByName>(selector).names;
  const auto& known = x.feature_names();
  if (!known) return std::unexpected(MlError::invalid_input("ColumnSelector::ByName requires feature names in DataSet"));
  std::vector<std::size_t> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    std::size_t found = known->size();
    for (std::size_t j = 0; j < known->size(); ++j) {
      if ((*known)[j] == name) {
        found = j;
        break;
      }
    }
    if (found == known->size()) return std::unexpected(MlError::invalid_input("feature name '" + name + "' not found"));
    out.push_back(found);
  }
  return out;
}

// The unselected columns in ascending order.
std::vector<std::size_t> unmarked(std::size_t n, const std::vector<std::vector<std::size_t>>& resolved) {
  // A column picked by several entries is simply marked again: with 4 columns and entries {2} and
  // {0, 2}, the result is {1, 3}.
  std::vector<bool> marked(n, false);
  for (const auto& indices : resolved)
    for (std::size_t index : indices) marked[index] = true;
  std::vector<std::size_t> out;
  for (std::size_t j = 0; j < n; ++j)
    if (!marked[j]) out.push_back(j);
  return out;
}

// The entries' outputs, then (with passthrough) the unselected columns, side by
// side. select(indices) gives the matrix of those input columns.
template <typename Select>
std::expected<Dataset, MlError> stack(DenseParts& parts, Remainder remainder,
                                      const std::vector<std::size_t>& remainder_indices, Select&& select) {
  // Declared outside the branch because parts hands out views, and the matrix behind them has to
  // last through hstack_outputs.
  Matrix passthrough;
  if (remainder == Remainder::Passthrough && !remainder_indices.empty()) {
    auto selected = select(remainder_indices);
    if (!selected) return std::unexpected(selected.error());
    passthrough = std::move(*selected);
    parts.add(passthrough);
  }
  auto stacked = hstack_outputs(parts.views(), EmptyWidth::Shortcut);
  if (!stacked) return std::unexpected(stacked.error());
  return Dataset::dense(std::move(*stacked));
}

// The lambda holds x by reference, so it must not outlive the dataset; both callers use it up
// before they return.
auto columns_of(const Dataset& x) {
  return [&x](const std::vector<std::size_t>& indices) { return select_column_matrix(x, indices); };
}

}  // namespace

std::expected<ColumnTransformer::Fitted, MlError> ColumnTransformer::fit_transform(
    const Dataset& x, std::optional<VectorView> y) const {
  const std::size_t n_entries = transformers.size();
  // Resolving the selectors before the first fit means a bad index or name is reported without any
  // fitting work done.
  std::vector<std::vector<std::size_t>> resolved;
  resolved.reserve(n_entries);
  bool any_serial = false;
  for (const ColumnEntry& entry : transformers) {
    auto indices = resolve(entry.selector, x);
    if (!indices) return std::unexpected(indices.error());
    resolved.push_back(std::move(*indices));
    any_serial = any_serial || entry.transformer->serial_only();
  }
  std::vector<std::size_t> remainder_indices = unmarked(x.n_cols(), resolved);

  // One serial entry sets the flag for the whole set: the choice is made once for all entries, not
  // entry by entry.
  const bool on_pool = pipeline_internal::fits_on_pool(parallelism, any_serial);
  std::vector<pipeline_internal::FitOutcome> outcomes =
      pipeline_internal::fit_all(n_entries, on_pool, [&](std::size_t i) -> pipeline_internal::FitOutcome {
        auto sub = select_columns(x, resolved[i]);
        if (!sub) return std::unexpected(sub.error());
        return transformers[i].transformer->dyn_fit_transform(*sub, y);
      });
  if (const MlError* failure = pipeline_internal::first_failure(outcomes)) return std::unexpected(*failure);

  FittedColumnTransformer fitted;
  fitted.entries.reserve(n_entries);
  DenseParts parts;
  for (std::size_t i = 0; i < n_entries; ++i) {
    // The data stays in outcomes, which outlives the stack call, while the transformer and the
    // indices are moved out; the recorded width is read from that data.
    parts.add(outcomes[i]->data);
    fitted.entries.push_back({transformers[i].name, std::move(outcomes[i]->transformer), std::move(resolved[i]),
                              outcomes[i]->data.n_cols()});
  }
  // remainder_indices is still needed here, so it is moved into the fitted object only afterwards.
  auto output = stack(parts, remainder, remainder_indices, columns_of(x));
  if (!output) return std::unexpected(output.error());
  fitted.remainder_indices = std::move(remainder_indices);
  fitted.n_features_in = x.n_cols();
  fitted.remainder = remainder;
  return Fitted{std::move(fitted), std::move(*output)};
}

// select(indices) gives the matrix of those input columns, or the dense-input
// error. Each entry's output is copied into its band of the result as soon as it
// is made, while the outputs have the rows of x and the widths they had at fit,
// so one output at a time is alive beside the result; an output of another shape
// sends the rest through the general stacking, which gives the same result or
// the same error.
template <typename Select>
std::expected<Dataset, MlError> FittedColumnTransformer::transform_columns(std::size_t n_rows, std::size_t n_cols,
                                                                           Select&& select) const {
  if (n_cols != n_features_in) {
    return std::unexpected(MlError::dimension_mismatch(std::to_string(n_features_in) + " features",
                                                       std::to_string(n_cols) + " features"));
  }
  const bool passthrough = remainder == Remainder::Passthrough && !remainder_indices.empty();
  std::size_t total = passthrough ? remainder_indices.size() : 0;
  for (const FittedColumnEntry& entry : entries) total += entry.output_cols;
  // With entry widths 2 and 3 plus one passthrough column the result has 6 columns, and the bands
  // start at 0, 2 and 5. With neither entries nor passthrough it is 0 x 0.
  Matrix result(entries.empty() && !passthrough ? 0 : n_rows, total);
  std::size_t offset = 0;   // columns of the result filled so far
  std::size_t eager = 0;    // entries copied into the result
  std::vector<Dataset> rest;  // the outputs after the first of another shape
  for (const FittedColumnEntry& entry : entries) {
    auto sub = select(entry.indices);
    if (!sub) return std::unexpected(sub.error());
    auto out = entry.transformer->dyn_transform(Dataset::dense(std::move(*sub)));
    if (!out) return std::unexpected(out.error());
    // The rest.empty() test keeps the column order: once an output has gone to rest, later ones
    // follow it even if their own shape fits, because their offset can no longer be relied on.
    if (rest.empty() && out->n_rows() == n_rows && out->n_cols() == entry.output_cols) {
      // Keeps the converted form of a non-dense output alive while part points into it; for a
      // dense output it is an empty placeholder.
      const Dataset dense = out->is_dense() ? Dataset::dense(Matrix()) : out->to_dense();
      const MatrixView part = out->is_dense() ? out->dense_matrix()->view() : dense.dense_matrix()->view();
      copy_band(part, result, offset);
      offset += part.cols;
      ++eager;
      continue;
    }
    rest.push_back(std::move(*out));
  }
  if (rest.empty()) {
    if (passthrough) {
      auto selected = select(remainder_indices);
      if (!selected) return std::unexpected(selected.error());
      copy_band(selected->view(), result, offset);
    }
    return Dataset::dense(std::move(result));
  }
  DenseParts parts;
  // Views the filled left part of result as one block: with total 6 and offset 2, a row is 2
  // values wide and the next one starts 6 values on. Testing eager rather than offset also covers
  // copied outputs of zero width.
  if (eager > 0) parts.add_view({result.data.data(), n_rows, offset, static_cast<std::ptrdiff_t>(total), 1});
  for (const Dataset& out : rest) parts.add(out);
  // stack selects and appends the passthrough columns itself, so they are not copied into result
  // on this path.
  return stack(parts, remainder, remainder_indices, select);
}

std::expected<Dataset, MlError> FittedColumnTransformer::transform(const Dataset& x) const {
  return transform_columns(x.n_rows(), x.n_cols(), columns_of(x));
}

std::expected<Dataset, MlError> FittedColumnTransformer::transform(MatrixView x) const {
  return transform_columns(x.rows, x.cols, [&](const std::vector<std::size_t>& indices) -> std::expected<Matrix, MlError> {
    return select_column_matrix(x, indices);
  });
}

}  // namespace rudivir::ml
