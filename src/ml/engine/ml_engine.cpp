/*
 * Settles which stores an engine works on: back ends handed to the builder win, and defaults fill
 * in for the missing ones.
 */
#include "ml/engine/ml_engine.h"

#include "ml/engine/fs_registry.h"
#include "ml/engine/in_memory_registry.h"
#include "ml/engine/in_memory_tracker.h"

namespace rudivir::ml {

std::expected<MlEngine, MlError> MlEngineBuilder::build() {
  std::unique_ptr<RegistryBackend> registry = std::move(registry_);
  // A handed-in registry also wins over a model directory: the directory is then not opened here,
  // though the engine still reports it.
  if (!registry && !model_dir_) registry = std::make_unique<InMemoryRegistryBackend>();
  if (!registry) {
    auto opened = FsRegistryBackend::open(*model_dir_);
    if (!opened) return std::unexpected(std::move(opened.error()));
    registry = std::move(*opened);
  }
  std::unique_ptr<TrackerBackend> tracker = std::move(tracker_);
  if (!tracker) tracker = std::make_unique<InMemoryTrackerBackend>();
  return MlEngine(std::move(model_dir_), ModelRegistry(std::move(registry)), ExperimentTracker(std::move(tracker)));
}

}  // namespace rudivir::ml
