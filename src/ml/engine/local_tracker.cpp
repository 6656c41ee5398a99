/*
 * Keeps each run as one JSON file in a directory, named after the run id, with its artifacts in a
 * directory beside it. A change takes the in-process directory guard, then the lock file, loads
 * the whole run, alters the copy in memory and replaces the file. Starting a run takes neither of
 * these locks: it draws a number from a counter and relies on a save that refuses to replace a
 * file to find out that the number is taken. Reads take no lock, since a changed file appears
 * whole by a rename. Reading goes through the File records and their traits, writing through
 * run_file_text, so the two must agree on the keys.
 */
#include "ml/engine/local_tracker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/file_read.h"
#include "core/json_writer.h"
#include "core/record.h"
#include "ml/core/durable_file.h"
#include "ml/engine/internal/directory_lock.h"
#include "ml/engine/internal/poison_mutex.h"
#include "ml/engine/internal/store_dir.h"
#include "utf8/utf8.h"

namespace rudivir::ml {
namespace internal {

// The last run number handed out. It is raised before use, so a value of 7 makes the next run
// number 8.
struct LocalCounter {
  PoisonMutex mutex;
  std::uint64_t value = 0;  // guarded by mutex
};

}  // namespace internal

namespace {

// ---- the run file's records ----------------------------------------------------

struct FileParam {
  // Wrapped in a type of its own so that the codec below, which takes any JSON value, can be
  // chosen for it.
  ParamValue value;
};

struct FileMetricEntry {
  std::uint64_t step = 0;
  double value = 0.0;
  std::uint64_t timestamp_ms = 0;
};

struct FileArtifactEntry {
  std::string name;
  std::uint64_t size_bytes = 0;
  std::uint64_t timestamp_ms = 0;
};

// A run as its file spells it: times are Unix milliseconds and the status is text. to_run turns it
// into the RunRecord the rest of the code works with.
struct FileRunRecord {
  std::string run_id;
  std::string name;
  std::optional<std::string> experiment_name;
  std::map<std::string, FileParam> params;
  std::map<std::string, std::vector<FileMetricEntry>> metrics;
  std::map<std::string, std::string> tags;
  std::vector<FileArtifactEntry> artifacts;
  // Kept as text, so that an unknown status does not make the file unreadable; status_from_text
  // decides what it means.
  std::string status;
  std::uint64_t start_time_ms = 0;
  std::optional<std::uint64_t> end_time_ms;
};

}  // namespace
}  // namespace rudivir::ml

// A parameter reads from any JSON value: integers beyond the signed range become
// floats (the value reader's rule), arrays and objects their compact JSON text.
template <>
struct rudivir::core::JsonCodec<rudivir::ml::FileParam> {
  // The value is first read as a generic Value, then matched kind by kind, so a parameter is
  // refused only when the Value reader itself refuses it.
  static JsonResult read(JsonReader& r, rudivir::ml::FileParam& out) {
    using rudivir::ml::ParamNull;
    Value v;
    if (auto res = JsonCodec<Value>::read(r, v); !res) return res;
    if (v.is_null()) {
      out.value = ParamNull{};
    } else if (auto b = v.as_bool()) {
      out.value = *b;
    } else if (auto i = v.as_integer()) {
      out.value = *i;
    } else if (auto f = v.as_float()) {
      out.value = *f;
    } else if (auto s = v.as_str()) {
      out.value = std::string(*s);
    } else {
      // The type is not kept: an array [1,2] becomes the string "[1,2]", and the next save of the
      // run writes it as a JSON string.
      out.value = to_json(v);
    }
    return {};
  }
  static void write(JsonWriter& w, const rudivir::ml::FileParam& p) {
    // The alternatives are matched by exact type, so a bool is not taken for an integer. Whatever
    // is not named, such as ParamNull, is written as null.
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, bool>) {
            w.boolean(v);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            w.i64(v);
          } else if constexpr (std::is_same_v<T, double>) {
            // A non-finite parameter has no JSON number: it is kept as 0.
            if (std::isfinite(v)) {
              w.f64(v);
            } else {
              w.i64(0);
            }
          } else if constexpr (std::is_same_v<T, std::string>) {
            w.string(v);
          } else {
            w.null();
          }
        },
        p.value);
  }
};

