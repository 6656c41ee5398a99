// TaskStatus: the state of one task of the task queue, with its display text
// ("Pending", "Running(worker=w1)", "Completed(run_id=r)", "Failed(error=boom)";
// the payload is inserted as it is, without quotes or escapes).
#pragma once

#include <cstdint>
#include <string>

namespace rudivir::core {

struct TaskStatus {
  enum class Kind : std::uint8_t { Pending, Running, Completed, Failed };
  Kind kind = Kind::Pending;
  // Running: the worker id; Completed: the run id; Failed: the error message.
  std::string detail;

  static TaskStatus pending() { return {}; }
  static TaskStatus running(std::string worker_id) { return {Kind::Running, std::move(worker_id)}; }
  static TaskStatus completed(std::string run_id) { return {Kind::Completed, std::move(run_id)}; }
  static TaskStatus failed(std::string error) { return {Kind::Failed, std::move(error)}; }

  std::string to_string() const;

  friend bool operator==(const TaskStatus&, const TaskStatus&) = default;
};

}  // namespace rudivir::core
