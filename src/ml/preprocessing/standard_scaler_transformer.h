// StandardScaler behind the boxed transformer interface, for pipelines, column
// transformers and feature unions. The unfitted box holds the two flags; fitting
// yields a box holding the model, which transforms later datasets with the fitted
// statistics and never refits. Both refuse sparse datasets.
#pragma once

#include <memory>

#include "ml/core/transformer.h"
#include "ml/preprocessing/scalers.h"

namespace rudivir::ml {

std::unique_ptr<DynTransformer> make_standard_scaler_transformer(StandardScaler config);
std::unique_ptr<DynTransformer> make_fitted_standard_scaler_transformer(StandardScalerModel model);

}  // namespace rudivir::ml
