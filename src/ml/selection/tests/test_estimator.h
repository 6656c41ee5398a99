// A tiny estimator for the selection tests: it predicts `scale` times column 1
// of x plus `offset`, and can be told to fail. Column 0 of x holds each row's
// original index, so a fit can see which rows it was given.
//   scale (Float, 1), offset (Float, 0): the prediction;
//   need_rows (Int, 0): the fit fails with "training lacks row {i}" for the
//     smallest i < need_rows missing from the training rows;
//   fail (Int, 0): when not 0, the fit fails with "fail {fail}".
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ml/core/estimator.h"

namespace rudivir::ml::testing {

struct LineModel final : Predictor {
  double scale;
  double offset;
  std::expected<std::vector<double>, MlError> predict(MatrixView x) const override {
    std::vector<double> out(x.rows);
    for (std::size_t r = 0; r < x.rows; ++r) out[r] = scale * x(r, 1) + offset;
    return out;
  }
};

struct LineEstimator final : Estimator {
  double scale = 1.0;
  double offset = 0.0;
  std::int64_t need_rows = 0;
  std::int64_t fail = 0;
  bool serial = false;
  std::shared_ptr<std::atomic<int>> fits = std::make_shared<std::atomic<int>>(0);
  // Fits made on a thread other than the one that built the estimator.
  std::thread::id home = std::this_thread::get_id();
  std::shared_ptr<std::atomic<int>> away = std::make_shared<std::atomic<int>>(0);

  std::expected<std::unique_ptr<Predictor>, MlError> fit(MatrixView x, VectorView, const FitOptions&) const override {
    fits->fetch_add(1);
    if (std::this_thread::get_id() != home) away->fetch_add(1);
    if (fail != 0) return std::unexpected(MlError::invalid_input("fail " + std::to_string(fail)));
    std::set<std::int64_t> rows;
    for (std::size_t r = 0; r < x.rows; ++r) rows.insert(static_cast<std::int64_t>(x(r, 0)));
    for (std::int64_t i = 0; i < need_rows; ++i) {
      if (!rows.count(i)) return std::unexpected(MlError::invalid_input("training lacks row " + std::to_string(i)));
    }
    auto model = std::make_unique<LineModel>();
    model->scale = scale;
    model->offset = offset;
    return model;
  }
  ParamMap get_params() const override {
    return {{"fail", fail}, {"need_rows", need_rows}, {"offset", offset}, {"scale", scale}};
  }
  std::expected<std::unique_ptr<Estimator>, MlError> set_params(const ParamMap& params) const override {
    auto next = std::make_unique<LineEstimator>(*this);
    for (const auto& [key, value] : params) {
      if (key == "scale" && std::holds_alternative<double>(value)) next->scale = std::get<double>(value);
      if (key == "offset" && std::holds_alternative<double>(value)) next->offset = std::get<double>(value);
      if (key == "need_rows" && std::holds_alternative<std::int64_t>(value)) next->need_rows = std::get<std::int64_t>(value);
      if (key == "fail" && std::holds_alternative<std::int64_t>(value)) next->fail = std::get<std::int64_t>(value);
      if (key == "bad") return std::unexpected(MlError::invalid_parameter("bad", "refused"));
    }
    return next;
  }
  std::unique_ptr<Estimator> clone_box() const override { return std::make_unique<LineEstimator>(*this); }
  EstimatorKind kind() const override { return EstimatorKind::Regressor; }
  bool serial_only() const override { return serial; }
};

// n rows: column 0 the row index, column 1 a value, y = 2 * value + noise.
struct LineData {
  std::vector<double> x;
  std::vector<double> y;
  std::size_t rows;
  MatrixView x_view() const { return MatrixView::row_major(x.data(), rows, 2); }
  VectorView y_view() const { return VectorView::of(y); }
};

inline LineData line_data(std::size_t n) {
  LineData d{std::vector<double>(n * 2), std::vector<double>(n), n};
  for (std::size_t i = 0; i < n; ++i) {
    const double v = static_cast<double>((i * 7919) % 101) / 10.0;
    d.x[i * 2] = static_cast<double>(i);
    d.x[i * 2 + 1] = v;
    d.y[i] = 2.0 * v + static_cast<double>((i * 31) % 7) / 10.0 - 0.3;
  }
  return d;
}

}  // namespace rudivir::ml::testing