template <>
struct rudivir::core::RecordTraits<rudivir::ml::FileMetricEntry> {
  using R = rudivir::ml::FileMetricEntry;
  static constexpr std::string_view name = "LocalMetricEntry";
  static constexpr auto fields = std::make_tuple(field("step", &R::step), field("value", &R::value),
                                                 field_default("timestamp_ms", &R::timestamp_ms));
};

template <>
struct rudivir::core::RecordTraits<rudivir::ml::FileArtifactEntry> {
  using R = rudivir::ml::FileArtifactEntry;
  static constexpr std::string_view name = "LocalArtifactEntry";
  static constexpr auto fields = std::make_tuple(field("name", &R::name), field("size_bytes", &R::size_bytes),
                                                 field_default("timestamp_ms", &R::timestamp_ms));
};

template <>
struct rudivir::core::RecordTraits<rudivir::ml::FileRunRecord> {
  using R = rudivir::ml::FileRunRecord;
  static constexpr std::string_view name = "LocalRunRecord";
  // These names are the JSON keys that run_file_text writes by hand. A key changed in one place
  // only would leave newly written files that do not read back as they were saved.
  static constexpr auto fields = std::make_tuple(
      field("run_id", &R::run_id), field("name", &R::name), field("experiment_name", &R::experiment_name),
      field("params", &R::params), field("metrics", &R::metrics), field_default("tags", &R::tags),
      field_default("artifacts", &R::artifacts), field("status", &R::status),
      field("start_time_ms", &R::start_time_ms), field("end_time_ms", &R::end_time_ms));
};

