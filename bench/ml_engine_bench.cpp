// The ML engine's stores and checks against what a user would write in Python:
// feature save + load (directory store) at 10^3 to 10^6 rows of 20 features vs
// numpy.save / numpy.load; register + get of a 1 MiB artifact in the directory
// registry vs joblib, and in memory vs a dict of pickles; a drift check of
// 10^5 x 20 vs NumPy PSI + scipy.stats.ks_2samp; confusion matrix + report +
// ROC + AUC at 10^6 vs sklearn.metrics. File peers write a temporary file,
// fsync it and os.replace it, as the stores do. The peers run once, in a fresh
// process of their own through scripts/ml-peers; each row reports our rate,
// the peer's and the ratio. Files go to RUDIVIR_ENGINE_BENCH_DIR (default: the
// system's temporary directory).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ml/core/random.h"
#include "ml/engine/drift_monitor.h"
#include "ml/engine/fs_feature_store.h"
#include "ml/engine/fs_registry.h"
#include "ml/engine/in_memory_registry.h"
#include "ml/engine/model_visualizer.h"
#include "core/log.h"
#include "python_peer.h"

namespace {

namespace fs = std::filesystem;
using namespace rudivir::ml;
using rudivir::bench::report_against_peer;

// The drift warnings of every check would flood the output.
const bool quiet = [] {
  rudivir::core::set_log_max_level(rudivir::core::LogLevel::Error);
  return true;
}();

fs::path bench_dir() {
  const char* dir = std::getenv("RUDIVIR_ENGINE_BENCH_DIR");
  fs::path base = dir != nullptr && *dir != '\0' ? fs::path(dir) : fs::temp_directory_path();
  return base / fmt::format("rudivir-engine-bench-{}", ::getpid());
}

// A bench's directory, then the process's directory once it is empty.
void remove_bench_dir(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::remove(bench_dir(), ec);
}

constexpr const char* kPeer = R"py(
import atexit, json, os, pickle, shutil, tempfile, time
import numpy as np
import joblib
from scipy.stats import ks_2samp
from sklearn import metrics

out = {}
def rate(fn, min_time=0.5):
    fn()
    n, start = 0, time.perf_counter()
    while True:
        fn(); n += 1
        t = time.perf_counter() - start
        if t >= min_time and n >= 3:
            return n / t

d = tempfile.mkdtemp()
atexit.register(shutil.rmtree, d, True)
def durable(path, write):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        write(f); f.flush(); os.fsync(f.fileno())
    os.replace(tmp, path)
    fd = os.open(d, os.O_RDONLY); os.fsync(fd); os.close(fd)

rng = np.random.default_rng(1)
for rows in [1000, 10000, 100000, 1000000]:
    x = rng.standard_normal((rows, 20))
    p = os.path.join(d, "f.npy")
    def save_load():
        durable(p, lambda f: np.save(f, x))
        np.load(p)
    out["features/%d" % rows] = rate(save_load)

artifact = {"algorithm_name": "Ridge", "n_samples": 1000, "n_features": 20, "model_bytes": os.urandom(1 << 20)}
p = os.path.join(d, "m.joblib")
def joblib_rt():
    durable(p, lambda f: joblib.dump(artifact, f))
    joblib.load(p)
out["registry_fs"] = rate(joblib_rt)
store = {}
def dict_rt():
    store[("m", len(store) % 1000)] = pickle.dumps(artifact)
    pickle.loads(store[("m", (len(store) - 1) % 1000)])
out["registry_memory"] = rate(dict_rt)

ref = rng.standard_normal((100000, 20)); cur = rng.standard_normal((100000, 20)) + 0.1
def drift():
    for j in range(20):
        edges = np.linspace(ref[:, j].min(), ref[:, j].max(), 11)
        r = np.histogram(ref[:, j], edges)[0] / 100000.0
        c = np.histogram(cur[:, j], edges)[0] / 100000.0
        r = np.maximum(r, 1e-10); c = np.maximum(c, 1e-10)
        float(np.sum((c - r) * np.log(c / r)))
        ks_2samp(ref[:, j], cur[:, j])
out["drift"] = rate(drift)

yt = rng.integers(0, 2, 1000000).astype(float); yp = rng.integers(0, 2, 1000000).astype(float)
ys = rng.random(1000000)
def evaluate():
    metrics.confusion_matrix(yt, yp, labels=[0.0, 1.0])
    metrics.precision_recall_fscore_support(yt, yp, labels=[0.0, 1.0], zero_division=0)
    metrics.roc_curve(yt, ys, drop_intermediate=False)
    metrics.roc_auc_score(yt, ys)
out["evaluation"] = rate(evaluate)
print(json.dumps(out))
)py";

const std::map<std::string, double>& peer() {
  static const std::map<std::string, double> rates = [] {
    char path[] = "/tmp/rudivir-engine-peer-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return std::map<std::string, double>{};
    const std::string script = kPeer;
    const bool written = write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
    close(fd);
    std::string printed;
    if (written) {
      printed = rudivir::bench::run_command("bash '" RUDIVIR_SOURCE_DIR "/scripts/ml-peers' run -- /usr/bin/python3 " +
                                            std::string(path) + " 2>/dev/null");
    }
    unlink(path);
    return rudivir::bench::peer_rates_from(printed);
  }();
  return rates;
}

