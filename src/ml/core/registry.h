// The estimator and transformer name registries: process-wide lists of static
// records that each family fills by an explicit register_*() call while the
// module loads (never at static-initialisation time, so the order is the
// caller's). A record is pushed at the head, so lists read newest first; nothing
// is ever removed, and readers take no lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/estimator.h"
#include "ml/core/param_value.h"
#include "ml/core/transformer.h"

namespace rudivir::ml {

struct EstimatorRegistration {
  const char* name;
  // An empty map gives the default configuration; any other is applied over it
  // with set_params.
  std::expected<std::unique_ptr<Estimator>, MlError> (*factory)(const ParamMap& params);
  ParamMap (*default_params)();
  EstimatorKind kind;

  // Set by register_estimator only.
  const EstimatorRegistration* next = nullptr;
  std::atomic<bool> linked{false};
};

struct TransformerRegistration {
  const char* name;
  // No map gives the default configuration.
  std::expected<std::unique_ptr<DynTransformer>, MlError> (*factory)(const ParamMap* params);
  ParamMap (*default_params)();

  const TransformerRegistration* next = nullptr;
  std::atomic<bool> linked{false};
};

// Registering the same record twice keeps it once, at its first place.
void register_estimator(EstimatorRegistration& entry);
void register_transformer(TransformerRegistration& entry);

// In list order (the last registered first); neither calls a factory.
std::vector<std::string_view> registered_estimator_names();
std::size_t estimator_count();
std::vector<const EstimatorRegistration*> estimator_registrations();
// The first record of that name in list order, or null.
const EstimatorRegistration* find_estimator(std::string_view name);

std::vector<std::string_view> registered_transformer_names();
const TransformerRegistration* find_transformer(std::string_view name);

}  // namespace rudivir::ml
