// TaskQueueError: the one error of both task queues, with the texts callers show
// unchanged ("queue is full (capacity: 10)", "task not found: t", "invalid state
// transition for task t: <reason>", "queue backend error: <message>").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace rudivir::task_queue {

class TaskQueueError {
 public:
  enum class Kind : std::uint8_t { QueueFull, TaskNotFound, InvalidTransition, Backend };

  static TaskQueueError queue_full(std::uint64_t capacity) { return {Kind::QueueFull, capacity, {}, {}}; }
  static TaskQueueError task_not_found(std::string task_id) { return {Kind::TaskNotFound, 0, std::move(task_id), {}}; }
  static TaskQueueError invalid_transition(std::string task_id, std::string reason) {
    return {Kind::InvalidTransition, 0, std::move(task_id), std::move(reason)};
  }
  static TaskQueueError backend(std::string message) { return {Kind::Backend, 0, {}, std::move(message)}; }

  Kind kind() const noexcept { return kind_; }
  std::uint64_t capacity() const noexcept { return capacity_; }
  const std::string& task_id() const noexcept { return task_id_; }
  // The reason of an invalid transition, or the backend message.
  const std::string& message() const noexcept { return message_; }

  std::string to_string() const;

  friend bool operator==(const TaskQueueError&, const TaskQueueError&) = default;

 private:
  TaskQueueError(Kind kind, std::uint64_t capacity, std::string task_id, std::string message)
      : kind_(kind), capacity_(capacity), task_id_(std::move(task_id)), message_(std::move(message)) {}

  Kind kind_;
  std::uint64_t capacity_;
  std::string task_id_;
  std::string message_;
};

// The reason of an update that found the task in another state than running;
// `present` is the state as the queue shows it.
std::string expected_running_reason(std::string_view present);

// The reason of a retry whose guarded update changed nothing.
inline constexpr std::string_view kRetryLostRaceReason =
    "retry transition lost race \u2014 task no longer running for this worker";

}  // namespace rudivir::task_queue
