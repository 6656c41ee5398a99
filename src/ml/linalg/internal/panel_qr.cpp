#include "ml/linalg/internal/panel_qr.h"

#include <Eigen/Householder>
#include <Eigen/QR>

#include <algorithm>
#include <utility>

#include "ml/linalg/internal/ordered_product.h"
#include "ml/linalg/internal/split_blas.h"

namespace rudivir::ml::internal {
namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Block = Eigen::Ref<MatrixXd>;
using ConstBlock = Eigen::Ref<const MatrixXd>;

// Columns per panel, per unblocked leaf of a panel, and per task.
constexpr Index kPanel = 64;
constexpr Index kLeaf = 16;
constexpr Index kColumnsPerTask = 32;

// mat ← (I − V·T·Vᵀ)·mat, the product of the reflectors in V (unit lower
// trapezoidal) in order, or with `transpose` (I − V·Tᵀ·Vᵀ)·mat, its transpose.
// V's triangle and the dense rows below it are applied apart, so the bulk is two
// plain matrix products.
void apply_block(Block mat, const ConstBlock& v, const ConstBlock& t, bool transpose) {
  const Index w = v.cols(), below = v.rows() - w;
  const auto triangle = v.topRows(w).triangularView<Eigen::UnitLower>();
  MatrixXd x = triangle.adjoint() * mat.topRows(w);
  if (below > 0) x.noalias() += v.bottomRows(below).transpose() * mat.bottomRows(below);
  if (transpose)
    x = t.triangularView<Eigen::Upper>().adjoint() * x;
  else
    x = t.triangularView<Eigen::Upper>() * x;
  if (below > 0) mat.bottomRows(below).noalias() -= v.bottomRows(below) * x;
  mat.topRows(w) -= triangle * x;
}

// Factors a panel (rows >= columns) in place and fills its w×w factor T: the
// left half, its reflector on the right half, the right half, then T's corner
// T₁₂ = −T₁·(V₁ᵀ·V₂)·T₂. Only the narrow leaves run column by column.
void factor_panel(Block p, Eigen::Ref<Eigen::VectorXd> h, Block t, double* temp) {
  const Index rows = p.rows(), w = p.cols();
  if (w <= kLeaf) {
    householder_in_place(p, h, temp);
    householder_triangular_factor(t, p, h);
    return;
  }
  const Index w1 = w / 2, w2 = w - w1;
  factor_panel(p.leftCols(w1), h.head(w1), t.topLeftCorner(w1, w1), temp);
  apply_block(p.rightCols(w2), p.leftCols(w1), t.topLeftCorner(w1, w1), true);
  factor_panel(p.bottomRightCorner(rows - w1, w2), h.tail(w2), t.bottomRightCorner(w2, w2), temp);
  MatrixXd x = p.bottomLeftCorner(rows - w1, w1).transpose() *
               p.bottomRightCorner(rows - w1, w2).triangularView<Eigen::UnitLower>();
  x = -(t.topLeftCorner(w1, w1).triangularView<Eigen::Upper>() * x);
  t.topRightCorner(w1, w2) = x * t.bottomRightCorner(w2, w2).triangularView<Eigen::Upper>();
  t.bottomLeftCorner(w2, w1).setZero();
}

std::size_t column_tasks(Index cols) { return static_cast<std::size_t>((cols + kColumnsPerTask - 1) / kColumnsPerTask); }

}  // namespace

std::optional<PanelQr> PanelQr::factor(const MatrixXd& a) {
  const Index m = a.rows(), n = a.cols();
  if (n < 2 * kPanel || m < n || !worth_splitting(m, n, n)) return std::nullopt;
  PanelQr qr;
  qr.qr_ = a;
  qr.compute(true);
  return qr;
}

PanelQr PanelQr::factor_here(const Eigen::Ref<const MatrixXd>& a) {
  PanelQr qr;
  qr.qr_ = a;
  qr.compute(false);
  return qr;
}

PanelQr PanelQr::factor_here(MatrixXd&& a) {
  PanelQr qr;
  qr.qr_ = std::move(a);
  qr.compute(false);
  return qr;
}

