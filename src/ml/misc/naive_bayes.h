// The naive Bayes configurations: Gaussian, Bernoulli and multinomial.
#pragma once

#include <optional>

namespace rudivir::ml {

struct GaussianNB {
  double var_smoothing = 1e-9;
};

struct BernoulliNB {
  std::optional<double> binarize = 0.0;  // values above it count as 1, others 0
  double alpha = 1.0;
  bool learn_class_prior = true;
};

struct MultinomialNB {
  double alpha = 1.0;
  bool learn_class_prior = true;
};

}  // namespace rudivir::ml
