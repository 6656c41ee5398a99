// Trust directory tools against Python peers doing the same work, in the same run:
// a verification bundle created and verified over a 10,000-decision project (json +
// hashlib exporter), and an audit session snapshot of 10,000 files (os.walk + hashlib).
// The Python rows report the peer's own best-of-three time, without interpreter start;
// each C++ row carries the ratio against its peer as the counter "x_python".
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "trust_directory/audit_session.h"
#include "trust_directory/bundle.h"
#include "trust_directory/project.h"

namespace {

namespace td = rudivir::trust_directory;
namespace fs = std::filesystem;

// All four benchmarks share one temporary fixture, built on first use, that holds a project of
// decisions and anchors and a separate file tree. A Python row runs an external script on one of
// these directories, stores the seconds it printed in the fixture and reports them as its
// iteration time. The C++ row after it divides that stored figure by its own mean time, so each
// Python benchmark has to be registered before its C++ partner. If the peer did not run or failed,
// the stored figure is not positive and the ratio is left out.
constexpr int kCount = 10'000;

struct Fixture {
  Fixture() = default;
  // Emptying other.base matters because the destructor deletes whatever base names: a moved-from
  // path has an unspecified value, and if it still held the directory, destroying the source would
  // delete the files the new object owns.
  Fixture(Fixture&& other) noexcept
      : base(std::exchange(other.base, {})),
        project(std::move(other.project)),
        tree(std::move(other.tree)),
        python_bundle(other.python_bundle),
        python_snapshot(other.python_snapshot) {}
  // The project and the tree are removed when the program ends.
  ~Fixture() {
    // With an error_code, a failed removal is ignored; the throwing overload could end the program
    // from inside a destructor.
    std::error_code ec;
    if (!base.empty()) fs::remove_all(base, ec);
  }
  fs::path base;
  std::optional<td::TrustProject> project;
  fs::path tree;
  // Seconds reported by the peer: 0 until it has run, -1 after a failed run. The C++ rows use the
  // value only when it is above 0.
  double python_bundle = 0;
  double python_snapshot = 0;
};

Fixture& fixture() {
  // A function-local static is built once, on the first call. Each benchmark calls fixture() ahead
  // of its loop, so writing the files is not timed.
  static Fixture f = [] {
    Fixture out;
    std::string tmpl = (fs::temp_directory_path() / "trustdir-tools-bench-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so it needs the string's writable buffer.
    out.base = ::mkdtemp(tmpl.data());
    auto p = td::TrustProject::create(out.base / "proj", "bench", "ann", std::nullopt);
    if (!p) std::abort();
    const auto now = rudivir::core::Timestamp::now();
    std::optional<std::string> parent;
    for (int i = 0; i < kCount; ++i) {
      td::DecisionRecord d;
      d.decision = "decision " + std::to_string(i);
      d.rationale = "bench r\u00e9sum\u00e9";
      d.decision_type = "testing";
      d.confidence = (i % 4) * 0.25;
      // Every tenth decision is Secret, 1,000 of the 10,000, so a bundle created at the Public
      // level meets records of both kinds.
      d.confidentiality = i % 10 == 0 ? td::ConfidentialityLevel::Secret : td::ConfidentialityLevel::Public;
      d.created_at = now;
      // The id and the content hash used below are taken from the record create returns, so this
      // has to come before the file is written and the anchor derived.
      d = td::DecisionRecord::create(d);
      (void)td::write_json_file(out.base / "proj/decisions" / (d.id + ".json"), d);
      td::AnchorRecord a;
      a.record_hash = d.content_hash();
      // The id depends on the record's hash and on the previous anchor's id, which makes the
      // anchors one chain in creation order; the first has no parent.
      a.anchor_id = td::derive_anchor_id(td::kAnchorPrefix, a.record_hash, parent);
      a.anchor_type = "decision";
      a.parent_anchor_id = parent;
      a.record_id = d.id;
      a.signature = std::string(128, '0');
      a.created_at = now;
      (void)td::write_json_file(out.base / "proj/anchors" / (a.anchor_id + ".json"), a);
      parent = a.anchor_id;
    }
    out.project.emplace(std::move(*p));
    out.tree = out.base / "tree";
    for (int i = 0; i < kCount; ++i) {
      // The remainder spreads the files over 100 directories of 100 files each: f0, f100 and so on
      // up to f9900 land in d0.
      const fs::path dir = out.tree / ("d" + std::to_string(i % 100));
      fs::create_directories(dir);
      std::ofstream(dir / ("f" + std::to_string(i) + ".txt")) << "line " << i << " of the tree \u00e9\n";
    }
    return out;
  }();
  return f;
}

// Runs the peer script in the given mode and reads one number, its seconds, from its output. The
// result is -1 if the process cannot be started, prints no number or exits with a failure.
double python_seconds(const std::string& mode, const fs::path& dir) {
  const std::string command = "/usr/bin/python3 " + std::string(RUDIVIR_BENCH_DIR) + "/trust_directory_tools_peer.py " +
                              mode + " " + dir.string();
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  double seconds = -1;
  if (std::fscanf(pipe, "%lf", &seconds) != 1) seconds = -1;
  // pclose is reached whether or not a number was read, so the child is always waited for; a
  // nonzero exit status discards even a number that was read.
  return ::pclose(pipe) == 0 ? seconds : -1;
}

void BM_PythonBundleCreateVerify(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    f.python_bundle = python_seconds("bundle", f.base / "proj");
    if (f.python_bundle < 0) state.SkipWithError("python3 peer failed");
    state.SetIterationTime(f.python_bundle);
  }
}
// Manual time makes the row show the peer's own figure rather than the wall time of popen, and one
// iteration is enough because the script repeats the work itself.
BENCHMARK(BM_PythonBundleCreateVerify)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_BundleCreateVerify(benchmark::State& state) {
  Fixture& f = fixture();
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto bundle = td::VerificationBundle::create(*f.project, td::ConfidentialityLevel::Public);
    if (!bundle) state.SkipWithError(bundle.error().to_string().c_str());
    auto back = td::VerificationBundle::from_json(bundle->to_json());
    if (!back) state.SkipWithError(back.error().to_string().c_str());
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // Peer seconds over our mean seconds, so above 1 means the C++ side is faster: a peer time of 2
  // s against 1.5 s for 3 iterations gives 2 / 0.5 = 4.
  if (f.python_bundle > 0 && total > 0) {
    state.counters["x_python"] = f.python_bundle / (total / static_cast<double>(state.iterations()));
  }
}
BENCHMARK(BM_BundleCreateVerify)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_PythonSnapshot(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    f.python_snapshot = python_seconds("snapshot", f.tree);
    if (f.python_snapshot < 0) state.SkipWithError("python3 peer failed");
    state.SetIterationTime(f.python_snapshot);
  }
}
BENCHMARK(BM_PythonSnapshot)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SessionSnapshot(benchmark::State& state) {
  Fixture& f = fixture();
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // The result is kept through DoNotOptimize inside the timed span, but a failed snapshot is not
    // reported here.
    auto snapshot = td::take_snapshot(f.tree);
    benchmark::DoNotOptimize(snapshot);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  if (f.python_snapshot > 0 && total > 0) {
    state.counters["x_python"] = f.python_snapshot / (total / static_cast<double>(state.iterations()));
  }
}
BENCHMARK(BM_SessionSnapshot)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
