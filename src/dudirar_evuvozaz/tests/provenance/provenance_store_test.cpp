// The provenance store against SQLite, the PostgreSQL and the MariaDB of the services
// script. The tables have fixed names and outlive a test on the servers, so every test
// works under tenants of its own; isolation between tenants is part of what is checked.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "core/log.h"
#include "dudirar_evuvozaz/provenance/activation.h"
#include "dudirar_evuvozaz/provenance/coverage.h"
#include "dudirar_evuvozaz/provenance/drain.h"
#include "dudirar_evuvozaz/provenance/edges.h"
#include "dudirar_evuvozaz/provenance/ranking.h"
#include "dudirar_evuvozaz/provenance/rows.h"
#include "dudirar_evuvozaz/provenance/store.h"
#include "dudirar_evuvozaz/tests/dialect_targets.h"

namespace rudivir::dudirar_evuvozaz::provenance {
namespace {

using core::Value;

using testing::kTargets;

// The dialect suite's engine, with the provenance tables and a private directory for
// staging files on every dialect.
class ProvenanceStore : public testing::DialectSuite {
 protected:
  // Runs after the base fixture and reuses its directory if that already set one. The provenance
  // tables are created anew for each test, so the call has to succeed on a server where an earlier
  // test already made them.
  void SetUp() override {
    DialectSuite::SetUp();
    // A skip or a fatal assertion in the base SetUp only returns from that function, so it is
    // checked here; going on would dereference an engine that may not be set.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(engine_);
    if (dir_.empty()) {
      // Process id and counter make the name differ between runs and between tests, so the staging
      // files of one test are not drained by another.
      dir_ = std::filesystem::temp_directory_path() / fmt::format("rudivir-prov-{}-{}", ::getpid(), counter_++);
      std::filesystem::create_directories(dir_);
    }
    auto created = create_provenance_tables(*engine_);
    ASSERT_TRUE(created) << created.error().display();
  }

  // Unique per test process and call, so runs sharing a server never meet.
  std::string tenant(std::string_view name) {
    // The counter moves on each call, so asking twice for the same name gives two different
    // tenants. A test must keep the returned string and reuse it.
    return fmt::format("{}:{}-{}-{}", name, ::getpid(), counter_++, GetParam().name);
  }

  // Stores one row given as a JSON object; the tenant travels as an argument and not in the JSON.
  // ASSERT returns only from this helper, so after a failed insert the calling test carries on and
  // its later checks may fail as well.
  void insert(std::string_view model, std::string_view json, const std::string& tenant_id) {
    auto map = core::read_json_value_map(json);
    ASSERT_TRUE(map) << json;
    auto ok = create_tenant_row(*engine_, model, std::move(*map), tenant_id);
    ASSERT_TRUE(ok) << model << ": " << ok.error().display();
  }

  // Binary mode keeps the carriage returns and raw bytes of the tests as given. Opening truncates,
  // so writing to the same path again replaces the whole file, and the stream closes on return, so
  // a drain that follows sees the full text.
  void write(const std::filesystem::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }

