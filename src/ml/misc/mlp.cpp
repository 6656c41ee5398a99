#include "ml/misc/mlp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "ml/core/checks.h"
#include "ml/core/parallel.h"
#include "ml/core/random.h"
#include "ml/core/vector_loop.h"
#include "ml/misc/internal/dense_kernels.h"
#include "ml/misc/internal/rows.h"
#include "ml/misc/internal/sizes.h"

namespace rudivir::ml {

namespace {

double logistic(double z) { return 1.0 / (1.0 + std::exp(-z)); }

double activate(MlpActivation activation, double z) {
  switch (activation) {
    case MlpActivation::Relu:
      return z > 0 ? z : 0.0;  // NaN gives 0
    case MlpActivation::Tanh:
      return std::tanh(z);
    case MlpActivation::Logistic:
      return logistic(z);
  }
  return z;
}

// v[e] *= the activation's derivative at the pre-activation behind the output
// a[e], written through the output: relu' is 1 where the output is positive, tanh'
// is 1 − a², logistic' is a(1 − a) — the same values as from the pre-activation.
RUDIVIR_VECTOR_LOOP void scale_by_derivative(MlpActivation activation, const double* a, double* v,
                                             std::size_t count) {
  switch (activation) {
    case MlpActivation::Relu: {
      // Lane by lane without branches, as activate_all.
      const Lanes zero = {}, one = {1.0, 1.0, 1.0, 1.0};
      std::size_t e = 0;
      for (; e + kLaneCount <= count; e += kLaneCount) {
        Lanes av, vv;
        std::memcpy(&av, a + e, sizeof av);
        std::memcpy(&vv, v + e, sizeof vv);
        vv *= av > zero ? one : zero;
        std::memcpy(v + e, &vv, sizeof vv);
      }
      for (; e < count; ++e) v[e] *= a[e] > 0 ? 1.0 : 0.0;
      return;
    }
    case MlpActivation::Tanh:
      for (std::size_t e = 0; e < count; ++e) v[e] *= 1.0 - a[e] * a[e];
      return;
    case MlpActivation::Logistic:
      for (std::size_t e = 0; e < count; ++e) v[e] *= a[e] * (1.0 - a[e]);
      return;
  }
}

// One Adam update of n parameters w from their gradients g; `penalised` adds
// alpha·w to each gradient first.
RUDIVIR_VECTOR_LOOP void adam_update(double* w, const double* g, double* m, double* v, std::size_t n, bool penalised,
                                     double alpha, double lr, double c1, double c2) {
  constexpr double kBeta1 = 0.9, kBeta2 = 0.999;
  constexpr double kOneMinusBeta1 = 0.09999999999999998, kOneMinusBeta2 = 0.0010000000000000009;
  const auto update = [&](std::size_t i, double grad) {
    m[i] = kBeta1 * m[i] + kOneMinusBeta1 * grad;
    v[i] = kBeta2 * v[i] + kOneMinusBeta2 * grad * grad;
    w[i] -= lr * (m[i] / c1) / (std::sqrt(v[i] / c2) + 1e-8);
  };
  if (penalised)
    for (std::size_t i = 0; i < n; ++i) update(i, g[i] + alpha * w[i]);
  else
    for (std::size_t i = 0; i < n; ++i) update(i, g[i]);
}

// out[c] = (Σ_i v[i·cols + c]) / rows, the sums in row order; out starts at zero.
RUDIVIR_VECTOR_LOOP void column_means(const double* v, std::size_t rows, std::size_t cols, double* out) {
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t c = 0; c < cols; ++c) out[c] += v[i * cols + c];
  const auto m = static_cast<double>(rows);
  for (std::size_t c = 0; c < cols; ++c) out[c] /= m;
}

// Sets m to rows × cols, keeping its storage when it is large enough (the
// entries are left to the caller).
void reshape(Matrix& m, std::size_t rows, std::size_t cols) {
  m.rows = rows;
  m.cols = cols;
  m.data.resize(rows * cols);
}

// activate() over v[0, count): ReLU lane by lane without branches (a data-dependent
// branch per entry mispredicts half the time), the others entry by entry.
RUDIVIR_VECTOR_LOOP void activate_all(MlpActivation activation, double* v, std::size_t count) {
  if (activation != MlpActivation::Relu) {
    for (std::size_t e = 0; e < count; ++e) v[e] = activate(activation, v[e]);
    return;
  }
  std::size_t e = 0;
  const Lanes zero = {};
  for (; e + kLaneCount <= count; e += kLaneCount) {
    Lanes z;
    std::memcpy(&z, v + e, sizeof z);
    z = z > zero ? z : zero;  // NaN gives 0, as activate()
    std::memcpy(v + e, &z, sizeof z);
  }
  for (; e < count; ++e) v[e] = activate(activation, v[e]);
}

// A layer's output activation over rows × n_out entries in place: the
// activation for hidden layers; for the last one the logistic with the flag,
// else the row-wise softmax for more than one column, else the identity.
void activate_layer(bool hidden, MlpActivation activation, bool logistic_output, double* v, std::size_t rows,
                    std::size_t n_out) {
  if (hidden) {
    activate_all(activation, v, rows * n_out);
  } else if (logistic_output) {
    for (std::size_t e = 0; e < rows * n_out; ++e) v[e] = logistic(v[e]);
  } else if (n_out > 1) {
    for (std::size_t i = 0; i < rows; ++i) misc_internal::softmax_row(v + i * n_out, n_out);
  }
}

// z = a·W + b over `rows` contiguous rows of a: each entry sums its products in
// input order, then adds the bias.
void dense_layer(const MlpLayer& layer, const double* a, std::size_t rows, double* z) {
  const std::size_t n_in = layer.weights.rows, n_out = layer.weights.cols;
  misc_internal::product_rows(a, n_in, 1, n_in, layer.weights.data.data(), n_out, layer.biases.data(), z, 0, rows);
}

// The multiply-adds of one task of predict_forward.
constexpr std::size_t kPredictWork = std::size_t{1} << 17;

// The network's output for X, as mlp_forward's last activation (the same bits),
// without keeping the layers in between: row blocks on the pool, their size set
// by the network, each block carried through every layer in two buffers, so the
// result does not depend on the thread count.
Matrix predict_forward(std::span<const MlpLayer> layers, MatrixView x, MlpActivation activation,
                       bool logistic_output) {
  const std::size_t outputs = layers.empty() ? x.cols : layers.back().weights.cols;
  Matrix out(x.rows, outputs);
  if (x.rows == 0 || outputs == 0) return out;
  if (layers.empty()) return Matrix::copy_of(x);
  std::size_t widest = x.cols, work = 0;
  for (const MlpLayer& layer : layers) {
    widest = std::max(widest, layer.weights.cols);
    work += layer.weights.rows * layer.weights.cols;
  }
  const std::size_t block = std::max<std::size_t>(kPredictWork / std::max<std::size_t>(work, 1), 1);
  const std::size_t rows_per_task = (block + 3) / 4 * 4;  // whole groups of four rows
  const bool contiguous = x.is_contiguous_row_major();
  parallel::for_each_chunk(x.rows, rows_per_task, [&](std::size_t begin, std::size_t end) {
    const std::size_t rows = end - begin;
    std::vector<double> a(rows * widest), z(rows * widest);
    const double* input = x.data + static_cast<std::ptrdiff_t>(begin) * x.row_stride;
    if (!contiguous) {
      for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < x.cols; ++j) a[i * x.cols + j] = x(begin + i, j);
      input = a.data();
    }
    for (std::size_t j = 0; j < layers.size(); ++j) {
      const bool last = j + 1 == layers.size();
      double* target = last ? out.data.data() + begin * outputs : z.data();
      dense_layer(layers[j], input, rows, target);
      activate_layer(!last, activation, logistic_output, target, rows, layers[j].weights.cols);
      a.swap(z);
      input = a.data();
    }
  });
  return out;
}

