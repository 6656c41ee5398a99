/*
 * Checks LocalTrackerBackend, which keeps a run as a file run-N.json in one directory and its
 * artifacts in run-N_artifacts beside it. The fixture gives each test an empty temporary
 * directory; the tests open one or more stores on it, act through them or through an
 * ExperimentTracker, and then look at both the returned values and the files. Stores opened on the
 * same directory have to agree through those files, so several tests write, damage, link or lock
 * them directly, or update them from other threads and processes.
 */
#include "ml/engine/local_tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "ml/engine/internal/directory_lock.h"
#include "ml/engine/tests/store_test_support.h"
#include "ml/engine/tracker.h"

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace rudivir::ml {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Reads the bytes unchanged. A file that cannot be opened gives an empty string and no error, so
// comparing with known content is stronger than checking that some text is absent.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces whatever the file held before.
void write_text(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

std::string error_text(const auto& result) { return result ? std::string("ok") : result.error().to_string(); }

// Puts the store one level below a private temporary directory. The room beside the store lets
// tests place bait there and see whether anything is read or written outside.
class LocalTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "rudivir-tracker-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer; afterwards templ holds the
    // real path.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ;
    // Only a path so far: opening a store creates the directory.
    dir_ = root_ / "store";
  }
  void TearDown() override {
    std::error_code ec;
    // A test may have taken all permissions from the store directory, and it could not be emptied
    // like that. Errors go into ec because the directory may be gone already.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  // Every store opened here shares the fixture's clock, so changing *now_ moves the time of stores
  // already open. A failure to open is recorded and gives a null pointer.
  std::unique_ptr<LocalTrackerBackend> open() {
    auto backend = LocalTrackerBackend::open(dir_, [now = now_] { return *now; });
    EXPECT_TRUE(backend) << (backend ? "" : backend.error().to_string());
    return backend ? std::move(*backend) : nullptr;
  }

  fs::path root_;
  fs::path dir_;
  // 1.5 ms past the second. Run files hold whole milliseconds, so this is written as 1700000000001
  // and the half millisecond is lost, which makes the truncation visible.
  std::shared_ptr<core::Timestamp> now_ = std::make_shared<core::Timestamp>(core::Timestamp{1'700'000'000, 1'500'000});
};

TEST_F(LocalTrackerTest, OpeningContinuesTheNumberingOfTheDirectory) {
  fs::create_directories(dir_);
  // Only run-3 and run-10 are proper run names; the others lack a plain number or the .json
  // ending. The highest is found by number, as "run-3" would sort after "run-10" as text, so the
  // next run is 11.
  for (const char* name : {"run-3.json", "run-10.json", "run-x.json", "run-.json", "run-+12.txt", "run--20.json"}) {
    write_text(dir_ / name, "{}");
  }
  auto backend = open();
  auto id = backend->start_run("next");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "run-11");
  EXPECT_TRUE(fs::exists(dir_ / "run-11.json"));

  fs::remove_all(dir_);
  auto fresh = open();  // creates the directory again, with missing parents
  // With the directory gone there is nothing to continue from, and a new store starts at 1.
  EXPECT_EQ(*fresh->start_run("a"), "run-1");
}

TEST_F(LocalTrackerTest, RunFileHasItsFixedShape) {
  auto backend = open();
  ExperimentTracker tracker(std::move(backend));
  ASSERT_EQ(*tracker.start_run("trial \"1\"", "exp"), "run-1");
  // JSON has no NaN, so the parameter "bad" is written as 0. The keys come out sorted, although
  // "lr" was given first.
  ASSERT_TRUE(tracker.log_params("run-1", {{"lr", 0.5}, {"bad", std::numeric_limits<double>::quiet_NaN()}}));
  ASSERT_TRUE(tracker.log_metric("run-1", "loss", 2.0, 4));
  ASSERT_TRUE(tracker.set_tag("run-1", "k", "v"));
  // Compares the whole file byte for byte: order of the fields, indentation, no newline at the
  // end, and 2.0 with its decimal point. A change in any of these changes the format on disk.
  EXPECT_EQ(read_text(dir_ / "run-1.json"),
            "{\n"
            "  \"run_id\": \"run-1\",\n"
            "  \"name\": \"trial \\\"1\\\"\",\n"
            "  \"experiment_name\": \"exp\",\n"
            "  \"params\": {\n"
            "    \"bad\": 0,\n"
            "    \"lr\": 0.5\n"
            "  },\n"
            "  \"metrics\": {\n"
            "    \"loss\": [\n"
            "      {\n"
            "        \"step\": 4,\n"
            "        \"value\": 2.0,\n"
            "        \"timestamp_ms\": 1700000000001\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"tags\": {\n"
            "    \"k\": \"v\"\n"
            "  },\n"
            "  \"artifacts\": [],\n"
            "  \"status\": \"RUNNING\",\n"
            "  \"start_time_ms\": 1700000000001,\n"
            "  \"end_time_ms\": null\n"
            "}");

  ASSERT_EQ(*tracker.start_run("plain"), "run-2");
  std::string plain = read_text(dir_ / "run-2.json");
  // A run without an experiment leaves the key out instead of writing null.
  EXPECT_EQ(plain.find("experiment_name"), std::string::npos);
  EXPECT_THAT(plain, HasSubstr("\"params\": {},\n"));

  ASSERT_TRUE(tracker.end_run("run-1"));
  EXPECT_THAT(read_text(dir_ / "run-1.json"), HasSubstr("\"status\": \"COMPLETED\",\n  \"start_time_ms\": "
                                                        "1700000000001,\n  \"end_time_ms\": 1700000000001\n}"));

  // Reading back: the NaN parameter is now the integer 0; times lost their
  // sub-millisecond part.
  auto run = tracker.get_run("run-1");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->params.at("bad"), ParamValue(std::int64_t{0}));
  EXPECT_EQ(run->params.at("lr"), ParamValue(0.5));
  EXPECT_EQ(run->start_time, (core::Timestamp{1'700'000'000, 1'000'000}));
  EXPECT_EQ(run->metrics.at("loss").at(0).timestamp, (core::Timestamp{1'700'000'000, 1'000'000}));
  EXPECT_EQ(run->status, RunStatus::Completed);
  EXPECT_EQ(run->experiment_name, "exp");
}

TEST_F(LocalTrackerTest, ReadingRunFiles) {
  auto backend = open();
  // Lacks the status and the closing brace, so each case can add its own ending, valid or not.
  const std::string head = R"({"run_id":"run-5","name":"n","params":{},"metrics":{},"start_time_ms":7)";
  struct Case {
    std::string text;
    std::function<void(const RunRecord&)> check;
    // Null when the text should load; then check is run on the record. Otherwise check is null and
    // must not be called.
    const char* error;  // substring of the failure
  };
  const Case cases[] = {
      {head + R"(,"status":"completed"})", [](const RunRecord& r) { EXPECT_EQ(r.status, RunStatus::Completed); }},
      {head + R"(,"status":"Killed","end_time_ms":9})",
       [](const RunRecord& r) {
         // The status is read without regard to case: "Killed" here and "completed" above,
         // although the store itself writes capitals.
         EXPECT_EQ(r.status, RunStatus::Killed);
         EXPECT_EQ(r.end_time, from_unix_millis(9));
       }},
      {head + R"(,"status":"paused","extra":[1]})",
       [](const RunRecord& r) {
         // An unknown status reads as Running, an unknown key is passed over, and the absent tags,
         // artifacts and experiment are simply empty.
         EXPECT_EQ(r.status, RunStatus::Running);
         EXPECT_TRUE(r.tags.empty());
         EXPECT_TRUE(r.artifacts.empty());
         EXPECT_FALSE(r.experiment_name);
       }},
      {R"({"run_id":"run-5","name":"n","experiment_name":null,"status":"","start_time_ms":7,)"
       R"("params":{"i":-3,"big":18446744073709551615,"f":1.5,"s":"x","n":null,"b":true,"l":[1, {"a": 2}]},)"
       R"("metrics":{"m":[{"step":2,"value":3}]},"artifacts":[{"name":"a","size_bytes":4}]})",
       [](const RunRecord& r) {
         EXPECT_EQ(r.params.at("i"), ParamValue(std::int64_t{-3}));
         // 2^64 - 1 does not fit a signed 64-bit integer, so it is read as a double, where it
         // rounds to 2^64.
         EXPECT_EQ(r.params.at("big"), ParamValue(18446744073709551615.0));
         EXPECT_EQ(r.params.at("f"), ParamValue(1.5));
         EXPECT_EQ(r.params.at("s"), ParamValue(std::string("x")));
         EXPECT_EQ(r.params.at("n"), ParamValue(ParamNull{}));
         EXPECT_EQ(r.params.at("b"), ParamValue(true));
         // A parameter that is a list is kept as compact JSON text; the spaces of the file are
         // gone.
         EXPECT_EQ(r.params.at("l"), ParamValue(std::string(R"([1,{"a":2}])")));
         // The entry had no timestamp, which gives the default one, and its integer 3 is read as
         // 3.0.
         EXPECT_EQ(r.metrics.at("m").at(0), (MetricEntry{2, 3.0, {}}));
         EXPECT_EQ(r.artifacts.at(0), (ArtifactEntry{"a", {}, 4}));
       }},
      {head + "}", nullptr, "failed to deserialize run 'run-5': missing field `status` at line 1 column"},
      {head + R"(,"status":"RUNNING","name":"m"})", nullptr,
       "failed to deserialize run 'run-5': duplicate field `name` at line 1 column"},
      {head + R"(,"status":"RUNNING"} x)", nullptr, "failed to deserialize run 'run-5': trailing characters"},
      {"\xff\xfe", nullptr, "run 'run-5' not found"},
  };
  for (const Case& c : cases) {
    // All cases reuse one file and one store, which works because get_run reads the file anew each
    // time.
    write_text(dir_ / "run-5.json", c.text);
    auto run = backend->get_run("run-5");
    if (c.error) {
      // Text that is not valid JSON for a run names the reason, while the last case, bytes that
      // are not UTF-8, is reported as a run that was not found.
      ASSERT_FALSE(run) << c.text;
      EXPECT_THAT(run.error().to_string(), HasSubstr(c.error));
      EXPECT_EQ(run.error().kind(), MlError::Kind::InvalidInput);
      continue;
    }
    ASSERT_TRUE(run) << c.text << ": " << run.error().to_string();
    c.check(*run);
  }
}

TEST_F(LocalTrackerTest, RunIdsNeverLeaveTheDirectory) {
  auto backend = open();
  // A valid run file just outside the store, reachable only by traversal.
  write_text(root_ / "x.json",
             R"({"run_id":"x","name":"n","params":{},"metrics":{},"status":"RUNNING","start_time_ms":1})");
  // The last id has an explicit length of 6 so that its NUL byte is included. Passed on as a C
  // string it would end early and name run-1.
  for (std::string_view id : {std::string_view("../x"), std::string_view(".."), std::string_view("."),
                              std::string_view(""), std::string_view("a/b"), std::string_view("run-1\0", 6)}) {
    auto run = backend->get_run(id);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().to_string(), "invalid input: run '" + std::string(id) + "' not found");
    // The write path has to refuse the same ids, or a tag could be added to the file outside; the
    // bait is read again below.
    EXPECT_FALSE(backend->set_tag(id, "k", "v"));
  }
  EXPECT_EQ(read_text(root_ / "x.json").find("\"k\""), std::string::npos);
  EXPECT_FALSE(fs::exists(root_ / "x_artifacts"));

  // A record naming a path as its own id is not a run either.
  write_text(dir_ / "run-7.json",
             R"({"run_id":"../y","name":"n","params":{},"metrics":{},"status":"RUNNING","start_time_ms":1})");
  // The file name is valid, but the id inside leads out of the directory. The error names the id
  // that was asked for, not the one in the file.
  EXPECT_EQ(backend->get_run("run-7").error().to_string(), "invalid input: run 'run-7' not found");
  EXPECT_TRUE(backend->list_runs().empty());
}

TEST_F(LocalTrackerTest, ArtifactsAreWrittenInsideTheRunDirectoryOnly) {
  auto backend = open();
  ExperimentTracker tracker(std::move(backend));
  ASSERT_EQ(*tracker.start_run("a"), "run-1");
  const fs::path artifacts = dir_ / "run-1_artifacts";

  // The length is given because the content starts with a NUL byte and would otherwise be empty.
  ASSERT_TRUE(tracker.log_artifact("run-1", "model.bin", std::string_view("\0\1\2", 3)));
  EXPECT_EQ(read_text(artifacts / "model.bin"), std::string("\0\1\2", 3));
  ASSERT_TRUE(tracker.log_artifact("run-1", "model.bin", "new"));
  EXPECT_EQ(read_text(artifacts / "model.bin"), "new");

  // Missing directories inside an artifact name are not created, so this is an I/O error until the
  // test makes "plots" itself.
  auto nested = tracker.log_artifact("run-1", "plots/loss.svg", "<svg/>");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().kind(), MlError::Kind::Io);
  fs::create_directory(artifacts / "plots");
  ASSERT_TRUE(tracker.log_artifact("run-1", "plots/loss.svg", "<svg/>"));

  // Links that lead outside: to an existing file, to a directory, and dangling.
  const fs::path outside = root_ / "outside";
  fs::create_directory(outside);
  write_text(outside / "victim", "keep");
  fs::create_symlink(outside / "victim", artifacts / "link-file");
  fs::create_directory_symlink(outside, artifacts / "link-dir");
  fs::create_symlink(outside / "created", artifacts / "dangling");
  // A link as the last part, a link in the middle leading to an existing and to a new file, and a
  // link whose target does not exist yet. Writing through the last would create the file outside.
  for (const char* name : {"link-file", "link-dir/victim", "link-dir/new", "dangling"}) {
    auto refused = tracker.log_artifact("run-1", name, "evil");
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().to_string(),
              std::string("invalid input: artifact path '") + name + "' escapes artifact directory");
  }
  // The error alone is not enough: these lines make sure that nothing was written before the
  // refusal.
  EXPECT_EQ(read_text(outside / "victim"), "keep");
  EXPECT_FALSE(fs::exists(outside / "new"));
  EXPECT_FALSE(fs::exists(outside / "created"));

  // A link that stays inside is followed.
  fs::create_symlink(artifacts / "model.bin", artifacts / "alias");
  ASSERT_TRUE(tracker.log_artifact("run-1", "alias", "via link"));
  EXPECT_EQ(read_text(artifacts / "model.bin"), "via link");

  auto run = tracker.get_run("run-1");
  std::vector<std::string> names;
  for (const ArtifactEntry& a : run->artifacts) names.push_back(a.name);
  // Each successful call adds an entry, also for a name logged before, and the refused ones add
  // none. The first entry keeps its size of 3 although the file has been overwritten since.
  EXPECT_THAT(names, ElementsAre("model.bin", "model.bin", "plots/loss.svg", "alias"));
  EXPECT_EQ(run->artifacts[0].size_bytes, 3u);
}

TEST_F(LocalTrackerTest, NonFiniteMetricIsNeverWritten) {
  auto backend = open();
  ASSERT_TRUE(backend->start_run("a"));
  ASSERT_TRUE(backend->log_metric("run-1", "loss", 1.0));
  const std::string before = read_text(dir_ / "run-1.json");
  // "a" is a valid value, but one bad value refuses the whole call. The comparison of the file
  // below shows that "a" was not written either.
  auto refused = backend->log_metrics("run-1", {{"a", 1.0}, {"b", -std::numeric_limits<double>::infinity()}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "invalid input: metric value must be finite, got -inf for 'b'");
  EXPECT_EQ(read_text(dir_ / "run-1.json"), before);
}

TEST_F(LocalTrackerTest, ListingSkipsBadFilesAndSeesOtherStores) {
  auto first = open();
  ASSERT_TRUE(first->start_run("a"));
  *now_ = core::Timestamp{1'700'000'001, 0};
  ASSERT_TRUE(first->start_run("b"));
  write_text(dir_ / "run-9.json", "{not json");
  write_text(dir_ / "notes.txt", "x");

  auto second = open();  // another store on the same directory
  ASSERT_TRUE(second->log_metric("run-1", "loss", 0.5));
  std::vector<std::string> ids;
  for (const RunRecord& r : first->list_runs()) ids.push_back(r.run_id);
  // Newest first: run-2 was started a second later. The malformed file and notes.txt are left out
  // without an error.
  EXPECT_THAT(ids, ElementsAre("run-2", "run-1"));
  // The point was logged through the other store, so the first one must read the file and not rely
  // on what it remembers.
  EXPECT_EQ(first->get_metric_history("run-1", "loss")->size(), 1u);
  EXPECT_EQ(*second->start_run("c"), "run-10");  // the malformed run-9.json still counts

  // Root may read any directory regardless of its permissions, so the check makes sense for other
  // users only.
  if (::geteuid() != 0) {
    fs::permissions(dir_, fs::perms::none);
    EXPECT_TRUE(first->list_runs().empty());
  }
  fs::remove_all(dir_);
  EXPECT_TRUE(first->list_runs().empty());
}

TEST_F(LocalTrackerTest, ARunNumberTakenByAnotherStoreIsPassedOver) {
  auto first = open();
  auto second = open();  // both counters stand at 0
  ASSERT_EQ(*first->start_run("a"), "run-1");
  const std::string first_file = read_text(dir_ / "run-1.json");
  // Its own counter would give run-1 as well. It finds that file taken and goes on to 2 instead of
  // overwriting, which the unchanged first file confirms.
  EXPECT_EQ(*second->start_run("b"), "run-2");
  EXPECT_EQ(read_text(dir_ / "run-1.json"), first_file);
  EXPECT_EQ(second->get_run("run-2")->name, "b");
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "run-2.json").c_str(), &info), 0);
  // Run files are readable and writable by their owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(LocalTrackerTest, ConcurrentUpdatesFromStoresOnOneDirectoryAreAllKept) {
  auto first = open();
  auto second = open();
  ASSERT_TRUE(first->start_run("shared"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Even threads use the first store and odd ones the second. The cast gives both branches the
      // common base type.
      TrackerBackend& store = t % 2 == 0 ? static_cast<TrackerBackend&>(*first) : *second;
      for (int i = 0; i < 100; ++i) EXPECT_TRUE(store.log_metric("run-1", "loss", 0.5));
    });
  }
  for (std::thread& t : threads) t.join();
  auto history = first->get_metric_history("run-1", "loss");
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 800u);
  // No step was passed, so each point takes the next free one. Steps 0 to 799 without a gap or a
  // repeat mean that each update saw the result of the one before it.
  for (std::size_t i = 0; i < history->size(); ++i) EXPECT_EQ((*history)[i].step, i);
}

// A change that would take the run file past what a load reads is refused, the
// file untouched; every later operation still finds the run. A file grown past
// the limit by hand reads as such, not as a missing run.
TEST_F(LocalTrackerTest, ARunNeverGrowsPastWhatItsLoadReads) {
  auto backend = open();
  ASSERT_EQ(*backend->start_run("big"), "run-1");
  ASSERT_TRUE(backend->log_metric("run-1", "loss", 0.5));
  const std::string before = read_text(dir_ / "run-1.json");
  ParamMap huge;
  // 65 MiB is 68,157,440 bytes, more than the limit of 67,108,864 for the whole file.
  huge.emplace("blob", ParamValue(std::string(std::size_t{65} << 20, 'x')));
  auto refused = backend->log_params("run-1", huge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), MlError::Kind::InvalidInput);
  EXPECT_THAT(refused.error().to_string(),
              HasSubstr("failed to serialize run: the run file would be 68157"));
  EXPECT_THAT(refused.error().to_string(), HasSubstr("more than the 67108864 a run file may hold"));
  EXPECT_EQ(read_text(dir_ / "run-1.json"), before);
  ASSERT_TRUE(backend->get_run("run-1"));
  EXPECT_TRUE(backend->get_run("run-1")->params.empty());
  ASSERT_TRUE(backend->log_metric("run-1", "loss", 0.25));
  ASSERT_TRUE(backend->end_run("run-1"));
  ASSERT_EQ(backend->list_runs().size(), 1u);
  EXPECT_EQ(backend->get_metric_history("run-1", "loss")->size(), 2u);

  // Grown by hand: padding after the record keeps it valid JSON.
  const std::string record = read_text(dir_ / "run-1.json");
  // Pads the file to one byte over 64 MiB, the smallest size that must be refused.
  write_text(dir_ / "run-1.json", record + std::string((std::size_t{64} << 20) + 1 - record.size(), ' '));
  const std::string oversized =
      "invalid input: failed to deserialize run 'run-1': the run file is larger than the 67108864 bytes a run "
      "file may hold";
  EXPECT_EQ(backend->get_run("run-1").error().to_string(), oversized);
  // A change loads the run first, so it meets the same error and does not write the file.
  EXPECT_EQ(backend->set_tag("run-1", "k", "v").error().to_string(), oversized);
  EXPECT_TRUE(backend->list_runs().empty());
}

