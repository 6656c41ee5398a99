// The distiller's write road on 1,000 documents of three clusters each (mock model
// replies): one distill of all documents, then a confirm with one embedding per
// description and chunk, on SQLite (a temporary file) and on PostgreSQL
// (RUDIVIR_TEST_POSTGRES_URL, in a schema of its own; skipped when unset). One pass per
// database. bench/distill_write_peer.py runs this program and the same work through
// SQLAlchemy Core and prints both side by side.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "distill/distiller.h"
#include "distill_bench_support.h"
#include "dudirar_evuvozaz/provenance_models.h"
#include "sql/pool.h"

namespace {

namespace distill = rudivir::distill;
namespace dz = rudivir::dudirar_evuvozaz;

constexpr int kDocuments = 1000;

// The document text and the reply the mock gives for it: three clusters of one span each.
struct Corpus {
  // The two vectors run in parallel: replies[i] holds spans that are valid only for the text of
  // documents[i], so their order must stay the same.
  std::vector<distill::SourceDoc> documents;
  std::vector<std::string> replies;
};

Corpus corpus() {
  Corpus c;
  for (int i = 0; i < kDocuments; ++i) {
    std::string content;
    std::string reply = R"({"clusters":[)";
    for (int k = 0; k < 3; ++k) {
      // A span runs from the length before the append to the length after it. For document 0 each
      // part is 55 characters long, trailing space included, giving 0 to 55, 55 to 110 and 110 to
      // 165. The text is plain ASCII, so byte and character offsets agree.
      const auto start = content.size();
      content += fmt::format("Part {} of document {} explains one idea in plain words. ", k, i);
      if (k) reply += ',';
      // Doubled braces come out as single ones. The arguments swap order midway: the description
      // takes k then i, the anchor i then k.
      reply += fmt::format(R"({{"description":"Idea {} of document {}","anchor":"§ Doc {} part {}",)"
                           R"("chunks":[{{"start":{},"end":{}}}]}})",
                           k, i, i, k, start, content.size());
    }
    reply += "]}";
    c.documents.push_back({fmt::format("doc-{}.md", i), fmt::format("docs/doc-{}.md", i), std::move(content)});
    c.replies.push_back(std::move(reply));
  }
  return c;
}

// Either dir (SQLite) or schema (PostgreSQL) is filled in, never both; drop() relies on the empty
// one to know what to remove.
struct Database {
  std::string url;
  std::string schema;
  std::filesystem::path dir;
};

// An empty result means the benchmark has already been marked as skipped, so the caller only has
// to return.
std::optional<Database> database(bool postgres, benchmark::State& state) {
  Database db;
  if (postgres) {
    const char* base = std::getenv("RUDIVIR_TEST_POSTGRES_URL");
    if (!base || !*base) {
      state.SkipWithError("RUDIVIR_TEST_POSTGRES_URL is not set");
      return std::nullopt;
    }
    // The process id keeps concurrent runs apart; dropping first clears what an earlier process
    // with the same id may have left.
    db.schema = fmt::format("bench_distill_{}", ::getpid());
    auto admin = rudivir::sql::Pool::open(base);
    if (!admin || !admin->execute("DROP SCHEMA IF EXISTS " + db.schema + " CASCADE") ||
        !admin->execute("CREATE SCHEMA " + db.schema)) {
      state.SkipWithError("cannot create the benchmark schema");
      return std::nullopt;
    }
    admin->close();
    const std::string_view b(base);
    // Sets the search path through the connection options, so unqualified table names resolve to
    // the new schema on every connection opened from this URL. %3D is an encoded equals sign, and
    // the separator depends on whether the URL already has a query.
    db.url = fmt::format("{}{}options=-csearch_path%3D{}", b, b.find('?') == b.npos ? '?' : '&', db.schema);
  } else {
    db.dir = std::filesystem::temp_directory_path() / fmt::format("rudivir-distill-bench-{}", ::getpid());
    std::filesystem::remove_all(db.dir);
    std::filesystem::create_directories(db.dir);
    db.url = "sqlite://" + (db.dir / "bench.db").string();
  }
  return db;
}

void drop(const Database& db) {
  if (!db.dir.empty()) std::filesystem::remove_all(db.dir);
  if (!db.schema.empty()) {
    // A non-empty schema implies that database() found the variable set, so getenv does not return
    // null here.
    if (auto admin = rudivir::sql::Pool::open(std::getenv("RUDIVIR_TEST_POSTGRES_URL"))) {
      (void)admin->execute("DROP SCHEMA IF EXISTS " + db.schema + " CASCADE");
      admin->close();
    }
  }
}

using distill_bench::await_op;
using distill_bench::Held;

void BM_DistillConfirm(benchmark::State& state) {
  const Corpus c = corpus();
  for (auto _ : state) {
    // Creating the database, connecting and composing the distiller are setup and stay out of the
    // measurement.
    state.PauseTiming();
    auto db = database(state.range(0) == 1, state);
    if (!db) return;
    auto store = dz::Express::connect(db->url, true);
    if (!store) return state.SkipWithError(store.error().display().c_str());
    for (auto& m : dz::provenance_model_definitions()) (void)store->register_model(std::move(m));
    auto client = std::make_shared<rudivir::morvel::LlmClient>(rudivir::morvel::LlmClient::mock_with_responses(c.replies));
    auto write = distill::make_write_side(*store, {client, "mock-distill"}, "bench", "distill-v1");
    distill::ReadSide read{std::make_shared<rudivir::morvel::LlmClient>(), "distill-v1", {}};
    auto ledger = std::make_shared<distill::ConfirmLedger>(rudivir::governance::Address{}, std::make_shared<Held>());
    distill::DistillerOptions options;
    options.distill_session = "bench";
    options.clearance = {distill::ClassificationLevel::TopSecret};
    auto distiller = distill::GovernedDistiller::compose(std::move(*write), std::move(read), ledger, "bench", options);
    state.ResumeTiming();

    auto outcome = await_op((*distiller)->distill(c.documents, {}));
    if (!outcome) return state.SkipWithError(outcome.error().fmt().c_str());
    std::vector<distill::EmbeddingWrite> writes;
    // The flag tells the two kinds of target apart: false for a cluster description, true for a
    // chunk. The corpus has three of each per document, so 6,000 writes are expected; filling this
    // vector is part of the timed work.
    for (const auto& d : outcome->descriptions) writes.push_back({d.cluster_id, false, {0.25, 0.5, 1, -1}});
    for (const auto& ch : outcome->chunks) writes.push_back({ch.chunk_id, true, {1, 0.5, 0.25, 0}});
    auto report = await_op((*distiller)->confirm_with_embeddings("bench::ingest::0", "bench", writes));
    if (!report) return state.SkipWithError(report.error().fmt().c_str());
    // One chunk per cluster and three clusters per document make 3,000; any other count fails the
    // run rather than reporting a time for incomplete work.
    if (report->chunk_embeddings != 3 * kDocuments) return state.SkipWithError("unexpected report");

    state.PauseTiming();
    // The store is closed before its file or schema is removed, so no open connection still uses
    // them.
    store->close();
    drop(*db);
    // The timer must be running again when the loop checks for another pass, because the library
    // pauses it itself at the end.
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kDocuments);
}

// Argument 0 selects SQLite and 1 PostgreSQL. A single iteration is fixed because each pass loads
// a whole new database.
BENCHMARK(BM_DistillConfirm)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