  // A failed read is recorded as a test failure and yields an empty list, so callers can go on to
  // check the size without testing for an error first.
  std::vector<RawRow> rows(std::string_view model, const std::string& tenant_id) {
    auto r = list_tenant_rows(*engine_, model, tenant_id);
    EXPECT_TRUE(r) << r.error().display();
    return r ? std::move(*r) : std::vector<RawRow>{};
  }

};

// Three edges across two tenants: both edges of the first end in the same section, and the second
// tenant shares one artifact with the first. Each lookup therefore has a row of the other tenant
// that it would wrongly return if the tenant filter were missing.
TEST_P(ProvenanceStore, EdgesRoundTripPerTenant) {
  const std::string a = tenant("acme"), b = tenant("beta");
  // The spaces around the artifact are deliberate: the lookup below passes the same padded string
  // and must get back an edge equal to this one.
  const DerivesFromEdge e1{a + "e1", " docs/a.md#intro ", "§ 2 Sources", "step-1"};
  const DerivesFromEdge e2{a + "e2", "lib/x.py::load", "§ 2 Sources", std::nullopt};
  ASSERT_TRUE(persist_derives_from_edge(*engine_, e1, a));
  ASSERT_TRUE(persist_derives_from_edge(*engine_, e2, a));
  ASSERT_TRUE(persist_derives_from_edge(*engine_, DerivesFromEdge{b + "e3", "lib/x.py::load", "§ 9 Other", {}}, b));

  auto forward = provenance_of(*engine_, " docs/a.md#intro ", a);
  ASSERT_TRUE(forward) << forward.error().display();
  EXPECT_EQ(*forward, std::vector<DerivesFromEdge>{e1});  // stored untrimmed
  auto reverse = derived_from_endpoint(*engine_, "§ 2 Sources", a);
  ASSERT_TRUE(reverse);
  EXPECT_EQ(reverse->size(), 2u);
  // Neither tenant sees the other's edges, whichever end is asked.
  EXPECT_TRUE(derived_from_endpoint(*engine_, "§ 2 Sources", b)->empty());
  // The first tenant has an edge for this artifact too, so a result of one row, with the second
  // tenant's id, shows the filter works in this direction.
  auto b_forward = provenance_of(*engine_, "lib/x.py::load", b);
  ASSERT_EQ(b_forward->size(), 1u);
  EXPECT_EQ((*b_forward)[0].id, b + "e3");

  // A repeated id fails and leaves the first row; a bad anchor writes nothing.
  auto again = persist_derives_from_edge(*engine_, e2, a);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, DerivesFromError::Kind::Store);
  // Both ends are unacceptable here, as the next call shows for the endpoint, yet the error names
  // the artifact: the artifact is checked first and the first refusal is the one reported.
  auto bad = persist_derives_from_edge(*engine_, DerivesFromEdge{a + "e4", "src/a.rs:12", "kp://m/t", {}}, a);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().field, "artifact");
  auto bad_end = persist_derives_from_edge(*engine_, DerivesFromEdge{a + "e4", "a::b", "kp://m/t", {}}, a);
  ASSERT_FALSE(bad_end);
  EXPECT_EQ(bad_end.error().field, "endpoint");
  // Still the two edges from the start: neither the repeated id nor the two refused anchors left a
  // row behind.
  EXPECT_EQ(rows("DerivesFromEdge", a).size(), 2u);

  // A tenant made of spaces counts as no tenant at all. The query fails with the tenant message
  // and does not return an empty list, which a caller could mistake for an artifact without
  // sources.
  auto blank = provenance_of(*engine_, "a::b", "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().display(),
            "derives_from store error: tenant required: model DerivesFromEdge is multi-tenant but no tenant_id was "
            "provided");

  // The capture starts only now, so the lookups above do not add to the count of spans. A lookup
  // that finds nothing must still leave one closed span, with a result count of 0.
  core::ScopedLogCapture capture;
  ASSERT_TRUE(provenance_of(*engine_, "nothing::here", a)->empty());
  auto spans = capture.sink().spans_named("retrieve");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].target, "rudivir_rag_provenance");
  EXPECT_EQ(spans[0].field("rag.retrieval.direction"), "forward");
  EXPECT_EQ(spans[0].field("rag.index_key"), "nothing::here");
  EXPECT_EQ(spans[0].field("rag.result_count"), "0");
  EXPECT_TRUE(capture.sink().span_closed(spans[0].id));
}

// Edge and index-activation ids are the caller's: a second tenant stores its own row under
// an id another tenant already used, each reads only its own, and within one tenant an id
// is still one row.
TEST_P(ProvenanceStore, TenantsChooseIdsIndependently) {
  const std::string a = tenant("acme"), b = tenant("globex");
  // These ids carry no tenant prefix, and both edges share the artifact as well, so the tenant is
  // all that separates the two rows. The endpoints and steps differ to show whose row came back.
  const DerivesFromEdge mine{"e1", "docs/out.md#summary", "src/a.py#load", "step-1"};
  const DerivesFromEdge theirs{"e1", "docs/out.md#summary", "src/b.py#save", std::nullopt};
  ASSERT_TRUE(persist_derives_from_edge(*engine_, mine, a));
  auto second = persist_derives_from_edge(*engine_, theirs, b);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(*provenance_of(*engine_, "docs/out.md#summary", a), std::vector<DerivesFromEdge>{mine});
  EXPECT_EQ(*provenance_of(*engine_, "docs/out.md#summary", b), std::vector<DerivesFromEdge>{theirs});
  // The same id within the same tenant is refused. The error has to carry the underlying store
  // error, so a caller can recognise a constraint violation without reading the message.
  auto again = persist_derives_from_edge(*engine_, theirs, b);
  ASSERT_FALSE(again);
  ASSERT_TRUE(again.error().store);
  // MariaDB reports its duplicate key under the generic integrity class.
  EXPECT_TRUE(again.error().store->constraint_kind()) << again.error().display();

  // Both tenants store an event under one fixed id, with the agent as the mark of ownership. The
  // fixed id can be used again on a lasting server because the tenants are new in each run.
  const std::pair<std::string, std::string_view> owners[] = {{a, "ann"}, {b, "bob"}};
  for (const auto& [t, agent] : owners) {
    auto map = core::read_json_value_map(R"({"id": "7f0c2a4e-1b3d-4e5f-8a9b-0c1d2e3f4a5b", "index_key": "k",
                                             "session_id": "s", "timestamp": "2026-01-01 00:00:00"})");
    ASSERT_TRUE(map);
    map->insert("agent_id", Value(agent));
    auto stored = create_tenant_row(*engine_, "RagIndexActivationEvent", std::move(*map), t);
    ASSERT_TRUE(stored) << t << ": " << stored.error().display();
  }
  for (const auto& [t, agent] : owners) {
    const auto events = rows("RagIndexActivationEvent", t);
    ASSERT_EQ(events.size(), 1u) << t;
    EXPECT_EQ(*events[0].get("agent_id"), Value(agent)) << t;
  }
}

