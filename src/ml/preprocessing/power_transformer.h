// PowerTransformer: a per-column Yeo-Johnson or Box-Cox transform whose exponent
// minimises the column's negative log-likelihood over a coarse grid (-5 to 5 by
// 0.1) refined around its winner (by 0.01), optionally standardised afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/matrix.h"

namespace rudivir::ml {

enum class PowerMethod : std::uint8_t { YeoJohnson = 0, BoxCox = 1 };

// "yeo-johnson", "box-cox"; any other text gives nothing.
std::optional<PowerMethod> power_method_from_text(std::string_view text);

double yeo_johnson(double x, double lambda);
// Values <= 0 give NaN or infinities (ln x, x^lambda); fit refuses them.
double box_cox(double x, double lambda);
// (m/2) ln(variance of the transformed column) minus the Jacobian term; +inf when
// the transformed column has no variance.
double yeo_johnson_nll(std::span<const double> column, double lambda);
double box_cox_nll(std::span<const double> column, double lambda);

struct PowerTransformerModel {
  std::vector<double> lambdas;
  std::vector<double> mean;  // zeros without standardize
  std::vector<double> std;   // ones without standardize
  std::size_t n_features_in = 0;
  PowerMethod method = PowerMethod::YeoJohnson;
  bool standardize = true;

  // No positivity check here: Box-Cox of values <= 0 gives NaN or infinities.
  std::expected<Matrix, MlError> transform(MatrixView x) const;
};

struct PowerTransformer {
  PowerMethod method = PowerMethod::YeoJohnson;
  bool standardize = true;

  // Finite input only; Box-Cox needs every value > 0; standardize needs rows
  // ("X has 0 samples"). The exponent searches run per column on the pool.
  std::expected<PowerTransformerModel, MlError> fit(MatrixView x) const;
};

}  // namespace rudivir::ml
