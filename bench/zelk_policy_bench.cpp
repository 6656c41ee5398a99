// Loading an organisation document (1,000 roles, 500 envelope entries) with all
// its checks, against PyYAML's CSafeLoader only parsing the same text; and
// reading a 100,000-line audit file back into events, against json.loads per
// line. Both peers run in the same process run, on the same files.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <fmt/format.h>

#include "python_peer.h"
#include "zelk/audit.h"
#include "zelk/org_document.h"

namespace {

using namespace rudivir;

// Two benchmarks set the engine against a Python snippet fed the same data: one loads a generated
// YAML organisation, the other reads back a generated audit file. Each writes the file its peer
// opens, runs the peer to its end and only then takes the start time passed to report_rates, so
// the peer's seconds stay out of our rate. The peer prints its rate as JSON under the same key
// that report_rates is given as the metric name, and the two must stay equal. Temporary files are
// removed by the benchmark that made them.
std::string org_document() {
  std::string y = "org:\n  org_id: bench\n  name: Bench Org\n  departments:\n";
  // 20 departments of 50 roles: a head and 49 reports.
  for (int d = 0; d < 20; ++d) {
    y += fmt::format("    - id: d{0}\n      name: Department {0}\n      head_role_id: d{0}-r0\n      roles:\n", d);
    for (int r = 0; r < 50; ++r)
      y += fmt::format("        - id: d{0}-r{1}\n          name: Role {1}\n          reports_to_role_id: {2}\n", d, r,
                       r == 0 ? "~" : fmt::format("d{}-r0", d));
  }
  y += "clearances:\n";
  // Only the heads get a clearance, one per department, so 20 entries in all.
  for (int d = 0; d < 20; ++d)
    y += fmt::format("  - {{role_id: d{}-r0, max_clearance: Secret, vetting_status: Active, compartments: [a, b]}}\n", d);
  y += "envelopes:\n";
  // The remainder picks the department and the quotient the role, so no address repeats: entry 0
  // is D1-R1-R2, entry 19 is D20-R1-R2, entry 20 is D1-R1-R3 and entry 499 is D20-R1-R26. The
  // entry number, in hexadecimal, also ends the envelope id and keeps it unique.
  for (int e = 0; e < 500; ++e)
    y += fmt::format(
        "  - role_address: D{0}-R1-R{1}\n    set_by: D{0}-R1\n    envelope:\n"
        "      envelope_id: 6f9619ff-8b86-4011-b42d-{2:012x}\n      version: 1\n"
        "      issued_at: 2026-01-01T00:00:00Z\n      issuer: root\n"
        "      subject: {{subject_type: Agent, id: a{2}}}\n      dimensions:\n"
        "        financial: {{max_transaction_cents: 10000, max_cumulative_cents: 50000, "
        "approval_threshold_cents: 5000, allowed_currencies: [USD], spending_allowed: true}}\n"
        "        operational: {{allowed_operations: [read, write], denied_operations: [delete], "
        "resource_limits: {{}}, require_approval_for: []}}\n",
        e % 20 + 1, e / 20 + 2, e);
  return y;
}

// The process id keeps programs running side by side apart. The stream is a temporary that is
// destroyed at the end of its statement, so the text is flushed and closed before the path is
// returned.
std::string write_temp(const std::string& text, const char* suffix) {
  std::string path = fmt::format("/tmp/rudivir-zelk-bench-{}{}", ::getpid(), suffix);
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Built once and kept, so the peer's file and every timed load use the same text, even when the
// library calls the benchmark function again with more iterations.
const std::string& document() {
  static const std::string doc = org_document();
  return doc;
}

void BM_LoadYamlOrgConfig(benchmark::State& state) {
  const std::string path = write_temp(document(), ".yaml");
  // The script passes through fmt, so literal braces are doubled and the single pair receives the
  // path. The peer loops for at least two seconds and divides by the time that really passed, so
  // an overrunning last load does not skew its rate.
  const auto peer = bench::python_peer_rates(fmt::format(R"PY(
import json, time, yaml
text = open("{}").read()
n, start = 0, time.perf_counter()
while time.perf_counter() - start < 2.0:
    yaml.load(text, Loader=yaml.CSafeLoader)
    n += 1
print(json.dumps({{"docs_per_s": n / (time.perf_counter() - start)}}))
)PY",
                                                         path));
  // The peer has finished with the file by now; our side parses the text from memory.
  std::filesystem::remove(path);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto config = zelk::load_yaml_org_config(document());
    if (!config) state.SkipWithError(config.error().message().c_str());
    benchmark::DoNotOptimize(config);
  }
  bench::report_rates(state, start, static_cast<double>(state.iterations()), peer, "docs_per_s",
                      "pyyaml_csafe_docs_per_s");
  state.counters["doc_bytes"] = static_cast<double>(document().size());
}
BENCHMARK(BM_LoadYamlOrgConfig)->Unit(benchmark::kMillisecond);

void BM_AuditEvents(benchmark::State& state) {
  // A writable array, because mkdtemp fills in the X characters in place.
  char tmpl[] = "/tmp/rudivir-zelk-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  auto store = *zelk::FileAuditStore::open_for_tier(dir, zelk::PostureTier::Zone2Guardian);
  {
    // Lines go directly into the store's own file, not through the store. The enclosing block
    // closes the stream, so everything is on disk before the peer or the store reads it.
    std::ofstream out(store->path(), std::ios::binary);
    zelk::TieredAuditEvent e;
    e.timestamp = "2026-01-01T00:00:00.000000+00:00";
    e.role_address = "D1-R1-T1-R2";
    e.posture = zelk::TrustPostureLevel::Supervised;
    e.action = "send_email";
    e.zone = zelk::GradientZone::Flagged;
    e.reason = "transaction 85 is 85% of limit 100";
    e.tier = zelk::PostureTier::Zone2Guardian;
    e.envelope_id = "env-1";
    // Only the id and the sequence change from event to event; event 42 gets an id ending in
    // 000000000042, padded so that all lines have ids of equal length.
    for (int i = 0; i < 100'000; ++i) {
      e.event_id = fmt::format("00000000-0000-4000-8000-{:012d}", i);
      e.sequence = static_cast<std::uint64_t>(i);
      out << zelk::audit_event_to_json(e) << '\n';
    }
  }
  const auto peer = bench::python_peer_rates(fmt::format(R"PY(
import json, time
path = "{}"
n, start = 0, time.perf_counter()
while time.perf_counter() - start < 2.0:
    with open(path) as f:
        events = [json.loads(line) for line in f if line.strip()]
    n += 1
print(json.dumps({{"reads_per_s": n / (time.perf_counter() - start)}}))
)PY",
                                                         store->path()));
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto events = store->events();
    // Without the count check, a read that stopped early would pass as a fast one.
    if (!events || events->size() != 100'000) state.SkipWithError("audit file did not read back");
    benchmark::DoNotOptimize(events);
  }
  // One read means the whole file of 100,000 lines, on our side and on the peer's.
  bench::report_rates(state, start, static_cast<double>(state.iterations()), peer, "reads_per_s",
                      "json_loads_reads_per_s");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AuditEvents)->Unit(benchmark::kMillisecond);

}  // namespace