// The rows of `matrix` at `indices`, in that order, into out (its storage reused).
void select_rows_into(MatrixView matrix, std::span<const std::size_t> indices, Matrix& out) {
  reshape(out, indices.size(), matrix.cols);
  const std::size_t cols = matrix.cols;
  if (cols == 0) return;
  for (std::size_t r = 0; r < indices.size(); ++r) {
    double* row = out.data.data() + r * cols;
    if (matrix.col_stride == 1)
      std::copy_n(matrix.data + static_cast<std::ptrdiff_t>(indices[r]) * matrix.row_stride, cols, row);
    else
      for (std::size_t j = 0; j < cols; ++j) row[j] = matrix(indices[r], j);
  }
}

// The network on the input in trace.activations[0]: fills the other activations
// (and the pre-activations when asked), reusing the storage they already have.
void forward_into(std::span<const MlpLayer> layers, MlpActivation activation, bool logistic_output,
                  bool keep_pre_activations, ForwardTrace& trace) {
  trace.activations.resize(layers.size() + 1);
  trace.pre_activations.resize(keep_pre_activations ? layers.size() : 0);
  const std::size_t rows = trace.activations[0].rows;
  for (std::size_t j = 0; j < layers.size(); ++j) {
    const MlpLayer& layer = layers[j];
    const std::size_t n_out = layer.weights.cols;
    Matrix& a = trace.activations[j + 1];
    reshape(a, rows, n_out);
    if (rows > 0 && n_out > 0) dense_layer(layer, trace.activations[j].data.data(), rows, a.data.data());
    if (keep_pre_activations) trace.pre_activations[j] = a;
    activate_layer(j + 1 < layers.size(), activation, logistic_output, a.data.data(), rows, n_out);
  }
}