// Builds one event without its line end. The extra text goes in just before the closing brace, so
// it must start with a comma: passing , "agent_id": "ag" gives an object ending in
// "observation_tier": "observed", "agent_id": "ag"}. Doubled braces are literal ones for fmt.
std::string event_line(std::string_view extra = {}, std::string_view tier = "observed") {
  return fmt::format(
      R"({{"artifact_type": "skill", "artifact_id": "s1", "session_id": "sess", "timestamp": "2026-01-01T00:00:00Z", "lifecycle_moment": "pre-tool-use", "observation_tier": "{}"{}}})",
      tier, extra);
}

// Drains a directory of good, refused and unreadable input twice, then once for another tenant.
// Accepted lines must be stored once per tenant, while refused ones are counted again on each run.
TEST_P(ProvenanceStore, DrainIsExactlyOncePerLine) {
  const std::string t = tenant("drain");
  const auto staging = dir_ / "staging";
  std::filesystem::create_directories(staging);
  // The file has seven lines: two blank, one full event ending in a carriage return, one with the
  // required fields alone, one with a tier in the wrong case, one with a wrong type, and one with
  // text after the object. Only the third and fourth are stored.
  write(staging / "a.jsonl", "\n  \n" + event_line(R"(, "agent_id": "ag", "producer": "p1", "extra": 1)") + "\r\n" +
                                 event_line() + "\n" + event_line({}, "Observed") + "\n" + "{\"artifact_type\": 1}\n" +
                                 event_line() + " tail\n");
  // The last line has no line end and must still be read. The name has a second dot, and the whole
  // name is what the row keeps as its source file.
  write(staging / "b.c.jsonl", event_line(R"(, "activation_schema_version": 3, "event_type": "E")"));
  // These two bytes are not valid UTF-8, so the file fails as a whole: one read error, counted
  // once among the errors and not among the files drained.
  write(staging / "bad.jsonl", std::string("\xff\xfe", 2));
  // The extension is matched by case, so this file is passed over without being counted or
  // reported, although its content is a valid event.
  write(staging / "ignored.JSONL", event_line());

  core::ScopedLogCapture capture;
  auto first = drain_artifact_activation_events(*engine_, t, staging.string());
  ASSERT_TRUE(first) << first.error().display();
  // The figures are inserted, duplicates, files and errors. Three lines go in, two from the first
  // file and one from the second; the four errors are three refused lines plus the unreadable
  // file.
  EXPECT_EQ(*first, (ActivationDrainReport{3, 0, 2, 4}));
  auto vocab = capture.sink().events_named("artifact_activation_drain.closed_vocab_violation");
  ASSERT_EQ(vocab.size(), 1u);
  // The reported line number counts the blank lines too, so it matches what an editor shows for
  // the file.
  EXPECT_NE(vocab[0].field("error").find("unrecognized observation_tier `Observed` in `a.jsonl` line 5"),
            std::string::npos);
  EXPECT_EQ(capture.sink().events_named("artifact_activation_drain.file_read_error").size(), 1u);
  EXPECT_EQ(capture.sink().events_named("artifact_activation_drain.summary").size(), 1u);

  auto second = drain_artifact_activation_events(*engine_, t, staging.string());
  ASSERT_TRUE(second);
  // The three stored lines are now duplicates. The four errors come back unchanged because a
  // refused line leaves no row that a later drain could recognise it by.
  EXPECT_EQ(*second, (ActivationDrainReport{0, 3, 2, 4}));

  auto stored = rows("ArtifactActivationEvent", t);
  ASSERT_EQ(stored.size(), 3u);
  // File name and line number identify a drained row within its tenant, so they serve as the key
  // here. The map points into the vector of stored rows, which must stay unchanged while it is
  // used.
  std::map<std::pair<std::string, std::int64_t>, const RawRow*> by_line;
  for (const auto& r : stored) by_line[{std::string(*r.get("source_file")->as_str()), *r.get("source_line")->as_integer()}] = &r;
  ASSERT_TRUE(by_line.contains({"a.jsonl", 3}));  // two blank lines first
  const RawRow& line3 = *by_line[{"a.jsonl", 3}];
  EXPECT_EQ(*line3.get("agent_id"), Value("ag"));
  EXPECT_EQ(*line3.get("producer"), Value("p1"));
  // This event left out its optional fields: the agent is stored as null, while producer, event
  // type and schema version get default values. A missing agent is thus kept apart from a named
  // one.
  const RawRow& line4 = *by_line[{"a.jsonl", 4}];
  EXPECT_TRUE(line4.get("agent_id")->is_null());
  EXPECT_EQ(*line4.get("producer"), Value("vesk"));
  EXPECT_EQ(*line4.get("event_type"), Value("ArtifactActivationEvent"));
  EXPECT_EQ(*line4.get("activation_schema_version"), Value(0));
  // The event carries no id of its own; the drain gives it one, and 36 characters is the length of
  // a UUID in text form.
  EXPECT_EQ(line4.get("id")->as_str()->size(), 36u);
  const RawRow& other = *by_line[{"b.c.jsonl", 1}];
  EXPECT_EQ(*other.get("activation_schema_version"), Value(3));
  EXPECT_EQ(*other.get("event_type"), Value("E"));

  // The same file name drained for another tenant is that tenant's own line.
  const std::string u = tenant("drain-other");
  EXPECT_EQ(drain_artifact_activation_events(*engine_, u, staging.string())->inserted, 3u);
  EXPECT_EQ(rows("ArtifactActivationEvent", t).size(), 3u);
}

