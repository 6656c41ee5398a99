// The adapter-serving library: the registry's file checksum over a 1 GiB file against
// Python's hashlib reading the same file in 64 KiB chunks (target: 1x; the process's resident
// memory must grow by less than 1 MiB while it runs), and the engine's admission and
// counting of one generation over the scripted mock backend, whose own work is a short
// sleep-free answer here.
//
//   build-bench/bench/adapter_serving_bench            (BENCH_DIR=/dev/shm to keep the disk out)
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "adapter_serving/checksum.h"
#include "adapter_serving/inference_engine.h"
#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "mock_backend.h"

namespace {

namespace serving = rudivir::adapter_serving;
namespace fs = std::filesystem;

constexpr std::size_t kFileBytes = std::size_t{1} << 30;

// Removes the file at exit; made after the path, so it goes before it.
struct RemovedAtExit {
  std::string path;
  ~RemovedAtExit() {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
};

const std::string& big_file() {
  static const std::string path = [] {
    const char* dir = std::getenv("BENCH_DIR");
    std::string p = std::string(dir ? dir : "/tmp") + "/adapter-serving-bench-" + std::to_string(::getpid());
    std::ofstream out(p, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (std::size_t written = 0; written < kFileBytes; written += block.size()) out.write(block.data(), block.size());
    return p;
  }();
  static const RemovedAtExit removed{path};
  return path;
}

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void BM_Checksum1GiB(benchmark::State& state) {
  const std::string& path = big_file();
  // One run first, so the growth counted is the hashing's, not the first touch of the
  // digest's code and tables.
  benchmark::DoNotOptimize(serving::file_checksum_blocking(path));
  const long before = resident_kib();
  for (auto _ : state) benchmark::DoNotOptimize(serving::file_checksum_blocking(path));
  state.counters["rss_growth_kib"] = static_cast<double>(resident_kib() - before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_Checksum1GiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_HashlibChecksum1GiB(benchmark::State& state) {
  const std::string command = "/usr/bin/python3 -c \"import hashlib,sys\nh=hashlib.sha256()\nf=open(sys.argv[1],'rb')\n"
                              "while (b:=f.read(65536)): h.update(b)\nprint(h.hexdigest())\" " +
                              big_file() + " > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("python3 failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_HashlibChecksum1GiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_EngineAdmission(benchmark::State& state) {
  rudivir::core::async::ThreadPoolHost host("bench-engine", 2);
  auto backend = std::make_shared<serving::testing::MockBackend>();
  auto engine = serving::InferenceEngine::create(backend, serving::EngineConfig{});
  const serving::InferenceRequest request = serving::InferenceRequest::create("p");
  for (auto _ : state) {
    auto validated = serving::validate_sampling_params(request.sampling);
    benchmark::DoNotOptimize(validated);
    benchmark::DoNotOptimize(engine->is_draining(request.id.hyphenated()));
    engine->counter()->increment();
    engine->counter()->decrement();
  }
  host.shutdown();
}
BENCHMARK(BM_EngineAdmission);

void BM_EngineGenerateRoundTrip(benchmark::State& state) {
  rudivir::core::async::ThreadPoolHost host("bench-engine", 2);
  auto backend = std::make_shared<serving::testing::MockBackend>();
  auto engine = serving::InferenceEngine::create(backend, serving::EngineConfig{});
  for (auto _ : state) {
    auto r = rudivir::core::async::block_on(host, engine->generate(serving::InferenceRequest::create("p")));
    benchmark::DoNotOptimize(r);
  }
  host.shutdown();
}
BENCHMARK(BM_EngineGenerateRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