// The buffers of backward_into, kept across batches.
struct BackwardScratch {
  Matrix delta, next;
  std::vector<double> transposed;
};

// mlp_backward into g, reusing g's and the scratch's storage. Each hidden layer's
// derivative is taken from its output in the trace.
void backward_into(std::span<const MlpLayer> layers, const ForwardTrace& trace, MatrixView targets,
                   MlpActivation activation, LayerGradients& g, BackwardScratch& scratch) {
  const std::size_t count = layers.size();
  g.weights.resize(count);
  g.biases.resize(count);
  const Matrix& output = trace.activations.back();
  const std::size_t rows = output.rows;
  const auto m = static_cast<double>(rows);
  Matrix& delta = scratch.delta;
  reshape(delta, rows, output.cols);
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t c = 0; c < output.cols; ++c) delta(i, c) = output(i, c) - targets(i, c);
  for (std::size_t j = count; j-- > 0;) {
    const Matrix& input = trace.activations[j];
    const std::size_t n_in = input.cols, n_out = delta.cols;
    Matrix& gw = g.weights[j];
    std::vector<double>& gb = g.biases[j];
    reshape(gw, n_in, n_out);
    gb.assign(n_out, 0.0);
    if (rows == 0) {
      std::fill(gw.data.begin(), gw.data.end(), 0.0);
    } else {
      // inputᵀ·delta and the column sums of delta, each divided by the batch size.
      if (n_in > 0)
        misc_internal::product_rows(input.data.data(), 1, n_in, rows, delta.data.data(), n_out, nullptr,
                                    gw.data.data(), 0, n_in);
      for (double& v : gw.data) v /= m;
      column_means(delta.data.data(), rows, n_out, gb.data());
    }
    if (j == 0) break;
    // delta·Wᵀ, then the derivative of the layer below.
    const Matrix& w = layers[j].weights;
    scratch.transposed.resize(w.data.size());
    for (std::size_t r = 0; r < w.rows; ++r)
      for (std::size_t c = 0; c < w.cols; ++c) scratch.transposed[c * w.rows + r] = w(r, c);
    Matrix& next = scratch.next;
    reshape(next, rows, w.rows);
    if (rows > 0 && w.rows > 0)
      misc_internal::product_rows(delta.data.data(), n_out, 1, n_out, scratch.transposed.data(), w.rows, nullptr,
                                  next.data.data(), 0, rows);
    scale_by_derivative(activation, input.data.data(), next.data.data(), next.data.size());
    std::swap(delta, next);
  }
}

}  // namespace

AdamState AdamState::zeros_like(std::span<const MlpLayer> layers) {
  AdamState s;
  for (const MlpLayer& layer : layers) {
    s.m_weights.emplace_back(layer.weights.rows, layer.weights.cols);
    s.v_weights.emplace_back(layer.weights.rows, layer.weights.cols);
    s.m_biases.emplace_back(layer.biases.size(), 0.0);
    s.v_biases.emplace_back(layer.biases.size(), 0.0);
  }
  return s;
}