// Rows are written many to a statement, yet each line keeps its own outcome and its event,
// logged in line order: earlier lines are duplicates, refused lines sit between written ones,
// and the lines past the first chunk are written too.
TEST_P(ProvenanceStore, DrainLogsEveryLineInOrderAcrossChunks) {
  const std::string t = tenant("chunks");
  const auto staging = dir_ / "chunks";
  std::filesystem::create_directories(staging);
  constexpr int kLines = 600;
  // Makes the same text for the same positions whatever the count, so a longer file begins with
  // exactly the lines of a shorter one. Every third event names an agent, which mixes present and
  // absent values among rows written together.
  auto lines = [](int count) {
    std::string text;
    for (int i = 1; i <= count; ++i) {
      if (i == 150) text += "{not json\n";
      else if (i == 400) text += event_line({}, "guessed") + "\n";
      else text += event_line(i % 3 == 0 ? R"(, "agent_id": "a")" : "") + "\n";
    }
    return text;
  };
  // The short file is drained first, then replaced by the full one under the same name, so its
  // first 20 lines are already stored when the second drain meets them.
  write(staging / "m.jsonl", lines(20));
  ASSERT_EQ(drain_artifact_activation_events(*engine_, t, staging.string())->inserted, 20u);
  write(staging / "m.jsonl", lines(kLines));

  // Capturing starts after the first drain; otherwise its 20 insert events would shift the list
  // compared below.
  core::ScopedLogCapture capture;
  auto report = drain_artifact_activation_events(*engine_, t, staging.string());
  ASSERT_TRUE(report) << report.error().display();
  // Of 600 lines, 20 are duplicates and 2 are refused, which leaves 578 to insert. The third
  // figure is the one file.
  EXPECT_EQ(*report, (ActivationDrainReport{kLines - 22, 20, 1, 2}));
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& e : capture.events()) {
    // Events about a whole file or a whole run belong to no single line, so they are left out and
    // what remains should be one event for each line.
    if (e.event == "artifact_activation_drain.file" || e.event == "artifact_activation_drain.summary") continue;
    // The prefix artifact_activation_drain. is 26 characters long, so cutting there leaves the
    // bare outcome, such as insert or skip_duplicate.
    if (e.event.starts_with("artifact_activation_drain.")) seen.emplace_back(e.event.substr(26), e.field("line"));
  }
  ASSERT_EQ(seen.size(), std::size_t{kLines});
  for (int i = 1; i <= kLines; ++i) {
    // The position in the list stands for the line number, so an event that is late, missing or
    // doubled fails at the first line it affects.
    const std::string expected = i == 150 ? "malformed_line" : i == 400 ? "closed_vocab_violation"
                                 : i <= 20 ? "skip_duplicate" : "insert";
    EXPECT_EQ(seen[i - 1], std::make_pair(expected, std::to_string(i))) << "line " << i;
  }
  EXPECT_EQ(rows("ArtifactActivationEvent", t).size(), std::size_t{kLines - 2});
}