// Two processes updating one run through stores of their own: every update that
// reported success is in the file (without the file lock about half are lost).
TEST_F(LocalTrackerTest, UpdatesFromTwoProcessesAreAllKept) {
  {
    // This store is closed before the other processes start, so they share nothing but the
    // directory.
    auto backend = open();
    ASSERT_EQ(*backend->start_run("shared"), "run-1");
  }
  constexpr int kEach = 150;
  test_support::run_in_processes(2, [&](int child) {
    // Opened without the fixture's helper: an EXPECT failing in another process would not reach
    // this one, so success travels back as the return value.
    auto backend = LocalTrackerBackend::open(dir_);
    bool ok = backend.has_value();
    for (int i = 0; ok && i < kEach; ++i) {
      ok = (*backend)->log_metric("run-1", "loss", child + i / 1000.0) &&
           (*backend)->set_tag("run-1", fmt::format("c{}-{}", child, i), "v");
    }
    return ok;
  });
  auto backend = open();
  auto run = backend->get_run("run-1");
  ASSERT_TRUE(run);
  // Two processes with 150 rounds each make 300 points and 300 tags.
  EXPECT_EQ(run->metrics.at("loss").size(), 2u * kEach);
  EXPECT_EQ(run->tags.size(), 2u * kEach);
}

