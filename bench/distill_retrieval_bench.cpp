// The distiller's read road over 1,000 and 10,000 clusters of three chunks each, with
// 384-dimensional embeddings, landed by distill and confirm on SQLite (a temporary file) and
// PostgreSQL (RUDIVIR_TEST_POSTGRES_URL, a schema of its own; skipped when unset):
// kQueries ranked retrievals at top_k 10, and the hydration of every chunk they return.
// Arguments: database (0 SQLite, 1 PostgreSQL), clusters. With RUDIVIR_DISTILL_BENCH_KEEP
// set to a directory, each populated database is kept and its URL written to
// "<dir>/<database>-<clusters>.url" so bench/distill_retrieval_peer.py can run the same
// queries over the same tables.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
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

constexpr int kDimensions = 384;
constexpr int kClustersPerDocument = 10;
constexpr int kQueries = 20;
constexpr std::size_t kTopK = 10;
constexpr int kHydrateRuns = 5;

// Element j of the vector with seed `seed`: a multiple of 1/8 in [-1, 1] (short literals),
// the same integer hash the peer computes.
double element(std::uint32_t seed, std::uint32_t j) {
  const std::uint32_t x = seed * 2654435761u + j * 40503u + 12345u;
  return static_cast<double>(static_cast<int>((x >> 8) % 17u) - 8) / 8.0;
}
std::vector<double> vector_of(std::uint32_t seed) {
  std::vector<double> v(kDimensions);
  for (int j = 0; j < kDimensions; ++j) v[j] = element(seed, static_cast<std::uint32_t>(j));
  return v;
}
// Seeds: cluster c has 3c+1, its chunk s has 3 * (c + 100000) + s, query q has 7q + 5 + 1e6.
std::uint32_t cluster_seed(int c) { return static_cast<std::uint32_t>(3 * c + 1); }
std::uint32_t chunk_seed(int c, int s) { return static_cast<std::uint32_t>(3 * (c + 100000) + s); }
std::uint32_t query_seed(int q) { return static_cast<std::uint32_t>(7 * q + 5 + 1000000); }

struct Populated {
  std::string url;
  std::string schema;
  std::filesystem::path dir;
  std::optional<dz::Express> store;
  std::shared_ptr<distill::GovernedDistiller> distiller;
};

using distill_bench::await_op;
using distill_bench::Held;

const char* keep_dir() {
  const char* dir = std::getenv("RUDIVIR_DISTILL_BENCH_KEEP");
  return dir && *dir ? dir : nullptr;
}

// Distils documents of ten public clusters of three chunks each and confirms them with
// their vectors; returns an error text or nothing.
std::optional<std::string> populate(Populated& p, int clusters) {
  auto store = dz::Express::connect(p.url, true);
  if (!store) return store.error().display();
  for (auto& m : dz::provenance_model_definitions()) (void)store->register_model(std::move(m));
  std::vector<distill::SourceDoc> documents;
  std::vector<std::string> replies;
  for (int d = 0; d * kClustersPerDocument < clusters; ++d) {
    std::string content;
    std::string reply = R"({"clusters":[)";
    for (int k = 0; k < kClustersPerDocument; ++k) {
      const int c = d * kClustersPerDocument + k;
      if (k) reply += ',';
      reply += fmt::format(R"({{"description":"Idea {} explained in plain words","anchor":"§ Cluster {}","chunks":[)", c, c);
      for (int s = 0; s < 3; ++s) {
        const auto start = content.size();
        content += fmt::format("Chunk {} of cluster {} holds one short passage. ", s, c);
        reply += fmt::format(R"({}{{"start":{},"end":{}}})", s ? "," : "", start, content.size());
      }
      reply += "]}";
    }
    reply += "]}";
    documents.push_back({fmt::format("doc-{}.md", d), "", std::move(content)});
    replies.push_back(std::move(reply));
  }
  auto client = std::make_shared<rudivir::morvel::LlmClient>(rudivir::morvel::LlmClient::mock_with_responses(replies));
  auto write = distill::make_write_side(*store, {client, "mock-distill"}, "bench", "distill-v1");
  distill::ReadSide read{std::make_shared<rudivir::morvel::LlmClient>(), "distill-v1", {}};
  auto ledger = std::make_shared<distill::ConfirmLedger>(rudivir::governance::Address{}, std::make_shared<Held>());
  distill::DistillerOptions options;
  options.distill_session = "bench";
  options.clearance = {distill::ClassificationLevel::TopSecret};
  options.subtree_label = "public";
  options.chunk_sensitivity_label = "public";
  auto distiller = distill::GovernedDistiller::compose(std::move(*write), std::move(read), ledger, "bench", options);
  if (!distiller) return distiller.error().fmt();
  auto outcome = await_op((*distiller)->distill(documents, {}));
  if (!outcome) return outcome.error().fmt();
  std::vector<distill::EmbeddingWrite> writes;
  writes.reserve(4 * static_cast<std::size_t>(clusters));
  for (int c = 0; c < clusters; ++c) {
    const int d = c / kClustersPerDocument, k = c % kClustersPerDocument;
    writes.push_back({fmt::format("doc-{}.md::cluster::{}", d, k), false, vector_of(cluster_seed(c))});
    for (int s = 0; s < 3; ++s) {
      writes.push_back({fmt::format("doc-{}.md::distilled::{}::{}", d, k, s), true, vector_of(chunk_seed(c, s))});
    }
  }
  auto report = await_op((*distiller)->confirm_with_embeddings("bench::ingest::0", "bench", std::move(writes)));
  if (!report) return report.error().fmt();
  p.store.emplace(std::move(*store));
  p.distiller = *distiller;
  return std::nullopt;
}

