// The database framework engine on 10,000 rows: build and execute single-row inserts,
// reads by primary key and a list of every row, on SQLite (a temporary file) and on
// PostgreSQL (RUDIVIR_TEST_POSTGRES_URL, skipped when unset). Each benchmark is one
// pass over 10,000 rows. bench/dudirar_evuvozaz_sqlalchemy_bench.py runs this program
// and the same statements through SQLAlchemy Core and prints both side by side.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/value.h"
#include "dudirar_evuvozaz_bench_engine.h"
#include "dudirar_evuvozaz/engine.h"
#include "dudirar_evuvozaz/query.h"

namespace {

using namespace rudivir::dudirar_evuvozaz;
using rudivir::core::Value;
using rudivir::core::ValueMap;

// Times single-row inserts, reads by key and a full list, building each statement inside the timed
// loop along with running it. open_fixture connects and creates the table on the first successful
// call for a database and hands the same fixture to later benchmarks. They therefore share one
// table, and each empties it with reset before fill writes ids 1 to kRows, the ids the key reads
// then ask for.
constexpr int kRows = 10'000;

struct Fixture {
  std::optional<Vuzuvozu> engine;
  std::optional<ModelDefinition> model;
};

// Slot 0 is SQLite and slot 1 PostgreSQL. Both are static, so a connection outlives the benchmark
// that opened it. A null return means the connection failed and the state is already marked
// skipped; the slot stays empty, so a later call tries again.
Fixture* open_fixture(bool postgres, benchmark::State& state) {
  static Fixture fixtures[2];
  Fixture& f = fixtures[postgres ? 1 : 0];
  if (f.engine) return &f;
  auto engine = rudivir::bench::connect_bench_engine(postgres, "rudivir-db-bench", VuzuvozuConfig{}, state);
  if (!engine) return nullptr;
  f.engine.emplace(std::move(*engine));
  // The process id in the table name keeps two runs on one machine from sharing a table in the
  // same PostgreSQL database.
  auto m = ModelDefinition::try_new("BenchRow", fmt::format("bench_rows_{}", ::getpid()));
  m = std::move(*m).field("id", FieldType::Kind::Integer, {.primary_key = true});
  m = std::move(*m).field("name", FieldType::Kind::Text, {.required = true});
  m = std::move(*m).field("age", FieldType::Kind::Integer);
  m = std::move(*m).field("score", FieldType::Kind::Float);
  f.model.emplace(f.engine->bind_model(*m));
  (void)f.engine->execute_statement("DROP TABLE IF EXISTS " + f.model->table());
  if (auto ok = f.engine->create_table(*f.model); !ok) state.SkipWithError(ok.error().display().c_str());
  return &f;
}

void reset(Fixture& f) { (void)f.engine->execute_statement("DELETE FROM " + f.model->table()); }

void fill(Fixture& f, benchmark::State& state) {
  // The values follow from the id, so every pass writes the same rows: i = 100 gives name-100, age
  // 100 % 90 = 10 and score 50.0.
  for (int i = 1; i <= kRows; ++i) {
    ValueMap rec;
    rec.insert("id", Value(i));
    rec.insert("name", Value(fmt::format("name-{}", i)));
    rec.insert("age", Value(i % 90));
    rec.insert("score", Value(i * 0.5));
    auto st = build_insert_sql(*f.model, Value(std::move(rec)));
    auto r = f.engine->run(*st);
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      return;
    }
  }
}

void BM_Insert(benchmark::State& state) {
  Fixture* f = open_fixture(state.range(0) == 1, state);
  if (!f) return;
  for (auto _ : state) {
    // Emptying is left out of the timing but needed on every pass, since fill inserts the same ids
    // again and they would collide on the primary key.
    state.PauseTiming();
    reset(*f);
    state.ResumeTiming();
    fill(*f, state);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_SelectByKey(benchmark::State& state) {
  Fixture* f = open_fixture(state.range(0) == 1, state);
  if (!f) return;
  reset(*f);
  fill(*f, state);
  for (auto _ : state) {
    for (int i = 1; i <= kRows; ++i) {
      auto st = build_read_by_pk_sql(*f->model, Value(i), true);
      auto rows = f->engine->fetch(*st);
      // An empty result is no error to the engine, so the size is checked too: the fill stored
      // exactly one row under each id.
      if (!rows || rows->size() != 1) {
        state.SkipWithError("read by key failed");
        return;
      }
      benchmark::DoNotOptimize(rows);
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_List(benchmark::State& state) {
  Fixture* f = open_fixture(state.range(0) == 1, state);
  if (!f) return;
  reset(*f);
  fill(*f, state);
  for (auto _ : state) {
    auto st = build_list_sql(*f->model, nullptr, "id", std::nullopt, kRows, 0, true);
    auto rows = f->engine->fetch(*st);
    if (!rows || rows->size() != kRows) {
      state.SkipWithError("list failed");
      return;
    }
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// Argument 0: SQLite, 1: PostgreSQL.
BENCHMARK(BM_Insert)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectByKey)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List)->Arg(0)->Arg(1)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