// Rates from the time spent in the measured steps only.
void report_timed(benchmark::State& state, double seconds, const char* peer_key) {
  const double rate = static_cast<double>(state.iterations()) / seconds;
  const double peer_rate = rudivir::bench::peer_rate(peer(), peer_key);
  state.counters["per_s"] = rate;
  state.counters["peer_per_s"] = peer_rate;
  state.counters["ratio"] = peer_rate > 0 ? rate / peer_rate : 0.0;
}

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

Matrix normal_matrix(std::size_t rows, std::size_t cols, std::uint64_t seed, double shift = 0.0) {
  ChaChaRng rng = seeded_rng(seed);
  Matrix m(rows, cols);
  for (double& v : m.data) v = standard_normal(rng) + shift;
  return m;
}

void BM_feature_save_load(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  const Matrix x = normal_matrix(rows, 20, rows);
  FeatureMetadata meta;
  for (int j = 0; j < 20; ++j) meta.feature_names.push_back(fmt::format("f{}", j));
  meta.row_count = rows;
  meta.col_count = 20;
  const fs::path dir = bench_dir() / "features";
  auto backend = FsFeatureStoreBackend::open(dir);
  if (!backend) {
    state.SkipWithError(backend.error().to_string().c_str());
    return;
  }
  FeatureStore store(std::move(*backend));
  const std::string name = fmt::format("x{}", rows);
  (void)peer();
  // One untimed round first, as the peer's rate() makes: a process's first large
  // allocations may wait for the kernel to assemble huge pages, on both sides.
  if (auto first = store.save(name, x.view(), meta)) benchmark::DoNotOptimize(store.load(name, *first));
  double seconds = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto version = store.save(name, x.view(), meta);
    benchmark::DoNotOptimize(store.load(name, *version));
    seconds += since(start);
    // Only the latest version is kept, as the peer keeps one file; the
    // clean-up is not timed (the peer's replace frees its old file).
    state.PauseTiming();
    if (*version > 1) (void)store.delete_features(name, *version - 1);
    state.ResumeTiming();
  }
  report_timed(state, seconds, fmt::format("features/{}", rows).c_str());
  remove_bench_dir(dir);
}
// At least three timed rounds at 10^6, as the peer times.
BENCHMARK(BM_feature_save_load)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)->MinTime(1.5)->Unit(benchmark::kMillisecond)->UseRealTime();

ModelArtifact one_mib_artifact() {
  ModelArtifact a;
  a.algorithm_name = "Ridge";
  a.version = 1;
  a.metadata.n_samples = 1000;
  a.metadata.n_features = 20;
  ChaChaRng rng = seeded_rng(7);
  a.model_bytes = *rudivir::ml::ModelBytes::fill_new(1u << 20, [&](std::uint8_t* out) {
    for (std::size_t i = 0; i < (1u << 20); ++i) out[i] = static_cast<std::uint8_t>(uniform_below(rng, 256));
    return true;
  });
  return a;
}

void BM_registry_register_get_fs(benchmark::State& state) {
  const ModelArtifact artifact = one_mib_artifact();
  const fs::path dir = bench_dir() / "registry";
  auto backend = FsRegistryBackend::open(dir);
  if (!backend) {
    state.SkipWithError(backend.error().to_string().c_str());
    return;
  }
  ModelRegistry registry(std::move(*backend));
  (void)peer();
  double seconds = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto version = registry.register_model("m", artifact);
    benchmark::DoNotOptimize(registry.get("m", *version));
    seconds += since(start);
    state.PauseTiming();
    if (*version > 1) (void)registry.delete_version("m", *version - 1);
    state.ResumeTiming();
  }
  report_timed(state, seconds, "registry_fs");
  remove_bench_dir(dir);
}
BENCHMARK(BM_registry_register_get_fs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_registry_register_get_memory(benchmark::State& state) {
  const ModelArtifact artifact = one_mib_artifact();
  ModelRegistry registry;
  (void)peer();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto version = registry.register_model("m", artifact);
    benchmark::DoNotOptimize(registry.get("m", *version));
    if (*version > 1000) (void)registry.delete_version("m", *version - 1000);
  }
  report_against_peer(state, start, peer(), "registry_memory");
}
BENCHMARK(BM_registry_register_get_memory)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_drift_check(benchmark::State& state) {
  const Matrix reference = normal_matrix(100000, 20, 1);
  const Matrix current = normal_matrix(100000, 20, 2, 0.1);
  std::vector<std::string> names;
  for (int j = 0; j < 20; ++j) names.push_back(fmt::format("f{}", j));
  auto monitor = DriftMonitor::create(reference.view(), names, {.window_size = 1});
  (void)peer();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(monitor->check(current.view()));
  report_against_peer(state, start, peer(), "drift");
}
BENCHMARK(BM_drift_check)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_evaluation(benchmark::State& state) {
  constexpr std::size_t n = 1'000'000;
  ChaChaRng rng = seeded_rng(3);
  std::vector<double> yt(n), yp(n), ys(n);
  for (std::size_t i = 0; i < n; ++i) {
    yt[i] = static_cast<double>(uniform_below(rng, 2));
    yp[i] = static_cast<double>(uniform_below(rng, 2));
    ys[i] = uniform01(rng);
  }
  const std::vector<double> labels = {0.0, 1.0};
  (void)peer();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(confusion_matrix(yt, yp, labels));
    benchmark::DoNotOptimize(classification_report(yt, yp, labels));
    auto curve = roc_curve(yt, ys);
    benchmark::DoNotOptimize(roc_auc(*curve));
  }
  report_against_peer(state, start, peer(), "evaluation");
}
BENCHMARK(BM_evaluation)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
