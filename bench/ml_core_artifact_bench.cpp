// Saving and loading a 100 MB model artifact: temporary file, write, fsync, rename
// over the target, fsync of the directory (and the checked read back). The peer,
// pickle with flush, fsync and os.replace, runs in a process of its own
// (bench/ml_core_artifact_peer.py prints the table). The files go to
// RUDIVIR_ARTIFACT_BENCH_DIR (default: the system's temporary directory).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ml/core/artifact.h"

namespace {

using rudivir::ml::ModelArtifact;

std::filesystem::path bench_dir() {
  const char* dir = std::getenv("RUDIVIR_ARTIFACT_BENCH_DIR");
  return dir != nullptr && *dir != '\0' ? std::filesystem::path(dir) : std::filesystem::temp_directory_path();
}

const ModelArtifact& fixture() {
  static const ModelArtifact artifact = [] {
    ModelArtifact a;
    a.algorithm_name = "RandomForestRegressor";
    a.version = 1;
    a.metadata.n_samples = 1'000'000;
    a.metadata.n_features = 50;
    a.metadata.fit_time_secs = 12.5;
    a.metadata.n_iterations = 100;
    a.metadata.feature_importances = std::vector<double>(50, 0.02);
    a.model_bytes = *rudivir::ml::ModelBytes::fill_new(100u << 20, [](std::uint8_t* out) {
      std::uint64_t x = 0x9E3779B97F4A7C15ULL;
      for (std::size_t i = 0; i < (100u << 20); ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        out[i] = static_cast<std::uint8_t>(x);
      }
      return true;
    });
    return a;
  }();
  return artifact;
}

void BM_save_artifact_100mb(benchmark::State& state) {
  const ModelArtifact& artifact = fixture();
  const std::filesystem::path path = bench_dir() / "rudivir_artifact_bench.tmlf";
  for (auto _ : state) {
    auto saved = rudivir::ml::save_artifact(artifact, path);
    if (!saved) {
      state.SkipWithError(saved.error().to_string().c_str());
      break;
    }
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(artifact.model_bytes.size()));
}
BENCHMARK(BM_save_artifact_100mb)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_load_artifact_100mb(benchmark::State& state) {
  const ModelArtifact& artifact = fixture();
  const std::filesystem::path path = bench_dir() / "rudivir_artifact_bench_load.tmlf";
  if (auto saved = rudivir::ml::save_artifact(artifact, path); !saved) {
    state.SkipWithError(saved.error().to_string().c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(rudivir::ml::load_artifact(path));
  std::filesystem::remove(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(artifact.model_bytes.size()));
}
BENCHMARK(BM_load_artifact_100mb)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