// The run's artifact directory swapped back and forth with a link to a directory
// outside the tracker while artifacts are logged: no file lands outside, and every
// artifact that reported success is in the real directory.
TEST_F(LocalTrackerTest, AnArtifactDirectorySwappedForALinkLeadsNoWriteOutside) {
  auto backend = open();
  ASSERT_EQ(*backend->start_run("a"), "run-1");
  // The first artifact creates the real directory, which must exist before it can be exchanged
  // with the link.
  ASSERT_TRUE(backend->log_artifact("run-1", "first", "1"));
  const fs::path outside = root_ / "outside";
  fs::create_directory(outside);
  fs::create_directory_symlink(outside, dir_ / "swap");

  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    const std::string real = (dir_ / "run-1_artifacts").string(), link = (dir_ / "swap").string();
    while (!stop.load()) {
      // Atomic exchanges: the name always holds the directory or the link.
      if (::renameat2(AT_FDCWD, real.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) swaps.fetch_add(1);
      // Each name holds still for a moment, so some calls meet the real directory even when
      // this thread has a core to itself and the logging one does not.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  std::vector<std::string> logged;
  int refused = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  // Ends after 20,000 artifacts or 1.5 seconds, whichever comes first.
  for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < until; ++i) {
    const std::string name = fmt::format("a{}", i);
    // A refusal is expected whenever the link holds the name at that moment, so it is counted and
    // not treated as a failure.
    if (backend->log_artifact("run-1", name, "x")) {
      logged.push_back(name);
    } else {
      ++refused;
    }
  }
  stop = true;
  // The names must hold still before the directories are examined. After an odd number of
  // exchanges the real directory is left under "swap".
  swapper.join();
  // Whichever name the real directory was left under.
  const fs::path real = fs::is_symlink(dir_ / "run-1_artifacts") ? dir_ / "swap" : dir_ / "run-1_artifacts";
  // Without an exchange and at least one logged artifact the test would pass without having tried
  // anything.
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(logged.size(), 0u);
  EXPECT_THAT(test_support::tree(outside), ::testing::IsEmpty());
  for (const std::string& name : logged) EXPECT_TRUE(fs::exists(real / name)) << name;
  // How many calls are refused depends on timing, so the number is only recorded.
  RecordProperty("refused", refused);
}

// A planted link under the artifact directory's name is not followed, wherever it leads.
TEST_F(LocalTrackerTest, ALinkedArtifactDirectoryIsRefused) {
  auto backend = open();
  ASSERT_EQ(*backend->start_run("a"), "run-1");
  const fs::path outside = root_ / "outside";
  fs::create_directory(outside);
  // Made before any artifact is logged, so the first call meets the link where it would otherwise
  // create the directory.
  fs::create_directory_symlink(outside, dir_ / "run-1_artifacts");
  EXPECT_EQ(error_text(backend->log_artifact("run-1", "model.bin", "x")),
            "invalid input: artifact directory 'run-1_artifacts' is a symbolic link: the tracker does not follow "
            "links");
  EXPECT_TRUE(fs::is_empty(outside));
  // The refused artifact must not be listed in the run either.
  EXPECT_TRUE(backend->get_run("run-1")->artifacts.empty());
}

// A lock another process holds is waited for only so long: the wait polls, so
// a release is noticed, and then gives up with the locked-directory error, the
// run as it was.
TEST_F(LocalTrackerTest, ALockHeldElsewhereIsWaitedForBoundedly) {
  auto backend = open();
  ASSERT_TRUE(backend->start_run("a"));
  auto held = internal::FileLock::acquire(AT_FDCWD, (dir_ / ".lock").c_str());
  ASSERT_TRUE(held);
  // Another open file description of the lock file, as another process has.
  const auto start = std::chrono::steady_clock::now();
  auto second = internal::FileLock::acquire(AT_FDCWD, (dir_ / ".lock").c_str(), std::chrono::milliseconds(200));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), EWOULDBLOCK);
  // The call has to use up its whole wait. The upper limit is generous so that a slow machine does
  // not fail the test.
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_EQ(internal::lock_error(second.error(), dir_ / ".lock", std::chrono::milliseconds(200)).to_string(),
            "I/O error: directory is locked by another process (gave up after 200 ms) at path \"" +
                (dir_ / ".lock").string() + "\"");

  // Released meanwhile: a waiting call goes on.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Moving the lock into a local releases it at the end of this scope, about 100 ms after the
    // thread starts. The main thread must not touch held before the join.
    auto gone = std::move(*held);
  });
  EXPECT_EQ(error_text(backend->log_metric("run-1", "loss", 1.0)), "ok");
  releaser.join();
  EXPECT_EQ(backend->get_metric_history("run-1", "loss")->size(), 1u);
}

TEST_F(LocalTrackerTest, ACrashBeforeTheRenameKeepsTheOldRunWhole) {
  auto backend = open();
  ASSERT_TRUE(backend->start_run("a"));
  ASSERT_TRUE(backend->log_metric("run-1", "loss", 1.0));
  const std::string before = read_text(dir_ / "run-1.json");
  // The first child dies while changing an existing run, the second while creating a new one.
  // Neither may leave anything that a later open takes for a run.
  test_support::kill_child_before_publish([&] { (void)backend->log_metric("run-1", "loss", 2.0); });
  test_support::kill_child_before_publish([&] { (void)backend->start_run("b"); });

  auto reopened = open();
  EXPECT_EQ(read_text(dir_ / "run-1.json"), before);
  EXPECT_EQ(reopened->get_metric_history("run-1", "loss")->size(), 1u);
  ASSERT_EQ(reopened->list_runs().size(), 1u);  // the killed start left no run
  // The killed start left no run file, so its number is still free.
  EXPECT_EQ(*reopened->start_run("c"), "run-2");
}

}  // namespace
}  // namespace rudivir::ml