// Two threads drain the same directory for the same tenant at once. Each line is met twice, and
// the store has to let exactly one of the two inserts win and report the other as a duplicate, not
// as an error.
TEST_P(ProvenanceStore, ConcurrentDrainsInsertEachLineOnce) {
  const std::string t = tenant("race");
  const auto staging = dir_ / "race";
  std::filesystem::create_directories(staging);
  constexpr int kFiles = 3, kLines = 40;
  for (int f = 0; f < kFiles; ++f) {
    std::string text;
    // The agent cycles through a0 to a4, so the 120 events name five distinct agents; the overlap
    // check at the end relies on that.
    for (int i = 0; i < kLines; ++i) text += event_line(fmt::format(R"(, "agent_id": "a{}")", i % 5)) + "\n";
    write(staging / fmt::format("s{}.jsonl", f), text);
  }
  // Sized before the threads start, so each writes its own element and the vector never grows
  // under them. A drain that fails leaves zeros behind, which makes the sums below fall short.
  std::vector<ActivationDrainReport> reports(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop changes it while the thread may still be
    // starting.
    threads.emplace_back([&, i] {
      auto r = drain_artifact_activation_events(*engine_, t, staging.string());
      if (r) reports[i] = *r;
    });
  }
  for (auto& th : threads) th.join();
  // How the lines split between the two threads is left to chance, so only the sums are checked: 3
  // files of 40 lines give 120 inserts and 120 duplicates.
  EXPECT_EQ(reports[0].inserted + reports[1].inserted, std::uint64_t{kFiles * kLines});
  EXPECT_EQ(reports[0].skipped_duplicates + reports[1].skipped_duplicates, std::uint64_t{kFiles * kLines});
  EXPECT_EQ(reports[0].errored + reports[1].errored, 0u);
  EXPECT_EQ(rows("ArtifactActivationEvent", t).size(), std::size_t{kFiles * kLines});

  // The artifact overlap over the drained rows: one artifact, five distinct agents.
  auto overlap = aggregate_artifact_activation_overlap(*engine_, t, 3);
  ASSERT_TRUE(overlap) << overlap.error().display();
  ASSERT_EQ(overlap->size(), 1u);
  // The threshold passed is 3 and five agents were counted, which puts the artifact in the top
  // bucket. Repeated events by one agent count once.
  EXPECT_EQ((*overlap)[0].distinct_agent_count, 5u);
  EXPECT_EQ((*overlap)[0].bucket, ActivationBucket::Many);
}

TEST_P(ProvenanceStore, DrainNeverStoresAShortenedValue) {
  // A keyed text column is VARCHAR(255) on MySQL: a longer session id fails the line there
  // (never silently truncated or counted as a duplicate); elsewhere the column is TEXT.
  const std::string t = tenant("long");
  const auto staging = dir_ / "long";
  std::filesystem::create_directories(staging);
  // 300 characters lie past the 255 a keyed column holds on MySQL. The event also has a fraction
  // of a second and a zone offset in its timestamp, which the other dialects must accept.
  const std::string long_session(300, 's');
  write(staging / "x.jsonl", fmt::format(
      R"({{"artifact_type": "hook", "artifact_id": "h", "session_id": "{}", "timestamp": "2026-01-01T00:00:00.5+02:00", "lifecycle_moment": "session-start", "observation_tier": "availability"}})",
      long_session) + "\n" + event_line() + "\n");
  auto report = drain_artifact_activation_events(*engine_, t, staging.string());
  ASSERT_TRUE(report);
  const bool mysql = GetParam().dialect == Dialect::MySql;
  // On MySQL the long line becomes an error and the ordinary line after it is still inserted;
  // elsewhere both lines go in. One failing row must not take its neighbours with it.
  EXPECT_EQ(*report, (ActivationDrainReport{mysql ? 1u : 2u, 0, 1, mysql ? 1u : 0u}));
  auto stored = rows("ArtifactActivationEvent", t);
  ASSERT_EQ(stored.size(), mysql ? 1u : 2u);
  for (const auto& r : stored) {
    if (*r.get("source_line") == Value(1)) {
      // Wherever the long line was stored, it must read back at full length. On MySQL the row
      // count above leaves room for the second line alone.
      EXPECT_EQ(*r.get("session_id"), Value(long_session));
    }
  }
}

TEST_P(ProvenanceStore, DrainRefusesBeforeReading) {
  auto missing = drain_artifact_activation_events(*engine_, tenant("m"), (dir_ / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().display().starts_with("cannot read activation directory: ")) << missing.error().display();
  // Tenant and directory are both unusable here and the tenant error is the one returned, so the
  // tenant is checked before the directory is opened.
  auto blank = drain_artifact_activation_events(*engine_, std::string("   "), (dir_ / "nope").string());
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().display(),
            "tenant required: model ArtifactActivationEvent is multi-tenant but no tenant_id was provided");
  EXPECT_FALSE(drain_artifact_activation_events(*engine_, std::nullopt, dir_.string()));
  // A directory without staging files is a success with all counts at zero, unlike a directory
  // that does not exist.
  auto empty = drain_artifact_activation_events(*engine_, tenant("e"), dir_.string());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, ActivationDrainReport{});
}

