// LocalTrackerBackend: the persistent tracker store. Every run is one JSON file,
// {run_id}.json, in the tracker directory, and its artifacts lie in
// {run_id}_artifacts/. Nothing is cached: each operation reads the run file
// afresh and each change rewrites it whole, so every store opened on the same
// directory sees the runs at once. Run ids and artifact names never reach a
// path outside the directory. Run files are created with mode 0600 and never
// written or read through a symbolic link; a new run refuses any file already at
// its name: a run number already taken on disk is passed over for the next.
//
// Files are replaced whole through a flushed temporary file and a rename, so a
// crash leaves the old run or the new one. Every store of the process opened on
// one directory shares one mutex, held from reading a run to writing it back,
// and holds a flock on the directory's .lock file meanwhile, so stores of other
// processes on the directory lose none of each other's changes either; two
// stores keep separate counters. A call waits at most internal::kLockWait for the
// mutex and the lock together, then fails ("directory is locked by another call of
// this process" or "... by another process") and changes nothing. Artifacts are written relative to descriptors
// of the directories that hold them, opened without following links, so a
// directory swapped for a link meanwhile leads no write outside. A change that would make a run file larger
// than the 64 MiB a run file is read up to is refused, leaving the run as it was.
#pragma once

#include <cstdint>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "core/json.h"
#include "ml/engine/tracker_backend.h"

namespace rudivir::ml {

namespace internal {
struct LocalCounter;
class FileLock;
class DirectoryMutex;
}  // namespace internal

class LocalTrackerBackend final : public TrackerBackend {
 public:
  // Creates the directory and its missing parents (mode 0700 before the umask),
  // then continues the numbering after the highest run-N.json found in it.
  static std::expected<std::unique_ptr<LocalTrackerBackend>, MlError> open(std::filesystem::path directory,
                                                                           TrackerClock clock = {});
  ~LocalTrackerBackend() override;

  const std::filesystem::path& directory() const noexcept { return directory_; }

  std::expected<std::string, MlError> start_run(std::string_view name) override;
  std::expected<std::string, MlError> start_run_in_experiment(std::string_view experiment,
                                                              std::string_view name) override;
  std::expected<void, MlError> log_params(std::string_view run_id, const ParamMap& params) override;
  std::expected<void, MlError> log_metric(std::string_view run_id, std::string_view key, double value) override;
  std::expected<void, MlError> log_metric_at_step(std::string_view run_id, std::string_view key,
                                                  std::uint64_t step, double value) override;
  std::expected<void, MlError> log_metrics(std::string_view run_id,
                                           const std::map<std::string, double>& metrics) override;
  std::expected<void, MlError> log_artifact(std::string_view run_id, std::string_view name,
                                            std::string_view bytes) override;
  std::expected<void, MlError> set_tag(std::string_view run_id, std::string_view key,
                                       std::string_view value) override;
  std::expected<std::vector<MetricEntry>, MlError> get_metric_history(std::string_view run_id,
                                                                      std::string_view key) override;
  std::expected<void, MlError> end_run(std::string_view run_id) override;
  std::expected<void, MlError> fail_run(std::string_view run_id) override;
  std::expected<void, MlError> kill_run(std::string_view run_id) override;
  std::expected<RunRecord, MlError> get_run(std::string_view run_id) override;
  std::vector<RunRecord> list_runs() override;

 private:
  LocalTrackerBackend(std::filesystem::path directory, TrackerClock clock, std::uint64_t counter);

  std::expected<std::string, MlError> start(std::optional<std::string_view> experiment, std::string_view name);
  std::expected<RunRecord, MlError> load(std::string_view run_id) const;
  std::expected<void, MlError> save(const RunRecord& run, bool is_new = false) const;
  // The lock file of the directory, held across a read-modify-write beside the
  // directory mutex, for the stores of other processes; `run_id` names the run
  // in the error of a directory that is gone.
  // The directory's file lock, waited for `wait` (what the process's mutex left).
  std::expected<internal::FileLock, MlError> lock_directory(std::string_view run_id,
                                                            std::chrono::milliseconds wait) const;
  template <typename F>
  std::expected<void, MlError> update(std::string_view run_id, F&& change);

  std::filesystem::path directory_;
  TrackerClock clock_;
  std::shared_ptr<internal::LocalCounter> counter_;
  // Shared with every store of the process on the same directory; held across
  // each read-modify-write of a run file.
  std::shared_ptr<internal::DirectoryMutex> directory_mutex_;
};

// The highest N among the entries named run-N.json of `directory` (N an unsigned
// decimal, optionally with a leading "+"), or 0 when there is none or the
// directory cannot be listed.
std::uint64_t scan_run_counter(const std::filesystem::path& directory);

// The text of a run file: two-space indents, members in their fixed order,
// end_time_ms always present (null while the run was never ended).
std::expected<std::string, MlError> run_file_text(const RunRecord& run);
// Reads a run file's text; errors carry the reader's message with its position.
std::expected<RunRecord, core::JsonError> parse_run_file(std::string_view text);

}  // namespace rudivir::ml
