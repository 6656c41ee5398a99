// The express API on 10,000 records: create one at a time (insert and read back), read
// each by key, list them all, and bulk-create them in one call, on SQLite (a temporary
// file) and on PostgreSQL (RUDIVIR_TEST_POSTGRES_URL, skipped when unset). Each benchmark
// is one pass over 10,000 records. bench/dudirar_evuvozaz_express_sqlalchemy_bench.py runs
// this program and the same work through SQLAlchemy Core and prints both side by side.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/value.h"
#include "dudirar_evuvozaz_bench_engine.h"
#include "dudirar_evuvozaz/express/express.h"

namespace {

using namespace rudivir::dudirar_evuvozaz;
using rudivir::core::Value;

// Times the express calls for creating, reading, listing and bulk-creating records of one model.
// open_fixture keeps one Express per database for the whole process, so the benchmarks share a
// table and each starts by emptying it with reset. Records are written without an id, which is why
// the read benchmark first lists the table to learn the keys. Each benchmark ends early, with the
// state marked skipped, when a call it times fails or returns the wrong result.
constexpr int kRows = 10'000;

struct Fixture {
  std::optional<Express> express;
  std::string table;
};

// Returns null only when the connection failed, with the skip already recorded. The engine is
// moved into the Express, so everything later, raw statements included, reaches it through
// express->engine().
Fixture* open_fixture(bool postgres, benchmark::State& state) {
  static Fixture fixtures[2];
  Fixture& f = fixtures[postgres ? 1 : 0];
  if (f.express) return &f;
  VuzuvozuConfig config;
  config.test_mode = true;
  auto engine = rudivir::bench::connect_bench_engine(postgres, "rudivir-express-bench", std::move(config), state);
  if (!engine) return nullptr;
  f.express.emplace(std::move(*engine));
  f.table = fmt::format("bench_express_{}", ::getpid());
  // The benchmarks address the model by the string BenchRecord, so a change of name here has to be
  // made in each of those calls as well. The table name is kept apart because the raw statements
  // need it.
  auto m = ModelDefinition::try_new("BenchRecord", f.table);
  m = std::move(*m).field("id", FieldType::Kind::Integer, {.primary_key = true});
  m = std::move(*m).field("name", FieldType::Kind::Text, {.required = true, .classification = DataClassification::Public});
  m = std::move(*m).field("age", FieldType::Kind::Integer, {.classification = DataClassification::Public});
  m = std::move(*m).field("score", FieldType::Kind::Float, {.classification = DataClassification::Public});
  (void)f.express->engine().execute_statement("DROP TABLE IF EXISTS " + f.table);
  if (auto ok = f.express->register_model(*m); !ok) state.SkipWithError(ok.error().display().c_str());
  if (auto ok = f.express->create_table_for_model(*m); !ok) state.SkipWithError(ok.error().display().c_str());
  return &f;
}

// Deletes with one raw statement on the engine instead of record by record through the express
// calls.
void reset(Fixture& f) { (void)f.express->engine().execute_statement("DELETE FROM " + f.table); }

Record record(int i) {
  // No id is given here, so the key is only known once the record is stored. Record 91 is name-91
  // with age 1 and score 45.5.
  return Record{{"name", Value(fmt::format("name-{}", i))}, {"age", Value(i % 90)}, {"score", Value(i * 0.5)}};
}

// False means the skip has been recorded and the table is only partly filled, so callers return at
// once.
bool fill(Fixture& f, benchmark::State& state) {
  for (int i = 1; i <= kRows; ++i) {
    auto r = f.express->create("BenchRecord", record(i));
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      return false;
    }
  }
  return true;
}

void BM_Create(benchmark::State& state) {
  Fixture* f = open_fixture(state.range(0) == 1, state);
  if (!f) return;
  for (auto _ : state) {
    state.PauseTiming();
    reset(*f);
    state.ResumeTiming();
    if (!fill(*f, state)) return;
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_Read(benchmark::State& state) {
  Fixture* f = open_fixture(state.range(0) == 1, state);
  if (!f) return;
  reset(*f);
  if (!fill(*f, state)) return;
  auto all = f->express->list("BenchRecord");
  std::vector<Value> ids;
  // The keys are copied out before the timed loop, so the listing does not count towards the read
  // figure.
  for (const auto& r : *all) ids.push_back(*r.get("id"));
  for (auto _ : state) {
    for (const auto& id : ids) {
      auto r = f->express->read("BenchRecord", id);
      // Two checks: r is empty when the call failed, and *r is empty when the call worked but
      // found no record.
      if (!r || !*r) {
        state.SkipWithError("read failed");
        return;
      }
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_List(benchmark::State& state) {
  Fixture* f = open_fixture(state.range(0) == 1, state);
  if (!f) return;
  reset(*f);
  if (!fill(*f, state)) return;
  ListRequest request;
  request.order_by = "id";
  // Set to the number of records so that one request covers the table; the size check below
  // depends on it.
  request.limit = kRows;
  for (auto _ : state) {
    auto rows = f->express->list("BenchRecord", request);
    if (!rows || rows->size() != kRows) {
      state.SkipWithError("list failed");
      return;
    }
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_BulkCreate(benchmark::State& state) {
  Fixture* f = open_fixture(state.range(0) == 1, state);
  if (!f) return;
  for (auto _ : state) {
    // The items are moved into bulk_create, so each pass needs a new vector. It is built while the
    // clock is stopped, which leaves only the bulk call in the figure.
    state.PauseTiming();
    reset(*f);
    std::vector<Record> items;
    items.reserve(kRows);
    for (int i = 1; i <= kRows; ++i) items.push_back(record(i));
    state.ResumeTiming();
    auto rows = f->express->bulk_create("BenchRecord", std::move(items));
    if (!rows || rows->size() != kRows) {
      // A failed call has an error to show; a call that succeeded with the wrong number of rows
      // has none, so it gets a fixed text.
      state.SkipWithError(rows ? "bulk create returned the wrong rows" : rows.error().display().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// Argument 0: SQLite, 1: PostgreSQL.
BENCHMARK(BM_Create)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List)->Arg(0)->Arg(1)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulkCreate)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