// One populated database per (database, clusters), made on first use and shared by both
// benchmarks.
Populated* populated(bool postgres, int clusters, benchmark::State& state) {
  static std::map<std::pair<bool, int>, std::unique_ptr<Populated>> cache;
  auto& slot = cache[{postgres, clusters}];
  if (slot) return slot->distiller ? slot.get() : nullptr;
  slot = std::make_unique<Populated>();
  Populated& p = *slot;
  const char* keep = keep_dir();
  if (postgres) {
    const char* base = std::getenv("RUDIVIR_TEST_POSTGRES_URL");
    if (!base || !*base) {
      state.SkipWithError("RUDIVIR_TEST_POSTGRES_URL is not set");
      return nullptr;
    }
    p.schema = fmt::format("bench_retrieval_{}_{}", ::getpid(), clusters);
    auto admin = rudivir::sql::Pool::open(base);
    if (!admin || !admin->execute("DROP SCHEMA IF EXISTS " + p.schema + " CASCADE") ||
        !admin->execute("CREATE SCHEMA " + p.schema)) {
      state.SkipWithError("cannot create the benchmark schema");
      return nullptr;
    }
    admin->close();
    const std::string_view b(base);
    p.url = fmt::format("{}{}options=-csearch_path%3D{}", b, b.find('?') == b.npos ? '?' : '&', p.schema);
  } else {
    p.dir = keep ? std::filesystem::path(keep)
                 : std::filesystem::temp_directory_path() / fmt::format("rudivir-retrieval-bench-{}", ::getpid());
    std::filesystem::create_directories(p.dir);
    const auto file = p.dir / fmt::format("sqlite-{}.db", clusters);
    std::filesystem::remove(file);
    p.url = "sqlite://" + file.string();
  }
  if (auto failed = populate(p, clusters)) {
    state.SkipWithError(failed->c_str());
    return nullptr;
  }
  if (keep) {
    std::ofstream(std::filesystem::path(keep) / fmt::format("{}-{}.url", postgres ? "postgres" : "sqlite", clusters))
        << (postgres ? p.schema : p.url.substr(9));
  }
  return &p;
}

std::vector<rudivir::morvel::QueryEmbedding> queries() {
  std::vector<rudivir::morvel::QueryEmbedding> out;
  for (int q = 0; q < kQueries; ++q) out.push_back({vector_of(query_seed(q)), "distill-v1"});
  return out;
}

void BM_RetrieveRanked(benchmark::State& state) {
  Populated* p = populated(state.range(0) == 1, static_cast<int>(state.range(1)), state);
  if (!p) return;
  const auto qs = queries();
  std::size_t returned = 0;
  for (auto _ : state) {
    for (const auto& q : qs) {
      auto r = await_op(p->distiller->retrieve_ranked(q, kTopK));
      if (!r) return state.SkipWithError(r.error().fmt().c_str());
      returned += r->ranked.size();
    }
  }
  if (returned != state.iterations() * kQueries * kTopK * 3) return state.SkipWithError("unexpected result size");
  state.SetItemsProcessed(state.iterations() * kQueries);
}

void BM_HydrateContent(benchmark::State& state) {
  Populated* p = populated(state.range(0) == 1, static_cast<int>(state.range(1)), state);
  if (!p) return;
  std::vector<std::vector<std::string>> requests;
  for (const auto& q : queries()) {
    auto r = await_op(p->distiller->retrieve_ranked(q, kTopK));
    if (!r) return state.SkipWithError(r.error().fmt().c_str());
    auto& ids = requests.emplace_back();
    for (const auto& c : r->ranked) ids.push_back(c.chunk_id);
  }
  // Each request's fastest of kHydrateRuns runs, summed: a pass of 20 short requests is
  // often preempted once on a busy machine. The peer times its requests the same way.
  for (auto _ : state) {
    double total = 0.0;
    for (const auto& ids : requests) {
      double fastest = std::numeric_limits<double>::infinity();
      for (int run = 0; run < kHydrateRuns; ++run) {
        const auto start = std::chrono::steady_clock::now();
        auto h = await_op(p->distiller->hydrate_content(ids));
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (!h || h->size() != ids.size()) return state.SkipWithError("hydration failed");
        fastest = std::min(fastest, took.count());
      }
      total += fastest;
    }
    state.SetIterationTime(total);
  }
  state.SetItemsProcessed(state.iterations() * kQueries);
}

BENCHMARK(BM_RetrieveRanked)->ArgsProduct({{0, 1}, {1000, 10000}})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HydrateContent)
    ->ArgsProduct({{0, 1}, {1000, 10000}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