TEST_P(ProvenanceStore, CoverageReportFromStoredRows) {
  const std::string t = tenant("cov"), other = tenant("cov-other");
  // The chunk references arrive as JSON text and are encoded once more as a JSON string, so the
  // column receives text and not an array. The id is prefixed with the tenant, the description is
  // not.
  auto entry = [&](std::string_view id, std::string_view status, std::string_view refs, const std::string& who) {
    insert("IndexEntry",
           fmt::format(R"({{"id": "{}{}", "description": "cluster {}", "chunk_refs": {}, "accountability_anchors": "[]",
                          "coverage_status": "{}", "classification": "Internal", "owning_level": "org",
                          "cascade_scope": "scoped", "distill_session": "d1"}})",
                       who, id, id, core::to_json(Value(refs)), status),
           who);
  };
  // The index key gets the same tenant prefix as the entry ids; without it no chunk would match
  // its entry and all spans would look uncovered.
  auto chunk = [&](std::string_view id, std::string_view index_key, std::string_view source_ref,
                   const std::string& who) {
    insert("Chunk",
           fmt::format(R"({{"id": "{}{}", "content": "text", "source_ref": {}, "index_key": "{}{}",
                          "accountability_anchors": "[]", "sensitivity": "low"}})",
                       who, id, core::to_json(Value(source_ref)), who, index_key),
           who);
  };
  // The status of the entry decides how a chunk counts. Both chunks of s2 point at the distilled
  // entry and are covered; for s1 one points at the dropped entry and counts as boilerplate, the
  // other at an entry that does not exist and is uncovered.
  entry("ix-d", "distilled", R"(["c1"])", t);
  entry("ix-b", "boilerplate-dropped", "[]", t);
  chunk("c1", "ix-d", R"({"source_id": "s2", "locator": "a", "span": 1})", t);
  chunk("c2", "ix-none", R"({"source_id": "s1", "locator": "a", "span": "p. 12"})", t);
  chunk("c3", "ix-b", R"({"source_id": "s1", "locator": "b", "span": 2})", t);
  chunk("c4", "ix-d", R"({"source_id": "s2", "locator": "b", "span": 2})", t);
  auto anchor = [&](std::string_view id, std::string_view text, std::string_view refs, std::string_view origin) {
    insert("AccountabilityAnchor",
           fmt::format(R"({{"id": "{}{}", "anchor": "{}", "chunk_refs": {}, "origin": "{}"}})", t, id, text,
                       core::to_json(Value(refs)), origin),
           t);
  };
  // Each anchor takes another way through the sweep: the first has a chunk but no longer resolves,
  // so it is orphaned; the second is distilled without chunks, so it is unbacked; the third also
  // lacks chunks but is exempt because it was written by hand.
  anchor("a1", "x::gone", R"(["c1"])", "distilled");
  anchor("a2", "§ Empty", "[]", "distilled");
  anchor("a3", "§ Hand", "[]", "hand-authored");
  // Another tenant's rows change nothing here.
  chunk("c1", "ix-zz", R"({"source_id": "s1", "locator": "z", "span": 9})", other);

  // The resolver answers whether an anchor still exists, so false marks it as gone. It stands in
  // for a real lookup and rejects a single text.
  const AnchorResolver resolver = [](std::string_view anchor) { return anchor != "x::gone"; };
  auto corpus = compute_corpus_coverage(*engine_, t, "scope", resolver);
  ASSERT_TRUE(corpus) << corpus.error().display();
  ASSERT_EQ(corpus->sources.size(), 2u);
  std::map<std::string, const SourceCoverage*> by_id;
  for (const auto& s : corpus->sources) by_id[s.source_id] = &s;
  EXPECT_EQ(by_id["s2"]->covered_span_count, 2u);
  EXPECT_EQ(by_id["s1"]->boilerplate_span_count, 1u);
  ASSERT_EQ(by_id["s1"]->uncovered.size(), 1u);
  ASSERT_EQ(corpus->orphaned.size(), 1u);
  EXPECT_EQ(corpus->orphaned[0].id, t + "a1");
  ASSERT_EQ(corpus->unbacked.size(), 1u);
  EXPECT_EQ(corpus->unbacked[0].id, t + "a2");

  auto report = render_corpus_coverage(*engine_, t, "scope", resolver);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->total_covered_spans, 2u);
  EXPECT_EQ(report->total_uncovered_spans, 1u);
  // Two covered spans and one uncovered give 2 of 3, rounded to 67%. The boilerplate span is left
  // out of the total; counting it would give 2 of 4, or 50%.
  EXPECT_EQ(report->corpus_annotation,
            "67% of the corpus's approved knowledge reached the index; 1 area(s) across all sources were genuinely "
            "missed.");
  EXPECT_EQ(report->index_descriptions.size(), 2u);
  EXPECT_FALSE(report->completeness.is_complete);
  auto s1 = compute_source_coverage(*engine_, t, "s1", "scope");
  ASSERT_TRUE(s1);
  // Spans may be numbers or text, and the missed one comes back with the type it was stored with.
  EXPECT_EQ(s1->uncovered.at(0).span, Value("p. 12"));

  auto entries = read_index_entries(*engine_, t);
  ASSERT_TRUE(entries) << entries.error().display();
  EXPECT_EQ(entries->size(), 2u);
  auto chunks = read_chunks(*engine_, t);
  ASSERT_TRUE(chunks) << chunks.error().display();
  EXPECT_EQ(chunks->size(), 4u);

  // One stored status outside the vocabulary fails every read of the entries, as a whole.
  entry("ix-bad", "Distilled", "[]", t);
  const std::string refused =
      "query build error: IndexEntry `" + t +
      "ix-bad`: unrecognized coverage_status `Distilled` (fail-closed: unknown status is NOT silently coerced)";
  auto whole = read_index_entries(*engine_, t);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().display(), refused);
  auto rendered = render_corpus_coverage(*engine_, t, "scope", resolver);
  ASSERT_FALSE(rendered);
  EXPECT_EQ(rendered.error().display(), refused);
  EXPECT_FALSE(compute_source_coverage(*engine_, t, "s1", "scope"));
}

