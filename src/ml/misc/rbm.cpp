#include "ml/misc/rbm.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/core/random.h"
#include "ml/linalg/internal/eigen_bridge.h"
#include "ml/misc/internal/rows.h"
#include "ml/misc/internal/sizes.h"

namespace rudivir::ml {

namespace {

using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Map = Eigen::Map<RowMajor>;
using ConstMap = Eigen::Map<const RowMajor>;

constexpr std::size_t kTransformRows = 256;
constexpr std::size_t kHiddenSlice = 64;
constexpr std::size_t kVisibleSlice = 32;

// sigm(m + bias) in place, the bias added to every row.
template <typename Block, typename Bias>
void sigmoid_into(Block&& m, const Bias& bias) {
  m.rowwise() += bias;
  m = (1.0 + (-m.array()).exp()).inverse().matrix();
}

struct Slice {
  Eigen::Index begin;
  Eigen::Index width;
};
Slice slice_of(std::size_t index, std::size_t size, std::size_t total) {
  const std::size_t begin = index * size;
  return {static_cast<Eigen::Index>(begin), static_cast<Eigen::Index>(std::min(size, total - begin))};
}

}  // namespace

std::expected<FittedBernoulliRBM, MlError> BernoulliRBM::fit(MatrixView x) const {
  if (auto ok = check_finite(x); !ok) return std::unexpected(std::move(ok.error()));
  if (n_components == 0) return std::unexpected(MlError::invalid_parameter("n_components", "must be >= 1"));
  if (batch_size == 0) return std::unexpected(MlError::invalid_parameter("batch_size", "must be >= 1"));
  if (std::isnan(learning_rate))
    return std::unexpected(MlError::invalid_parameter("learning_rate", "must not be NaN"));
  internal::prepare_blas();
  const std::size_t n = x.rows, d = x.cols;
  const std::size_t h = static_cast<std::size_t>(n_components);
  (void)misc_internal::checked_product(h, d);
  ChaChaRng rng = seeded_rng(random_state);
  const auto hi = static_cast<Eigen::Index>(h), di = static_cast<Eigen::Index>(d);
  RowMajor w(hi, di);
  for (Eigen::Index k = 0; k < hi; ++k)
    for (Eigen::Index j = 0; j < di; ++j) {
      const double u1 = uniform01(rng), u2 = uniform01(rng);
      w(k, j) = std::sqrt(-2.0 * std::log(std::max(u1, 1e-15))) * 0.01 * std::cos(6.283185307179586 * u2);
    }
  Eigen::RowVectorXd hidden = Eigen::RowVectorXd::Zero(hi);
  Eigen::RowVectorXd visible = Eigen::RowVectorXd::Zero(di);
  const std::size_t bs = static_cast<std::size_t>(std::min<std::uint64_t>(batch_size, n == 0 ? 1 : n));
  (void)misc_internal::checked_product(bs, std::max(h, d));
  // Each batch's products run on fixed slices of the hidden units (and of the
  // visible units for the reconstruction); every slice writes its own entries,
  // so the result does not depend on the thread count. The hidden states are
  // drawn in between, in row-major order from the one generator.
  const std::size_t hidden_slices = (h + kHiddenSlice - 1) / kHiddenSlice;
  const std::size_t visible_slices = (d + kVisibleSlice - 1) / kVisibleSlice;
  RowMajor v_data, h_pos, h_sample, v_neg, h_neg, visible_stack;
  for (std::uint64_t epoch = 0; epoch < n_iter && n > 0; ++epoch) {
    const std::vector<std::size_t> perm = shuffled_indices(n, rng);
    for (std::size_t s = 0; s < n; s += bs) {
      const std::size_t m = std::min(s + bs, n) - s;
      const auto mi = static_cast<Eigen::Index>(m);
      v_data.resize(mi, di);
      for (std::size_t r = 0; r < m; ++r)
        for (std::size_t j = 0; j < d; ++j)
          v_data(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(j)) = x(perm[s + r], j);
      h_pos.resize(mi, hi);
      parallel::for_each(hidden_slices, [&](std::size_t slice) {
        const auto [begin, width] = slice_of(slice, kHiddenSlice, h);
        auto block = h_pos.middleCols(begin, width);
        block.noalias() = v_data * w.middleRows(begin, width).transpose();
        sigmoid_into(block, hidden.segment(begin, width));
      });
      h_sample.resize(mi, hi);
      for (Eigen::Index r = 0; r < mi; ++r)
        for (Eigen::Index k = 0; k < hi; ++k) h_sample(r, k) = uniform01(rng) < h_pos(r, k) ? 1.0 : 0.0;
      v_neg.resize(mi, di);
      parallel::for_each(visible_slices, [&](std::size_t slice) {
        const auto [begin, width] = slice_of(slice, kVisibleSlice, d);
        auto block = v_neg.middleCols(begin, width);
        block.noalias() = h_sample * w.middleCols(begin, width);
        sigmoid_into(block, visible.segment(begin, width));
      });
      h_neg.resize(mi, hi);
      const double step = learning_rate / static_cast<double>(m);
      visible_stack.resize(2 * mi, di);
      visible_stack.topRows(mi) = v_data;
      visible_stack.bottomRows(mi) = v_neg;
      // A slice's negative phase reads only its own rows of the weights, which
      // it then updates.
      parallel::for_each(hidden_slices, [&](std::size_t slice) {
        const auto [begin, width] = slice_of(slice, kHiddenSlice, h);
        auto block = h_neg.middleCols(begin, width);
        block.noalias() = v_neg * w.middleRows(begin, width).transpose();
        sigmoid_into(block, hidden.segment(begin, width));
        // Both statistics in one product: [h_pos; −h_neg]ᵀ·[v_data; v_neg].
        RowMajor hidden_stack(2 * mi, width);
        hidden_stack.topRows(mi) = h_pos.middleCols(begin, width);
        hidden_stack.bottomRows(mi) = -block;
        w.middleRows(begin, width).noalias() += step * (hidden_stack.transpose() * visible_stack);
      });
      visible += learning_rate * (v_data.colwise().mean() - v_neg.colwise().mean());
      hidden += learning_rate * (h_pos.colwise().mean() - h_neg.colwise().mean());
    }
  }
  FittedBernoulliRBM out;
  out.components = Matrix(h, d);
  if (h * d > 0) Map(out.components.data.data(), hi, di) = w;
  out.hidden_bias.assign(hidden.data(), hidden.data() + h);
  out.visible_bias.assign(visible.data(), visible.data() + d);
  out.n_iter = n_iter;
  out.n_features = d;
  out.n_components = h;
  return out;
}

std::expected<Matrix, MlError> FittedBernoulliRBM::transform(MatrixView x) const {
  if (x.cols != n_features)
    return std::unexpected(misc_internal::width_mismatch(n_features, x.cols));
  internal::prepare_blas();
  const auto hi = static_cast<Eigen::Index>(n_components), di = static_cast<Eigen::Index>(n_features);
  Matrix out(x.rows, n_components);
  if (x.rows == 0 || n_components == 0) return out;
  const ConstMap w(components.data.data(), hi, di);
  const Eigen::Map<const Eigen::RowVectorXd> bias(hidden_bias.data(), hi);
  // Row blocks of a fixed size, each written to its own rows: the result does not
  // depend on the thread count.
  parallel::for_each_chunk(x.rows, kTransformRows, [&](std::size_t begin, std::size_t end) {
    const auto rows = static_cast<Eigen::Index>(end - begin);
    RowMajor block(rows, di);
    for (std::size_t i = begin; i < end; ++i)
      for (std::size_t j = 0; j < n_features; ++j) block(static_cast<Eigen::Index>(i - begin), static_cast<Eigen::Index>(j)) = x(i, j);
    RowMajor hidden_units = block * w.transpose();
    sigmoid_into(hidden_units, bias);
    Map(out.data.data() + begin * n_components, rows, hi) = hidden_units;
  });
  return out;
}

}  // namespace rudivir::ml
