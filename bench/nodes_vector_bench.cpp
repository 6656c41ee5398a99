// Exact top-10 similarity search over 100,000 vectors of dimension 384: the vector nodes'
// store (32-bit, cosine) and the retrieval store (64-bit, cosine), each against the same
// search written in NumPy (norms computed per query, like the stores, then argpartition and
// sort), measured in the same run. NumPy's BLAS is multi-threaded; the stores scan on one
// thread. To compare with a current NumPy, unset OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE
// together for this command only.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "nodes/data/vector_backend.h"
#include "nodes/rag/rag_store.h"
#include "python_peer.h"

namespace {

using namespace rudivir;

constexpr std::size_t kVectors = 100'000;
constexpr std::size_t kDim = 384;
constexpr std::uint64_t kTopK = 10;

constexpr const char* kPeer = R"PY(
import json, time
import numpy as np

rng = np.random.default_rng(7)
out = {}
for name, dtype in (("float32", np.float32), ("float64", np.float64)):
    m = rng.standard_normal((100000, 384)).astype(dtype)
    q = rng.standard_normal(384).astype(dtype)
    def search():
        scores = (m @ q) / (np.linalg.norm(m, axis=1) * np.linalg.norm(q))
        top = np.argpartition(-scores, 10)[:10]
        return top[np.argsort(-scores[top], kind="stable")]
    search()
    n, start = 0, time.perf_counter()
    while time.perf_counter() - start < 2.0:
        search()
        n += 1
    out[name] = n / (time.perf_counter() - start)
print(json.dumps(out))
)PY";

const std::map<std::string, double>& peer_rates() {
  static const std::map<std::string, double> rates = bench::python_peer_rates(kPeer);
  return rates;
}

// A fixed pseudo-random stream (xorshift64*), values in [-1, 1).
struct Stream {
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  double next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return static_cast<double>((s * 2685821657736338717ull) >> 11) / 9007199254740992.0 * 2.0 - 1.0;
  }
};

void report(benchmark::State& state, std::chrono::steady_clock::time_point start, const char* peer_name) {
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = static_cast<double>(state.iterations()) / secs;
  const double peer = peer_rates().count(peer_name) ? peer_rates().at(peer_name) : 0.0;
  state.counters["searches_per_s"] = rate;
  state.counters["numpy_per_s"] = peer;
  state.counters["ratio"] = peer > 0 ? rate / peer : 0.0;
}

void BM_VectorNodesStoreCosine(benchmark::State& state) {
  nodes::data::InMemoryVectorBackend store;
  Stream stream;
  std::vector<nodes::data::VectorEntry> entries(kVectors);
  for (std::size_t i = 0; i < kVectors; ++i) {
    entries[i].id = std::to_string(i);
    entries[i].vector.resize(kDim);
    for (float& x : entries[i].vector) x = static_cast<float>(stream.next());
  }
  (void)store.upsert("bench", std::move(entries));
  std::vector<float> query(kDim);
  for (float& x : query) x = static_cast<float>(stream.next());
  (void)peer_rates();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto hits = store.search("bench", query, kTopK, nodes::data::SimilarityMetric::Cosine, nullptr);
    benchmark::DoNotOptimize(hits);
  }
  report(state, start, "float32");
}
BENCHMARK(BM_VectorNodesStoreCosine)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RetrievalStoreCosine(benchmark::State& state) {
  Stream stream;
  for (std::size_t i = 0; i < kVectors; ++i) {
    nodes::rag::RagEntry entry;
    entry.id = "bench_" + std::to_string(i);
    entry.embedding.resize(kDim);
    for (double& x : entry.embedding) x = stream.next();
    nodes::rag::rag_store_put("bench-retrieval", std::move(entry));
  }
  std::vector<double> query(kDim);
  for (double& x : query) x = stream.next();
  (void)peer_rates();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto hits = nodes::rag::rag_store_search("bench-retrieval", query, kTopK);
    benchmark::DoNotOptimize(hits);
  }
  report(state, start, "float64");
}
BENCHMARK(BM_RetrievalStoreCosine)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