TEST_P(ProvenanceStore, ActivationReportFromStoredRows) {
  const std::string t = tenant("act");
  // Both the id and the description contain the tenant, which is why the expected text further
  // down needs the prefix in more than one place.
  auto entry = [&](std::string_view id, std::string_view tag) {
    insert("IndexEntry",
           fmt::format(R"({{"id": "{}", "description": "d-{}", "chunk_refs": "[]", "accountability_anchors": "[]",
                          "coverage_status": "distilled", "classification": "Internal", "owning_level": "org",
                          "cascade_scope": "scoped", "distill_session": "d1"{}}})",
                       t + std::string(id), t + std::string(id), tag),
           t);
  };
  entry("k-quiet", "");
  entry("k-used", R"(, "framework_tag": "fw")");
  // Event keys are unique across the table: a random base per test.
  int n = static_cast<int>(::getpid() % 100000) * 1000 + counter_++ * 100;
  auto event = [&](std::string_view key, std::string_view agent, std::string_view incorporated) {
    insert("RagIndexActivationEvent",
           fmt::format(R"({{"id": "00000000-0000-4000-8000-{:012}", "index_key": "{}", "agent_id": "{}",
                          "session_id": "s", "timestamp": "2026-01-01 00:00:00"{}}})",
                       n++, key, agent, incorporated),
           t);
  };
  // Three agents retrieved this cluster: one use was judged real, one was not and one was never
  // judged. A single positive judgement is enough for the cluster to count as incorporated.
  event(t + "k-used", "a", R"(, "incorporated": true)");
  event(t + "k-used", "b", R"(, "incorporated": false)");
  event(t + "k-used", "c", "");
  // No entry declares this key, so the report has to list it apart from the declared indexes and
  // not drop it.
  event("k-ghost", "a", R"(, "incorporated": false)");
  // The running number serves as both id and source line. All these rows share one source file, so
  // the line has to differ to satisfy the unique key of tenant, file and line.
  auto artifact = [&](std::string_view id, std::string_view type, std::string_view tier, std::string_view agent) {
    insert("ArtifactActivationEvent",
           fmt::format(R"({{"id": "00000000-0000-4000-8000-{:012}", "artifact_type": "{}", "artifact_id": "{}",
                          "session_id": "s", "timestamp": "2026-01-01 00:00:00", "activation_schema_version": 1, "event_type": "E",
                          "lifecycle_moment": "session-start", "observation_tier": "{}", "producer": "p",
                          "source_file": "f", "source_line": {}{}}})",
                       n, type, id, tier, n, agent),
           t);
    ++n;
  };
  // The same rule at two observation tiers gives two report items, not one merged count. The
  // observed one names no agent, so it counts zero agents but is still marked as activated.
  artifact("r1", "rule", "self-reported", R"(, "agent_id": "x")");
  artifact("r1", "rule", "observed", "");

  auto report = render_activation_report(*engine_, t, "team", 2);
  ASSERT_TRUE(report) << report.error().display();
  std::string expected =
      R"({"scope_label":"team","threshold":2,"indexes":[)"
      R"({"index_key":"k-quiet","description":"d-k-quiet","framework_tag":null,"distinct_agent_count":0,"bucket":"not-activated","incorporation":"not-retrieved","annotation":"This cluster is in the index but no agent has ever retrieved it. There was nothing to judge."},)"
      R"({"index_key":"k-used","description":"d-k-used","framework_tag":"fw","distinct_agent_count":3,"bucket":"many","incorporation":"incorporated","annotation":"3 agents have retrieved this cluster — dense attention. At least one retrieval was judged to have actually been used."}],)"
      R"("artifacts":[)"
      R"({"artifact_id":"r1","artifact_type":"rule","observation_tier":"observed","distinct_agent_count":0,"bucket":"activated-unattributed","annotation":"This rule was observed in use, but no individual agent could be attributed (session-level activity only)."},)"
      R"({"artifact_id":"r1","artifact_type":"rule","observation_tier":"self-reported","distinct_agent_count":1,"bucket":"1-agent","annotation":"One agent self-reported using this rule — self-reported, not directly observed."}],)"
      R"("indexes_not_activated":1,"indexes_activated_unattributed":0,"undeclared_index_activations":[)"
      R"({"index_key":"k-ghost","distinct_agent_count":1,"bucket":"1-agent","incorporation":"retrieved-not-incorporated","annotation":"This cluster is not declared in the index, but one agent has retrieved it. Every retrieval was judged, and none was actually used."}]})";
  // The literal is written without the tenant, so the tenant is put before each occurrence of the
  // two declared keys. The search resumes past the inserted text and the key; starting any earlier
  // would find the same key again without end.
  for (std::string_view key : {"k-quiet", "k-used"}) {
    for (auto at = expected.find(key); at != std::string::npos; at = expected.find(key, at + t.size() + key.size())) {
      expected.insert(at, t);
    }
  }
  EXPECT_EQ(report->to_json(), expected);

  // The id now exists as a rule and as a skill, so the whole report is refused, including the
  // parts about indexes that are not in doubt.
  artifact("r1", "skill", "observed", "");
  auto conflict = render_activation_report(*engine_, t, "team", 2);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().display(),
            "query build error: ArtifactActivationEvent `r1`: conflicting artifact_type `rule` vs `skill` (fail-closed: "
            "the render never picks a winner)");
  EXPECT_EQ(render_activation_report(*engine_, " ", "team", 2).error().display(),
            "tenant required: model IndexEntry is multi-tenant but no tenant_id was provided");
}