MlpLayer mlp_init_layer(std::size_t n_in, std::size_t n_out, ChaChaRng& rng) {
  (void)misc_internal::checked_product(n_in, n_out);
  MlpLayer layer{Matrix(n_in, n_out), std::vector<double>(n_out, 0.0)};
  const double limit = std::sqrt(6.0 / static_cast<double>(n_in + n_out));
  for (double& w : layer.weights.data) w = limit * (2.0 * uniform01(rng)) - limit;
  return layer;
}

ForwardTrace mlp_forward(std::span<const MlpLayer> layers, MatrixView x, MlpActivation activation,
                         bool logistic_output) {
  ForwardTrace trace;
  trace.activations.push_back(Matrix::copy_of(x));
  forward_into(layers, activation, logistic_output, true, trace);
  return trace;
}

LayerGradients mlp_backward(std::span<const MlpLayer> layers, const ForwardTrace& trace, MatrixView targets,
                            MlpActivation activation) {
  LayerGradients g;
  BackwardScratch scratch;
  backward_into(layers, trace, targets, activation, g, scratch);
  return g;
}

void sgd_step(std::span<MlpLayer> layers, const LayerGradients& g, double lr, double alpha) {
  for (std::size_t j = 0; j < layers.size(); ++j) {
    MatrixStorage& w = layers[j].weights.data;
    for (std::size_t i = 0; i < w.size(); ++i) w[i] -= lr * (g.weights[j].data[i] + alpha * w[i]);
    std::vector<double>& b = layers[j].biases;
    for (std::size_t i = 0; i < b.size(); ++i) b[i] -= lr * g.biases[j][i];
  }
}

void adam_step(std::span<MlpLayer> layers, const LayerGradients& g, AdamState& s, std::uint64_t t, double lr,
               double alpha) {
  const double c1 = 1.0 - std::pow(0.9, static_cast<double>(t));
  const double c2 = 1.0 - std::pow(0.999, static_cast<double>(t));
  for (std::size_t j = 0; j < layers.size(); ++j) {
    MatrixStorage& w = layers[j].weights.data;
    adam_update(w.data(), g.weights[j].data.data(), s.m_weights.at(j).data.data(), s.v_weights.at(j).data.data(),
                w.size(), true, alpha, lr, c1, c2);
    std::vector<double>& b = layers[j].biases;
    adam_update(b.data(), g.biases[j].data(), s.m_biases.at(j).data(), s.v_biases.at(j).data(), b.size(), false,
                0.0, lr, c1, c2);
  }
}

Matrix select_rows(MatrixView matrix, std::span<const std::size_t> indices) {
  Matrix out;
  select_rows_into(matrix, indices, out);
  return out;
}

