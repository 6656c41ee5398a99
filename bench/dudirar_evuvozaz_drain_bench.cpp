// The artifact activation drain on 100,000 staged lines (10 files of 10,000), each pass
// into a tenant of its own so that every line is inserted: SQLite (arg 0, the file named
// by RUDIVIR_BENCH_SQLITE_PATH or a temporary one), PostgreSQL (1,
// RUDIVIR_TEST_POSTGRES_URL) and MariaDB (2, RUDIVIR_TEST_MYSQL_URL); a server without its
// URL is skipped. The staging directory is RUDIVIR_BENCH_DRAIN_DIR when set, else written
// here. bench/dudirar_evuvozaz_drain_sqlalchemy_bench.py runs this program and the same
// drain through SQLAlchemy Core and prints both side by side.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "dudirar_evuvozaz/engine.h"
#include "dudirar_evuvozaz/provenance/drain.h"
#include "dudirar_evuvozaz/provenance/store.h"

namespace {

using namespace rudivir::dudirar_evuvozaz;

constexpr int kFiles = 10;
constexpr int kLinesPerFile = 10'000;

std::string staging_dir() {
  if (const char* dir = std::getenv("RUDIVIR_BENCH_DRAIN_DIR"); dir && *dir) return dir;
  static std::string made;
  if (!made.empty()) return made;
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("rudivir-drain-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  for (int f = 0; f < kFiles; ++f) {
    std::ofstream out(dir / fmt::format("session-{:02}.jsonl", f));
    for (int i = 0; i < kLinesPerFile; ++i) {
      out << fmt::format(
          R"({{"artifact_type": "skill", "artifact_id": "skill-{}", "agent_id": "agent-{}", "session_id": "session-{}", )"
          R"("timestamp": "2026-01-01T00:00:00Z", "lifecycle_moment": "pre-tool-use", "observation_tier": "observed", )"
          R"("activation_schema_version": 1, "producer": "bench"}})"
          "\n",
          i % 50, i % 7, f);
    }
  }
  made = dir.string();
  return made;
}

std::optional<Vuzuvozu>& engine_for(int target, benchmark::State& state) {
  static std::optional<Vuzuvozu> engines[3];
  auto& engine = engines[target];
  if (engine) return engine;
  VuzuvozuConfig config;
  if (target == 0) {
    const char* path = std::getenv("RUDIVIR_BENCH_SQLITE_PATH");
    config.database_url = "sqlite://" + (path && *path ? std::string(path)
                                                       : (std::filesystem::temp_directory_path() /
                                                          fmt::format("rudivir-drain-bench-{}.db", ::getpid()))
                                                             .string());
  } else {
    const char* url = std::getenv(target == 1 ? "RUDIVIR_TEST_POSTGRES_URL" : "RUDIVIR_TEST_MYSQL_URL");
    if (!url || !*url) {
      state.SkipWithError("server URL not set");
      return engine;
    }
    config.database_url = url;
    if (target == 2) {
      config.database_url += (config.database_url.find('?') == std::string::npos ? "?" : "&") +
                             std::string("ssl-mode=disabled");
    }
  }
  auto connected = Vuzuvozu::connect(config);
  if (!connected) {
    state.SkipWithError(connected.error().display().c_str());
    return engine;
  }
  engine.emplace(std::move(*connected));
  if (auto ok = provenance::create_provenance_tables(*engine); !ok) {
    state.SkipWithError(ok.error().display().c_str());
    engine.reset();
  }
  return engine;
}

void BM_Drain(benchmark::State& state) {
  const int target = static_cast<int>(state.range(0));
  auto& engine = engine_for(target, state);
  if (!engine) return;
  const std::string dir = staging_dir();
  int pass = 0;
  for (auto _ : state) {
    const std::string tenant = fmt::format("bench-{}-{}", ::getpid(), pass++);
    auto report = provenance::drain_artifact_activation_events(*engine, tenant, dir);
    if (!report || report->inserted != std::uint64_t{kFiles * kLinesPerFile}) {
      state.SkipWithError(report ? "not every line was inserted" : report.error().display().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kFiles * kLinesPerFile);
}

}  // namespace

BENCHMARK(BM_Drain)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);