TEST_P(ProvenanceStore, StoredEmbeddingsRank) {
  const std::string t = tenant("emb");
  // The vector is stored as text and parsed on reading, so the differing spaces in the literals
  // below also check that parsing.
  auto embedding = [&](std::string_view id, std::string_view vector, std::string_view space) {
    insert("Embedding",
           fmt::format(R"({{"id": "{}{}", "vector": "{}", "target_kind": "description", "target_id": "ix",
                          "model": "m", "space": "{}"}})",
                       t, id, vector, space),
           t);
  };
  embedding("near", "[3, 4]", "s");
  embedding("far", "[-3,-4]", "s");
  embedding("mid", "[4, 3]", "s");
  auto candidates = read_embedding_candidates(*engine_, t);
  ASSERT_TRUE(candidates) << candidates.error().display();
  ASSERT_EQ(candidates->size(), 3u);
  // All vectors have length 5, so the score is the dot product over 25: near gives 25/25 = 1, mid
  // gives (12 + 12)/25 = 0.96 and far gives -1. The limit of 2 drops far.
  auto ranked = rank_embeddings_by_cosine(VectorQuery{"s", {3, 4}}, *candidates, 2);
  ASSERT_TRUE(ranked) << ranked.error().display();
  ASSERT_EQ(ranked->size(), 2u);
  EXPECT_EQ((*ranked)[0].candidate.id, t + "near");
  EXPECT_EQ((*ranked)[1].candidate.id, t + "mid");
  EXPECT_NEAR((*ranked)[1].score, 0.96, 1e-12);

  // One embedding of another space fails the whole ranking.
  embedding("other", "[1, 1]", "s2");
  // The three candidates of the right space could still be ranked, but scores from different
  // spaces do not compare, so the call fails and does not leave the odd one out.
  auto mixed = rank_embeddings_by_cosine(VectorQuery{"s", {3, 4}}, *read_embedding_candidates(*engine_, t), 10);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().kind, VectorRankError::Kind::CrossSpace);
}

// Runs every test above once for each target. The target's name becomes part of the test name, so
// it may hold only characters that GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Dialects, ProvenanceStore, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz::provenance
