#include "ml/linalg/internal/tall_qr.h"

#include <algorithm>

#include "ml/core/parallel.h"

namespace rudivir::ml::internal {
namespace {

// Rows per block: enough to keep each block's factorisation worth a task.
Eigen::Index block_rows(Eigen::Index cols) { return std::max<Eigen::Index>(8 * cols, 4096); }

// Below this many multiply-adds of a whole factorisation the blocks run on the
// caller in order: the pool's hand-over would cost more than the blocks' work.
// The blocks are the same either way, so the results are too.
constexpr double kSerialWork = 1 << 21;

// The three things TallQr asks of a block's factorisation, for either form (a
// build uses one of them).
[[maybe_unused]] void compute(Eigen::HouseholderQR<Eigen::MatrixXd>& qr, const Eigen::Ref<const Eigen::MatrixXd>& a) { qr.compute(a); }
[[maybe_unused]] void compute(PanelQr& qr, const Eigen::Ref<const Eigen::MatrixXd>& a) { qr = PanelQr::factor_here(a); }
[[maybe_unused]] Eigen::MatrixXd r_of(const Eigen::HouseholderQR<Eigen::MatrixXd>& qr) {
  return qr.matrixQR().topRows(qr.matrixQR().cols()).triangularView<Eigen::Upper>();
}
[[maybe_unused]] Eigen::MatrixXd r_of(const PanelQr& qr) { return qr.r(); }
[[maybe_unused]] void apply(const Eigen::HouseholderQR<Eigen::MatrixXd>& qr, Eigen::MatrixXd& c, bool transpose) {
  if (transpose)
    c.applyOnTheLeft(qr.householderQ().transpose());
  else
    c.applyOnTheLeft(qr.householderQ());
}
[[maybe_unused]] void apply(const PanelQr& qr, Eigen::MatrixXd& c, bool transpose) { qr.apply_here(c, transpose); }

template <typename Task>
void for_each_block(Eigen::Index rows, Eigen::Index cols, std::size_t count, Task&& task) {
  if (static_cast<double>(rows) * static_cast<double>(cols) * static_cast<double>(cols) < kSerialWork) {
    for (std::size_t b = 0; b < count; ++b) task(b);
    return;
  }
  parallel::for_each(count, task);
}

}  // namespace

std::optional<TallQr> TallQr::factor(const Eigen::MatrixXd& a) {
  if (a.cols() == 0) return std::nullopt;
  return factor_rows(a, block_rows(a.cols()));
}

std::optional<TallQr> TallQr::factor_in_blocks(const Eigen::MatrixXd& a, Eigen::Index max_blocks,
                                               Eigen::Index min_rows_per_column) {
  const Eigen::Index m = a.rows(), n = a.cols();
  if (n == 0 || max_blocks < 2) return std::nullopt;
  // Run on the caller, the blocks and their stacked factor cost more than one
  // factorisation of the whole matrix.
  if (static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(n) < kSerialWork) return std::nullopt;
  return factor_rows(a, std::max(min_rows_per_column * n, (m + max_blocks - 1) / max_blocks));
}

std::optional<TallQr> TallQr::factor_rows(const Eigen::MatrixXd& a, Eigen::Index per_block) {
  const Eigen::Index m = a.rows(), n = a.cols();
  const Eigen::Index count = m / per_block;
  if (count < 2) return std::nullopt;
  TallQr qr;
  qr.rows_ = m;
  qr.cols_ = n;
  // Equal blocks; the last takes the remainder.
  for (Eigen::Index b = 0; b < count; ++b) qr.starts_.push_back(b * per_block);
  qr.starts_.push_back(m);
  qr.blocks_.resize(static_cast<std::size_t>(count));
  Eigen::MatrixXd stacked(count * n, n);
  for_each_block(m, n, static_cast<std::size_t>(count), [&](std::size_t b) {
    const Eigen::Index begin = qr.starts_[b], end = qr.starts_[b + 1];
    compute(qr.blocks_[b], a.middleRows(begin, end - begin));
    stacked.middleRows(static_cast<Eigen::Index>(b) * n, n) = r_of(qr.blocks_[b]);
  });
  compute(qr.top_, stacked);
  return qr;
}

Eigen::MatrixXd TallQr::r() const { return r_of(top_); }

Eigen::MatrixXd TallQr::q_times(const Eigen::MatrixXd& c) const {
  const Eigen::Index n = cols_, count = static_cast<Eigen::Index>(blocks_.size());
  Eigen::MatrixXd z = Eigen::MatrixXd::Zero(count * n, c.cols());
  z.topRows(n) = c;
  apply(top_, z, false);
  Eigen::MatrixXd out(rows_, c.cols());
  for_each_block(rows_, cols_, blocks_.size(), [&](std::size_t b) {
    const Eigen::Index begin = starts_[b], len = starts_[b + 1] - starts_[b];
    Eigen::MatrixXd part = Eigen::MatrixXd::Zero(len, c.cols());
    part.topRows(n) = z.middleRows(static_cast<Eigen::Index>(b) * n, n);
    apply(blocks_[b], part, false);
    out.middleRows(begin, len) = part;
  });
  return out;
}

Eigen::MatrixXd TallQr::q_transpose_times(const Eigen::MatrixXd& b) const {
  const Eigen::Index n = cols_, count = static_cast<Eigen::Index>(blocks_.size());
  Eigen::MatrixXd w(count * n, b.cols());
  for_each_block(rows_, cols_, blocks_.size(), [&](std::size_t k) {
    const Eigen::Index begin = starts_[k], len = starts_[k + 1] - starts_[k];
    Eigen::MatrixXd part = b.middleRows(begin, len);
    apply(blocks_[k], part, true);
    w.middleRows(static_cast<Eigen::Index>(k) * n, n) = part.topRows(n);
  });
  apply(top_, w, true);
  return w.topRows(n);
}

}  // namespace rudivir::ml::internal