void PanelQr::compute(bool on_pool) {
  const Index m = qr_.rows(), n = qr_.cols();
  Eigen::VectorXd h(n);
  double temp[kLeaf];
  for (Index k = 0; k < n; k += kPanel) {
    const Index width = std::min(kPanel, n - k), rows = m - k, first = k + width, trailing = n - first;
    MatrixXd t(width, width);
    factor_panel(qr_.block(k, k, rows, width), h.segment(k, width), t, temp);
    const ConstBlock panel = qr_.block(k, k, rows, width);
    if (!on_pool) {
      if (trailing > 0) apply_block(qr_.block(k, first, rows, trailing), panel, t, true);
    } else {
      // Decided for the whole factorisation, so its late, small steps stay on the pool too.
      for_each_split(column_tasks(trailing), static_cast<double>(m) * n * n, [&](std::size_t j) {
        const Index begin = first + static_cast<Index>(j) * kColumnsPerTask;
        apply_block(qr_.block(k, begin, rows, std::min(kColumnsPerTask, n - begin)), panel, t, true);
      });
    }
    t_.push_back(std::move(t));
  }
}

MatrixXd PanelQr::r() const { return qr_.topRows(qr_.cols()).triangularView<Eigen::Upper>(); }

void PanelQr::apply_here(Eigen::Ref<MatrixXd> c, bool transpose) const {
  const Index m = qr_.rows(), panels = static_cast<Index>(t_.size());
  // Q = Q₀·Q₁·…: Q·C takes the last panel first, Qᵀ·C the first.
  for (Index step = 0; step < panels; ++step) {
    const Index p = transpose ? step : panels - 1 - step;
    const Index k = p * kPanel;
    const MatrixXd& t = t_[static_cast<std::size_t>(p)];
    apply_block(c.bottomRows(m - k), qr_.block(k, k, m - k, t.cols()), t, transpose);
  }
}

MatrixXd PanelQr::thin_q() const {
  const Index m = qr_.rows(), n = qr_.cols(), panels = static_cast<Index>(t_.size());
  MatrixXd q(m, n);
  // Q·[I; 0] = Q₀·Q₁·…·[I; 0], the last panel first. When panel p (columns k ..
  // k + w − 1) comes, the product so far differs from [I; 0] only right of and
  // below its block, and its own columns are still [I; 0] from row k on: they
  // become [I; 0] − V·(T·V₁ᵀ), and only the columns to their right are multiplied.
  for (Index p = panels - 1; p >= 0; --p) {
    const Index k = p * kPanel;
    const MatrixXd& t = t_[static_cast<std::size_t>(p)];
    const Index w = t.cols(), rows = m - k, below = rows - w, right = n - k - w;
    const ConstBlock v = qr_.block(k, k, rows, w);
    const auto triangle = v.topRows(w).triangularView<Eigen::UnitLower>();
    if (right > 0) apply_block(q.block(k, k + w, rows, right), v, t, false);
    MatrixXd x = triangle.adjoint();
    x = t.triangularView<Eigen::Upper>() * x;
    if (below > 0) {
      ordered_assign_negated(q.block(k + w, k, below, w), v.bottomRows(below), x);
    }
    auto own = q.block(k, k, w, w);
    own.setIdentity();
    own.noalias() -= triangle * x;
    q.block(0, k, k, w).setZero();
  }
  return q;
}

void PanelQr::apply(MatrixXd& c, bool transpose) const {
  const double work = static_cast<double>(qr_.rows()) * static_cast<double>(qr_.cols()) * static_cast<double>(c.cols());
  for_each_split(column_tasks(c.cols()), work, [&](std::size_t j) {
    const Index begin = static_cast<Index>(j) * kColumnsPerTask;
    apply_here(c.middleCols(begin, std::min(kColumnsPerTask, c.cols() - begin)), transpose);
  });
}

MatrixXd PanelQr::q_times(const MatrixXd& c) const {
  MatrixXd out = MatrixXd::Zero(qr_.rows(), c.cols());
  out.topRows(c.rows()) = c;
  apply(out, false);
  return out;
}

MatrixXd PanelQr::q_transpose_times(const MatrixXd& b) const {
  MatrixXd w = b;
  apply(w, true);
  return w.topRows(qr_.cols());
}

}  // namespace rudivir::ml::internal