namespace {

enum class Loss : std::uint8_t { Squared, Binary, Categorical };

struct Trained {
  std::vector<MlpLayer> layers;
  std::uint64_t epochs_run = 0;
  double best_loss = std::numeric_limits<double>::infinity();
};

// A regressor's target must be finite; a classifier's labels may hold NaN.
std::expected<void, MlError> check_mlp(const MlpConfig& c, MatrixView x, VectorView y, bool continuous_target) {
  if (auto ok = check_consistent_length(x, y); !ok) return ok;
  if (auto ok = check_finite(x); !ok) return ok;
  if (continuous_target) {
    if (auto ok = check_finite_target(y); !ok) return ok;
  }
  if (c.hidden_layer_sizes.empty())
    return std::unexpected(MlError::invalid_parameter("hidden_layer_sizes", "must have at least one hidden layer"));
  for (std::size_t i = 0; i < c.hidden_layer_sizes.size(); ++i)
    if (c.hidden_layer_sizes[i] == 0)
      return std::unexpected(MlError::invalid_parameter("hidden_layer_sizes", "layer " + std::to_string(i) +
                                                                                  " has size 0"));
  // NaN is refused too: neither is a usable step.
  if (!(c.alpha >= 0)) return std::unexpected(MlError::invalid_parameter("alpha", "must be >= 0"));
  if (!(c.learning_rate_init > 0))
    return std::unexpected(MlError::invalid_parameter("learning_rate_init", "must be > 0"));
  return {};
}

double batch_loss(Loss loss, const Matrix& out, const Matrix& targets) {
  double sum = 0.0;
  for (std::size_t i = 0; i < out.data.size(); ++i) {
    const double p = out.data[i], t = targets.data[i];
    switch (loss) {
      case Loss::Squared:
        sum += (p - t) * (p - t);
        break;
      case Loss::Binary: {
        const double q = std::clamp(p, 1e-15, 0.999999999999999);
        sum += -(t * std::log(q) + (1.0 - t) * std::log(1.0 - q));
        break;
      }
      case Loss::Categorical:
        if (t > 0) sum += -t * std::log(std::clamp(p, 1e-15, 1.0));
        break;
    }
  }
  return sum;
}

// Weights that overflowed or turned NaN predict nothing useful, so the fit fails
// instead; a learning rate far too large is the usual cause.
MlError weights_not_finite(std::uint64_t epochs) {
  return MlError::numerical("MLP weights are not finite after " + std::to_string(epochs) +
                            " epochs \xE2\x80\x94 lower learning_rate_init");
}

bool finite_layers(const std::vector<MlpLayer>& layers) {
  const auto finite = [](double v) { return !is_non_finite(v); };
  return std::all_of(layers.begin(), layers.end(), [&](const MlpLayer& layer) {
    return std::all_of(layer.weights.data.begin(), layer.weights.data.end(), finite) &&
           std::all_of(layer.biases.begin(), layer.biases.end(), finite);
  });
}

std::expected<Trained, MlError> train(const MlpConfig& c, MatrixView x, const Matrix& targets, Loss loss) {
  const std::size_t n = x.rows;
  ChaChaRng rng = seeded_rng(c.random_state);
  std::vector<std::size_t> sizes{x.cols};
  for (std::uint64_t h : c.hidden_layer_sizes) sizes.push_back(static_cast<std::size_t>(h));
  sizes.push_back(targets.cols);
  // The whole network's size first: nothing is allocated for a network that
  // cannot be.
  std::size_t total = 0;
  for (std::size_t j = 0; j + 1 < sizes.size(); ++j)
    if (__builtin_add_overflow(total, misc_internal::checked_product(sizes[j], sizes[j + 1]), &total))
      throw std::bad_alloc();
  (void)misc_internal::checked_product(total, 4);
  Trained out;
  for (std::size_t j = 0; j + 1 < sizes.size(); ++j) out.layers.push_back(mlp_init_layer(sizes[j], sizes[j + 1], rng));
  AdamState adam = AdamState::zeros_like(out.layers);
  const std::size_t s = c.batch_size ? static_cast<std::size_t>(*c.batch_size) : std::min<std::size_t>(n, 200);
  const std::size_t bs = std::min(n, std::max<std::size_t>(1, s));
  const std::size_t batches = (n + bs - 1) / bs;
  const bool logistic_output = loss == Loss::Binary;
  double best = std::numeric_limits<double>::infinity();
  std::uint64_t t = 0;
  // One set of buffers for every batch: the batch's rows go straight into the
  // trace's input.
  ForwardTrace trace;
  trace.activations.resize(out.layers.size() + 1);
  Matrix tb;
  LayerGradients g;
  BackwardScratch scratch;
  for (std::uint64_t e = 0; e < c.max_iter; ++e) {
    const std::vector<std::size_t> perm = shuffled_indices(n, rng);
    double total = 0.0;
    for (std::size_t b = 0; b < batches; ++b) {
      const std::span<const std::size_t> rows(perm.data() + b * bs, std::min((b + 1) * bs, n) - b * bs);
      select_rows_into(x, rows, trace.activations[0]);
      select_rows_into(targets.view(), rows, tb);
      forward_into(out.layers, c.activation, logistic_output, false, trace);
      total += batch_loss(loss, trace.activations.back(), tb);
      backward_into(out.layers, trace, tb.view(), c.activation, g, scratch);
      if (c.solver == MlpSolver::Sgd)
        sgd_step(out.layers, g, c.learning_rate_init, c.alpha);
      else
        adam_step(out.layers, g, adam, ++t, c.learning_rate_init, c.alpha);
    }
    const double epoch_loss = total / static_cast<double>(n);
    out.epochs_run = e + 1;
    // A NaN loss comes only from NaN outputs: the weights have run away already.
    if (std::isnan(epoch_loss)) return std::unexpected(weights_not_finite(out.epochs_run));
    if (e > 0 && std::abs(best - epoch_loss) < c.tol) break;
    best = std::min(best, epoch_loss);
  }
  out.best_loss = best;
  if (!finite_layers(out.layers)) return std::unexpected(weights_not_finite(out.epochs_run));
  return out;
}

bool same_label(double a, double b) { return std::abs(a - b) < 1e-10 || (std::isnan(a) && std::isnan(b)); }

}  // namespace

