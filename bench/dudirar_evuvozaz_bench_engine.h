// The engine the database framework benchmarks that race SQLAlchemy run on: SQLite in a
// temporary file, or PostgreSQL when RUDIVIR_TEST_POSTGRES_URL is set.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "dudirar_evuvozaz/engine.h"

namespace rudivir::bench {

// `config` connected to PostgreSQL at RUDIVIR_TEST_POSTGRES_URL, or to the SQLite file
// bench.db in the directory `{sqlite_dir_prefix}-{pid}` made under the temporary one.
// Nothing, the benchmark skipped, when PostgreSQL is asked for without the variable or
// the connection fails.
inline std::optional<dudirar_evuvozaz::Vuzuvozu> connect_bench_engine(bool postgres,
                                                                      std::string_view sqlite_dir_prefix,
                                                                      dudirar_evuvozaz::VuzuvozuConfig config,
                                                                      benchmark::State& state) {
  if (postgres) {
    const char* url = std::getenv("RUDIVIR_TEST_POSTGRES_URL");
    if (!url || !*url) {
      state.SkipWithError("RUDIVIR_TEST_POSTGRES_URL is not set");
      return std::nullopt;
    }
    config.database_url = url;
  } else {
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("{}-{}", sqlite_dir_prefix, ::getpid());
    std::filesystem::create_directories(dir);
    config.database_url = "sqlite://" + (dir / "bench.db").string();
  }
  auto engine = dudirar_evuvozaz::Vuzuvozu::connect(config);
  if (!engine) {
    state.SkipWithError(engine.error().display().c_str());
    return std::nullopt;
  }
  return std::move(*engine);
}

}  // namespace rudivir::bench