namespace rudivir::ml {
namespace {

// Case does not matter: "failed" and "Failed" both give Failed. "RUNNING" and any text not known
// here give Running, and the next save then writes that status in place of the unknown text.
RunStatus status_from_text(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    // Only ASCII letters are raised, so the result does not depend on the locale.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "FAILED") return RunStatus::Failed;
  if (upper == "KILLED") return RunStatus::Killed;
  if (upper == "COMPLETED") return RunStatus::Completed;
  return RunStatus::Running;
}

// Takes the file record apart: strings and maps are moved out where possible, while map keys are
// const and are copied. A run without an end time stays without one.
RunRecord to_run(FileRunRecord&& file) {
  RunRecord run;
  run.run_id = std::move(file.run_id);
  run.name = std::move(file.name);
  run.experiment_name = std::move(file.experiment_name);
  for (auto& [key, param] : file.params) run.params.emplace(key, std::move(param.value));
  for (auto& [key, entries] : file.metrics) {
    std::vector<MetricEntry>& out = run.metrics[key];
    out.reserve(entries.size());
    for (const FileMetricEntry& e : entries) out.push_back({e.step, e.value, from_unix_millis(e.timestamp_ms)});
  }
  run.tags = std::move(file.tags);
  run.artifacts.reserve(file.artifacts.size());
  for (FileArtifactEntry& a : file.artifacts) {
    // The braces fill the fields by position: here the time comes before the size, the reverse of
    // their order in FileArtifactEntry.
    run.artifacts.push_back({std::move(a.name), from_unix_millis(a.timestamp_ms), a.size_bytes});
  }
  run.status = status_from_text(file.status);
  run.start_time = from_unix_millis(file.start_time_ms);
  if (file.end_time_ms) run.end_time = from_unix_millis(*file.end_time_ms);
  return run;
}

// A run id reaches a file name only as one plain component of the directory.
bool is_single_component(std::string_view id) noexcept {
  // A slash would lead into another directory, as in "../x", and a NUL would cut the path short
  // where it is passed on by c_str().
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

MlError errno_error(int error) { return MlError::io(std::error_code(error, std::system_category())); }

// Run files are read whole, up to this size; a change that would make one
// larger is refused.
constexpr std::size_t kMaxRunFileBytes = std::size_t{64} << 20;

MlError oversized_run(std::string_view run_id) {
  return MlError::invalid_input(fmt::format(
      "failed to deserialize run '{}': the run file is larger than the {} bytes a run file may hold", run_id,
      kMaxRunFileBytes));
}

// Creates the directory and its missing parents, each new one with mode 0700
// (before the umask): run files hold what the user logged.
std::expected<void, MlError> make_directories(const std::filesystem::path& directory) {
  // For "a/b/c" this tries "a", "a/b" and "a/b/c" in turn. EEXIST is accepted at each step, even
  // where the existing thing is not a directory, so the end result is checked separately below.
  std::filesystem::path partial;
  for (const auto& component : directory) {
    partial /= component;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_error(errno));
  }
  struct stat info {};
  // stat follows links, so the tracker directory itself may be a link to a directory. An empty
  // path makes nothing above and fails here with ENOENT.
  if (::stat(directory.c_str(), &info) != 0) return std::unexpected(errno_error(errno));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(errno_error(ENOTDIR));
  return {};
}

// Compares whole components, so "/a/bc" does not lie within "/a/b" although the text begins alike;
// a path lies within itself. The test looks at names only, so both paths must already be free of
// links and "..".
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Where a write to `path` lands: links are followed even when they dangle (a
// dangling link would create its target), then the existing part is resolved.
std::expected<std::filesystem::path, std::error_code> resolve_link_target(std::filesystem::path path) {
  // The limit ends a circle of links, which then fails as too many link levels.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    // The error is not checked here: a path that does not exist is simply no link, and
    // weakly_canonical below sets the error anew.
    std::filesystem::file_status status = std::filesystem::symlink_status(path, ec);
    if (!std::filesystem::is_symlink(status)) {
      std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
      if (ec) return std::unexpected(ec);
      return resolved;
    }
    std::filesystem::path link = std::filesystem::read_symlink(path, ec);
    if (ec) return std::unexpected(ec);
    // A relative link counts from the directory holding it: "/d/a" pointing to "../x" continues as
    // "/d/../x".
    path = link.is_absolute() ? link : path.parent_path() / link;
  }
  return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

MlError linked_artifact_directory(std::string_view dir_name) {
  return MlError::invalid_input("artifact directory '" + std::string(dir_name) +
                                "' is a symbolic link: the tracker does not follow links");
}

std::string escape_message(std::string_view name) {
  std::string message = "artifact path '";
  message += name;
  message += "' escapes artifact directory";
  return message;
}

}  // namespace

// ---- text form -------------------------------------------------------------------

std::expected<std::string, MlError> run_file_text(const RunRecord& run) {
  // JSON has no NaN or infinity. One such metric refuses the whole text before anything is
  // written, so update leaves the run's file as it was; a parameter of that kind is stored as 0
  // instead.
  for (const auto& [key, entries] : run.metrics) {
    for (const MetricEntry& e : entries) {
      if (!std::isfinite(e.value)) return std::unexpected(non_finite_metric(e.value, key));
    }
  }
  std::string out;
  core::JsonWriter w(out, /*pretty=*/true);
  w.begin_object();
  w.key("run_id");
  w.string(run.run_id);
  w.key("name");
  w.string(run.name);
  // A missing experiment leaves its key out altogether, unlike a missing end time, which is
  // written as null.
  if (run.experiment_name) {
    w.key("experiment_name");
    w.string(*run.experiment_name);
  }
  w.key("params");
  w.begin_object();
  for (const auto& [key, value] : run.params) {
    w.key(key);
    core::JsonCodec<FileParam>::write(w, FileParam{value});
  }
  w.end_object();
  w.key("metrics");
  w.begin_object();
  for (const auto& [key, entries] : run.metrics) {
    w.key(key);
    w.begin_array();
    for (const MetricEntry& e : entries) {
      w.begin_object();
      w.key("step");
      w.u64(e.step);
      w.key("value");
      w.f64(e.value);
      w.key("timestamp_ms");
      // Times are cut to milliseconds in the file, so an entry read back need not equal the one
      // logged to the last digit.
      w.u64(to_unix_millis(e.timestamp));
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
  w.key("tags");
  w.begin_object();
  for (const auto& [key, value] : run.tags) {
    w.key(key);
    w.string(value);
  }
  w.end_object();
  w.key("artifacts");
  w.begin_array();
  for (const ArtifactEntry& a : run.artifacts) {
    w.begin_object();
    w.key("name");
    w.string(a.name);
    w.key("size_bytes");
    w.u64(a.size_bytes);
    w.key("timestamp_ms");
    w.u64(to_unix_millis(a.timestamp));
    w.end_object();
  }
  w.end_array();
  w.key("status");
  // The text must be one that status_from_text knows in some letter case, or the run would read
  // back as running.
  w.string(to_string(run.status));
  w.key("start_time_ms");
  w.u64(to_unix_millis(run.start_time));
  w.key("end_time_ms");
  if (run.end_time) {
    w.u64(to_unix_millis(*run.end_time));
  } else {
    w.null();
  }
  w.end_object();
  // A file that is not UTF-8 would read back as a missing run: refuse to write it.
  if (!utf8::is_valid(out)) {
    return std::unexpected(MlError::invalid_input("failed to serialize run: run record holds text that is not UTF-8"));
  }
  return out;
}

// Reports only what is wrong with the JSON or its fields. The size limit, the UTF-8 check and the
// checks of the id belong to load.
std::expected<RunRecord, core::JsonError> parse_run_file(std::string_view text) {
  auto file = core::record_from_json<FileRunRecord>(text);
  if (!file) return std::unexpected(std::move(file.error()));
  return to_run(std::move(*file));
}

// ---- the store -------------------------------------------------------------------

std::uint64_t scan_run_counter(const std::filesystem::path& directory) {
  // Returns the highest run number among the file names, without opening the files. Gaps are not
  // filled: with numbers 1, 2 and 7 present the result is 7 and the next run becomes 8. An empty
  // or unlistable directory gives 0.
  std::error_code ec;
  std::filesystem::directory_iterator it(directory, ec);
  std::uint64_t highest = 0;
  // increment(ec) is used because ++ would throw. An error ends the loop, and the highest number
  // seen so far is returned.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    std::string_view view(name);
    // ".json" takes five characters, so a name of nine or fewer leaves at most four for the run id
    // and is passed over.
    if (view.size() <= 9 || !view.ends_with(".json") || !utf8::is_valid(view)) continue;
    if (auto n = parse_run_number(view.substr(0, view.size() - 5)); n && *n > highest) highest = *n;
  }
  return highest;
}

// An empty clock falls back to the system's current time. The directory mutex is looked up by the
// member directory_, since the parameter has been moved from by then; directory_ must therefore be
// declared before directory_mutex_.
LocalTrackerBackend::LocalTrackerBackend(std::filesystem::path directory, TrackerClock clock, std::uint64_t counter)
    : directory_(std::move(directory)),
      clock_(clock ? std::move(clock) : TrackerClock(&core::Timestamp::now)),
      counter_(std::make_shared<internal::LocalCounter>()),
      directory_mutex_(internal::directory_mutex(directory_)) {
  // Set without the mutex, as no other thread can reach the counter yet.
  counter_->value = counter;
}

LocalTrackerBackend::~LocalTrackerBackend() = default;

std::expected<std::unique_ptr<LocalTrackerBackend>, MlError> LocalTrackerBackend::open(
    std::filesystem::path directory, TrackerClock clock) {
  if (auto made = make_directories(directory); !made) return std::unexpected(std::move(made.error()));
  // Scanned after the directory is sure to exist and before its path is moved into the backend.
  std::uint64_t counter = scan_run_counter(directory);
  return std::unique_ptr<LocalTrackerBackend>(
      new LocalTrackerBackend(std::move(directory), std::move(clock), counter));
}

// Reads one run without taking a lock; a caller that means to save the result must already hold
// both. A bad id, text that is not UTF-8 and any read error but an oversized file are reported as
// a run not found, while malformed JSON is invalid input that names the run.
std::expected<RunRecord, MlError> LocalTrackerBackend::load(std::string_view run_id) const {
  if (!is_single_component(run_id)) return std::unexpected(run_not_found(run_id));
  std::string file_name(run_id);
  file_name += ".json";
  // Never through a link, and nothing that is not a regular file, before a read could block on it.
  auto text = core::read_regular_file_at(AT_FDCWD, (directory_ / file_name).c_str(), kMaxRunFileBytes);
  // A file past the limit is there all the same: it is not reported as missing.
  if (!text && text.error() == std::errc::file_too_large) return std::unexpected(oversized_run(run_id));
  if (!text || !utf8::is_valid(*text)) return std::unexpected(run_not_found(run_id));
  auto run = parse_run_file(*text);
  if (!run) {
    std::string message = "failed to deserialize run '";
    message += run_id;
    message += "': ";
    message += run.error().to_string();
    return std::unexpected(MlError::invalid_input(std::move(message)));
  }
  // The record's own id names the file it is saved to.
  if (!is_single_component(run->run_id)) return std::unexpected(run_not_found(run_id));
  return std::move(*run);
}

// Writes the whole run anew, however small the change. For a changed run the caller holds the
// directory guard and the file lock from before its load. With is_new no lock is needed: a taken
// name comes back as a file_exists error, which start acts on.
std::expected<void, MlError> LocalTrackerBackend::save(const RunRecord& run, bool is_new) const {
  auto text = run_file_text(run);
  if (!text) return std::unexpected(std::move(text.error()));
  // A file the reader would refuse is never written: the run stays as it was.
  if (text->size() > kMaxRunFileBytes) {
    return std::unexpected(MlError::invalid_input(fmt::format(
        "failed to serialize run: the run file would be {} bytes, more than the {} a run file may hold",
        text->size(), kMaxRunFileBytes)));
  }
  // A new run never replaces a file already at its name; a changed one replaces
  // its file whole by a rename, so a crash keeps the old or the new run.
  return write_file_durably(directory_ / (run.run_id + ".json"), *text,
                            {.publish = is_new ? Publish::NoReplace : Publish::Replace, .mode = 0600});
}

namespace {
MlError poisoned_tracker_lock() {
  return MlError::invalid_input(std::string("tracker lock poisoned: ") + internal::kPoisonedLockDetail);
}
}  // namespace

std::expected<internal::FileLock, MlError> LocalTrackerBackend::lock_directory(std::string_view run_id,
                                                                               std::chrono::milliseconds wait) const {
  // An id that is no file name touches no file, not even the lock.
  if (!is_single_component(run_id)) return std::unexpected(run_not_found(run_id));
  // One lock file serves the whole directory, so changes to different runs also wait for each
  // other.
  const std::filesystem::path lock_path = directory_ / internal::kLockFileName;
  auto lock = internal::FileLock::acquire(AT_FDCWD, lock_path.c_str(), wait);
  if (lock) return std::move(*lock);
  // A directory gone since the open holds no run.
  if (lock.error() == ENOENT) return std::unexpected(run_not_found(run_id));
  // The lock stayed held by another for the whole wait; this error names the lock file, unlike the
  // plain errno error below.
  if (lock.error() == EWOULDBLOCK) return std::unexpected(internal::lock_error(lock.error(), lock_path));
  return std::unexpected(errno_error(lock.error()));
}

// The one path for changing a stored run, except for artifacts. The change gets a copy in memory
// and returns nothing, so it cannot refuse; a refusal comes from save, and the file then keeps its
// old content.
template <typename F>
std::expected<void, MlError> LocalTrackerBackend::update(std::string_view run_id, F&& change) {
  auto guard = internal::DirectoryGuard::acquire(*directory_mutex_);
  if (!guard) {
    return std::unexpected(internal::lock_error(EWOULDBLOCK, directory_ / internal::kLockFileName, internal::kLockWait,
                                                /*in_process=*/true));
  }
  if (guard->poisoned()) return std::unexpected(poisoned_tracker_lock());
  // The wait is what the guard has left, so both locks share one limit. The lock is declared after
  // the guard and is thus released before it.
  auto lock = lock_directory(run_id, guard->remaining_wait());
  if (!lock) return std::unexpected(std::move(lock.error()));
  // Loading must come after locking. If two processes each read a run with three metrics and added
  // one, the later save would otherwise drop the other's entry.
  auto run = load(run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  std::forward<F>(change)(*run);
  return save(*run);
}

std::expected<std::string, MlError> LocalTrackerBackend::start(std::optional<std::string_view> experiment,
                                                               std::string_view name) {
  // Draws a number and tries to create its file until one is free. With the counter at 4 and the
  // file of run 5 already there, the first save fails, the counter goes on to 6, and that run is
  // created.
  RunRecord record;
  record.name = std::string(name);
  if (experiment) record.experiment_name = std::string(*experiment);
  // A number whose file exists already (another store on this directory took
  // it) is passed over for the next one; a failed save keeps the counter where
  // it is, so a number is never reused.
  for (;;) {
    {
      // The mutex covers only the number and the start time, not the save: threads get different
      // numbers and do not wait for each other's disk writes.
      internal::PoisonGuard guard(counter_->mutex);
      if (guard.poisoned()) return std::unexpected(poisoned_tracker_lock());
      record.run_id = format_run_id(++counter_->value);
      record.start_time = clock_();
    }
    auto saved = save(record, /*is_new=*/true);
    if (saved) return std::move(record.run_id);
    // Only a name already taken leads to another round. Any other failure, such as a full disk,
    // would repeat with each number and is returned at once.
    if (saved.error().kind() != MlError::Kind::Io || saved.error().code() != std::errc::file_exists) {
      return std::unexpected(std::move(saved.error()));
    }
  }
}

std::expected<std::string, MlError> LocalTrackerBackend::start_run(std::string_view name) {
  return start(std::nullopt, name);
}

std::expected<std::string, MlError> LocalTrackerBackend::start_run_in_experiment(std::string_view experiment,
                                                                                 std::string_view name) {
  return start(experiment, name);
}

std::expected<void, MlError> LocalTrackerBackend::log_params(std::string_view run_id, const ParamMap& params) {
  // Parameters already logged under a key are overwritten and the others stay. The whole map goes
  // into one save, so it is stored entirely or not at all.
  return update(run_id, [&](RunRecord& run) {
    for (const auto& [key, value] : params) run.params.insert_or_assign(key, value);
  });
}

namespace {
void append_entry(MetricHistory& metrics, std::string_view key, std::optional<std::uint64_t> step, double value,
                  core::Timestamp now) {
  // The first value under a key creates its history.
  std::vector<MetricEntry>& entries = metrics[std::string(key)];
  // Without a step the entry takes the number of entries before it: the third gets step 2. It does
  // not follow the last step given, so after a single entry logged at step 100 the next gets step
  // 1.
  entries.push_back({step.value_or(entries.size()), value, now});
}
}  // namespace

std::expected<void, MlError> LocalTrackerBackend::log_metric(std::string_view run_id, std::string_view key,
                                                             double value) {
  // The clock is read inside the change, under both locks, so the time is that of the append and
  // not of the wait before it.
  return update(run_id, [&](RunRecord& run) { append_entry(run.metrics, key, std::nullopt, value, clock_()); });
}

std::expected<void, MlError> LocalTrackerBackend::log_metric_at_step(std::string_view run_id, std::string_view key,
                                                                     std::uint64_t step, double value) {
  return update(run_id, [&](RunRecord& run) { append_entry(run.metrics, key, step, value, clock_()); });
}

std::expected<void, MlError> LocalTrackerBackend::log_metrics(std::string_view run_id,
                                                              const std::map<std::string, double>& metrics) {
  return update(run_id, [&](RunRecord& run) {
    // Read once, so that all metrics of one call carry the same time. They also share one save: a
    // single non-finite value refuses them all.
    core::Timestamp now = clock_();
    for (const auto& [key, value] : metrics) append_entry(run.metrics, key, std::nullopt, value, now);
  });
}

std::expected<void, MlError> LocalTrackerBackend::log_artifact(std::string_view run_id, std::string_view name,
                                                               std::string_view bytes) {
  // Follows the steps of update by hand, because the file work between load and save can fail and
  // the change passed to update has no way to report that.
  auto guard = internal::DirectoryGuard::acquire(*directory_mutex_);
  if (!guard) {
    return std::unexpected(internal::lock_error(EWOULDBLOCK, directory_ / internal::kLockFileName, internal::kLockWait,
                                                /*in_process=*/true));
  }
  if (guard->poisoned()) return std::unexpected(poisoned_tracker_lock());
  auto lock = lock_directory(run_id, guard->remaining_wait());
  if (!lock) return std::unexpected(std::move(lock.error()));
  // Loaded before anything is created, so an unknown run gets no artifact directory.
  auto run = load(run_id);
  if (!run) return std::unexpected(std::move(run.error()));

  // The artifact directory is opened from a descriptor of the tracker directory,
  // never through a link, and the file is made and renamed relative to the
  // descriptor of the directory holding it: a directory swapped for a link after
  // the checks below leads no write outside.
  UniqueFd root_fd(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.get() < 0) return std::unexpected(errno_error(errno));
  const std::string dir_name = std::string(run_id) + "_artifacts";
  // EEXIST is the usual case after the first artifact. Whether the thing there is really a
  // directory is settled by the open that follows.
  if (::mkdirat(root_fd.get(), dir_name.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(errno_error(errno));
  }
  UniqueFd dir_fd(internal::open_directory_at(root_fd.get(), dir_name.c_str()));
  if (dir_fd.get() < 0) {
    if (errno == ELOOP) return std::unexpected(linked_artifact_directory(dir_name));
    return std::unexpected(errno_error(errno));
  }
  const std::filesystem::path artifact_dir = directory_ / dir_name;
  std::error_code ec;

  // Resolve both sides through every symbolic link before comparing, so that
  // neither the name nor a link inside the directory can lead the write outside.
  std::filesystem::path target = artifact_dir / std::filesystem::path(std::string(name));
  std::filesystem::path resolved_dir = std::filesystem::canonical(artifact_dir, ec);
  if (ec) return std::unexpected(MlError::io(ec));
  // canonical needs an existing path, so "plots" must be there already; it is not created here.
  std::filesystem::path parent = std::filesystem::canonical(target.parent_path(), ec);
  if (ec) return std::unexpected(MlError::io(ec));
  // The last component is resolved apart from its parent, as the file usually does not exist yet.
  // A name of ".." ends up at the tracker directory and is refused below.
  auto resolved_target = resolve_link_target(parent / target.filename());
  if (!resolved_target) return std::unexpected(MlError::io(resolved_target.error()));
  if (!lies_within(*resolved_target, resolved_dir)) {
    return std::unexpected(MlError::invalid_input(escape_message(name)));
  }
  // The place the resolution found, reached again from the opened directory one
  // component at a time: a link met now was put there since, and is not followed.
  const std::filesystem::path relative = resolved_target->lexically_relative(resolved_dir);
  // Follows dir_fd as a path: both move down together, so that they name the same directory when
  // the file is written.
  std::filesystem::path holder_path = artifact_dir;
  std::string file_name;
  for (auto it = relative.begin(); it != relative.end(); ++it) {
    // The last component is the file and is not opened here: for "plots/a.png" the loop opens
    // "plots" and keeps "a.png" as the file name.
    if (std::next(it) == relative.end()) {
      file_name = it->native();
      break;
    }
    UniqueFd next(internal::open_directory_at(dir_fd.get(), it->c_str()));
    if (next.get() < 0) {
      if (errno == ELOOP) return std::unexpected(MlError::invalid_input(escape_message(name)));
      return std::unexpected(errno_error(errno));
    }
    // Ownership passes on: release keeps next from closing the descriptor, and reset closes the
    // directory above.
    dir_fd.reset(next.release());
    holder_path /= *it;
  }
  const std::span<const std::uint8_t> parts[] = {
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())};
  // The bytes are written before the run is saved, so an entry is recorded only for a file that
  // was stored.
  if (auto written = write_file_durably_at(dir_fd.get(), holder_path, file_name, parts); !written) return written;

  // The entry keeps the name as the caller gave it, not the resolved path. It is appended without
  // looking for an earlier entry of the same name.
  run->artifacts.push_back({std::string(name), clock_(), static_cast<std::uint64_t>(bytes.size())});
  return save(*run);
}

std::expected<void, MlError> LocalTrackerBackend::set_tag(std::string_view run_id, std::string_view key,
                                                          std::string_view value) {
  // A tag set again under the same key keeps only the last value.
  return update(run_id, [&](RunRecord& run) { run.tags.insert_or_assign(std::string(key), std::string(value)); });
}

std::expected<std::vector<MetricEntry>, MlError> LocalTrackerBackend::get_metric_history(std::string_view run_id,
                                                                                         std::string_view key) {
  auto run = load(run_id);
  if (!run) return std::unexpected(std::move(run.error()));
  auto it = run->metrics.find(std::string(key));
  // A key never logged gives an empty history; only a run that cannot be loaded is an error.
  if (it == run->metrics.end()) return std::vector<MetricEntry>{};
  return std::move(it->second);
}

std::expected<void, MlError> LocalTrackerBackend::end_run(std::string_view run_id) {
  // The current status is not looked at: ending a run twice moves its end time, and a failed run
  // becomes completed. The same holds for fail_run and kill_run, where the last call decides.
  return update(run_id, [&](RunRecord& run) {
    run.status = RunStatus::Completed;
    run.end_time = clock_();
  });
}

std::expected<void, MlError> LocalTrackerBackend::fail_run(std::string_view run_id) {
  return update(run_id, [&](RunRecord& run) {
    run.status = RunStatus::Failed;
    run.end_time = clock_();
  });
}

std::expected<void, MlError> LocalTrackerBackend::kill_run(std::string_view run_id) {
  return update(run_id, [&](RunRecord& run) {
    run.status = RunStatus::Killed;
    run.end_time = clock_();
  });
}

std::expected<RunRecord, MlError> LocalTrackerBackend::get_run(std::string_view run_id) { return load(run_id); }

std::vector<RunRecord> LocalTrackerBackend::list_runs() {
  std::vector<RunRecord> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(directory_, ec);
  // An error of the listing itself is not reported: the runs found up to then are returned.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    std::string_view view(name);
    // Unlike scan_run_counter, this does not ask for a run number in the name: any JSON file that
    // loads as a run is listed.
    if (!view.ends_with(".json") || !utf8::is_valid(view)) continue;
    // Only regular files count (a link or a FIFO planted here is not a run);
    // unreadable, oversized and malformed files are left out.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) {
      // ec also steers the loop, so an error about one entry is dropped before going on to the
      // next.
      ec.clear();
      continue;
    }
    // No lock is held, so a run being changed meanwhile appears as it was either before or after
    // that change.
    if (auto run = load(view.substr(0, view.size() - 5))) out.push_back(std::move(*run));
  }
  // Directory order is unspecified, so the order of the result comes from this sort alone.
  sort_newest_first(out);
  return out;
}

}  // namespace rudivir::ml