std::expected<FittedMlpRegressor, MlError> fit_mlp_regressor(const MlpConfig& c, MatrixView x, VectorView y) {
  if (auto ok = check_mlp(c, x, y, true); !ok) return std::unexpected(std::move(ok.error()));
  Matrix targets(x.rows, 1);
  for (std::size_t i = 0; i < x.rows; ++i) targets(i, 0) = y[i];
  auto trained = train(c, x, targets, Loss::Squared);
  if (!trained) return std::unexpected(std::move(trained.error()));
  return FittedMlpRegressor{std::move(trained->layers), x.cols, trained->epochs_run, trained->best_loss, c.activation};
}

std::expected<FittedMlpClassifier, MlError> fit_mlp_classifier(const MlpConfig& c, MatrixView x, VectorView y) {
  if (auto ok = check_mlp(c, x, y, false); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<double> classes(y.size);
  for (std::size_t i = 0; i < y.size; ++i) classes[i] = y[i];
  std::sort(classes.begin(), classes.end(), [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
  classes.erase(std::unique(classes.begin(), classes.end(),
                            [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }),
                classes.end());
  if (classes.size() < 2) return std::unexpected(MlError::invalid_input("MLPClassifier requires at least 2 classes"));
  const bool binary = classes.size() == 2;
  const std::size_t outputs = binary ? 1 : classes.size();
  (void)misc_internal::checked_product(x.rows, outputs);
  Matrix targets(x.rows, outputs);
  for (std::size_t i = 0; i < x.rows; ++i) {
    if (binary) {
      targets(i, 0) = same_label(y[i], classes[1]) ? 1.0 : 0.0;
      continue;
    }
    for (std::size_t k = 0; k < classes.size(); ++k)
      if (same_label(y[i], classes[k])) {
        targets(i, k) = 1.0;
        break;
      }
  }
  auto trained = train(c, x, targets, binary ? Loss::Binary : Loss::Categorical);
  if (!trained) return std::unexpected(std::move(trained.error()));
  return FittedMlpClassifier{std::move(trained->layers), x.cols,       trained->epochs_run,
                             trained->best_loss,         c.activation, std::move(classes)};
}

std::expected<std::vector<double>, MlError> FittedMlpRegressor::predict(MatrixView x) const {
  if (auto ok = misc_internal::check_input(n_features, x); !ok) return std::unexpected(std::move(ok.error()));
  const Matrix out = predict_forward(layers, x, activation, false);
  std::vector<double> values(x.rows);
  for (std::size_t i = 0; i < x.rows; ++i) values[i] = out(i, 0);
  return values;
}

std::expected<Matrix, MlError> FittedMlpClassifier::predict_proba(MatrixView x) const {
  if (auto ok = misc_internal::check_input(n_features, x); !ok) return std::unexpected(std::move(ok.error()));
  Matrix out = predict_forward(layers, x, activation, classes.size() <= 2);
  if (classes.size() != 2) return out;
  Matrix two(x.rows, 2);
  for (std::size_t i = 0; i < x.rows; ++i) {
    two(i, 0) = 1.0 - out(i, 0);
    two(i, 1) = out(i, 0);
  }
  return two;
}

std::expected<std::vector<double>, MlError> FittedMlpClassifier::predict(MatrixView x) const {
  auto proba = predict_proba(x);
  if (!proba) return std::unexpected(std::move(proba.error()));
  std::vector<double> labels(x.rows);
  for (std::size_t i = 0; i < x.rows; ++i) {
    std::size_t best = 0;
    double top = -std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < proba->cols; ++k)
      if ((*proba)(i, k) > top) {
        top = (*proba)(i, k);
        best = k;
      }
    labels[i] = classes[best];
  }
  return labels;
}

}  // namespace rudivir::ml
