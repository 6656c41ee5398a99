// Test transformers for the composites: a column scaler that can fail, wait,
// answer sparse, count its fits and note the thread it ran on.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ml/core/dataset.h"
#include "ml/core/matrix.h"
#include "ml/core/transformer.h"

namespace rudivir::ml::testing {

// Builds small matrices from nested literal rows, and supplies a scaling transformer whose
// failures, delays, sparse output and shape changes are set through plain fields. Fitting copies
// the configured object, marks the copy fitted and runs its transform, so the original stays
// unfitted and a successful fit also counts as one transform. Copies share one Probe, so a test
// holding that pointer still sees the counts after the step has moved into a composite. The width
// comes from the first row, so the rows must be equally long.
inline Matrix rows_of(std::initializer_list<std::initializer_list<double>> rows) {
  Matrix m(rows.size(), rows.size() == 0 ? 0 : rows.begin()->size());
  std::size_t i = 0;
  for (const auto& row : rows) {
    std::size_t j = 0;
    for (double v : row) m(i, j++) = v;
    ++i;
  }
  return m;
}

struct Probe {
  std::atomic<int> fits{0};
  std::atomic<int> transforms{0};
  std::atomic<std::thread::id> fit_thread{};
};

struct ScaleBy final : DynTransformer {
  double factor = 1.0;
  std::optional<std::string> fail;  // fit fails with InvalidInput of this text
  std::chrono::milliseconds wait{0};
  bool sparse_out = false;
  bool serial = false;
  int reshape_later = 0;  // transforms after the fit's: +1 adds a zero column, -1 drops the last row
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  bool fitted = false;

  std::expected<Fitted, MlError> dyn_fit_transform(const Dataset& x, std::optional<VectorView>) const override {
    // Counted and noted before the wait and the failure, so a fit that fails still shows up in the
    // probe.
    probe->fits.fetch_add(1);
    probe->fit_thread.store(std::this_thread::get_id());
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
    if (fail) return std::unexpected(MlError::invalid_input(*fail));
    auto copy = std::make_unique<ScaleBy>(*this);
    copy->fitted = true;
    auto out = copy->dyn_transform(x);
    if (!out) return std::unexpected(out.error());
    return Fitted{std::move(copy), std::move(*out)};
  }
  std::expected<Dataset, MlError> dyn_transform(const Dataset& x) const override {
    if (!fitted) return std::unexpected(not_fitted());
    const Dataset dense = x.to_dense();
    Matrix m = *dense.dense_matrix();
    for (double& v : m.data) v *= factor;
    // fetch_add returns the count before the increment: the fit's own transform sees 0 and keeps
    // its shape, the next sees 1 and is reshaped. The count lives in the shared probe, so copies
    // advance it together.
    if (probe->transforms.fetch_add(1) > 0 && reshape_later != 0) m = reshaped(m);
    if (!sparse_out) return Dataset::dense(std::move(m));
    // offsets starts with 0 and gains one end per row: {{-1, -2}, {-3, 0}} gives offsets 0, 2, 3
    // and indices 0, 1, 0.
    SparseMatrix s{m.rows, m.cols, SparseOrder::RowMajor, {0}, {}, {}};
    for (std::size_t i = 0; i < m.rows; ++i) {
      for (std::size_t j = 0; j < m.cols; ++j) {
        if (m(i, j) != 0.0) {
          s.indices.push_back(j);
          s.values.push_back(m(i, j));
        }
      }
      s.offsets.push_back(s.indices.size());
    }
    return *Dataset::sparse(std::move(s));
  }
  std::unique_ptr<DynTransformer> clone_box() const override { return std::make_unique<ScaleBy>(*this); }

  Matrix reshaped(const Matrix& m) const {
    // Needs at least one row, since rows - 1 is unsigned. The data is row-major, so the last row
    // is the final cols values.
    if (reshape_later < 0) return Matrix(m.rows - 1, m.cols, MatrixStorage(m.data.begin(), m.data.end() - static_cast<std::ptrdiff_t>(m.cols)));
    Matrix wider(m.rows, m.cols + 1);
    for (std::size_t i = 0; i < m.rows; ++i)
      for (std::size_t j = 0; j < m.cols; ++j) wider(i, j) = m(i, j);
    return wider;
  }
  bool serial_only() const override { return serial; }

  // Fields are copied by hand, so a new one must be added here or the copies made by fitting and
  // clone_box lose its setting.
  ScaleBy(const ScaleBy& other)
      : factor(other.factor),
        fail(other.fail),
        wait(other.wait),
        sparse_out(other.sparse_out),
        serial(other.serial),
        reshape_later(other.reshape_later),
        probe(other.probe),
        fitted(other.fitted) {}
  explicit ScaleBy(double f = 1.0) : factor(f) {}
};

inline std::unique_ptr<ScaleBy> scale_by(double factor) { return std::make_unique<ScaleBy>(factor); }

}  // namespace rudivir::ml::testing
