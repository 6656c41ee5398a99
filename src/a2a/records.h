// The records of the agent-to-agent protocol that describe work: messages,
// their parts, artifacts, and tasks with their status. Plain values: every
// record owns its texts, lists and maps, and copies are deep. An absent
// optional list or map differs from a present empty one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/timestamp.h"
#include "core/json_text.h"

namespace rudivir::a2a {

enum class Role : std::uint8_t { Unspecified, User, Agent };

enum class TaskState : std::uint8_t {
  Unspecified,
  Submitted,
  Working,
  Completed,
  Failed,
  Canceled,
  InputRequired,
  Rejected,
  AuthRequired,
};

// Metadata members: text keys to JSON values, kept as their exact JSON text so
// integers over the whole u64 and i64 ranges pass through unchanged.
using Metadata = std::map<std::string, core::JsonText>;

struct TextContent {
  std::string text;
  friend bool operator==(const TextContent&, const TextContent&) = default;
};
struct RawContent {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const RawContent&, const RawContent&) = default;
};
struct UrlContent {
  std::string url;
  friend bool operator==(const UrlContent&, const UrlContent&) = default;
};
struct DataContent {
  core::JsonText data;
  friend bool operator==(const DataContent&, const DataContent&) = default;
};

// One piece of a message's or an artifact's content.
struct Part {
  std::variant<TextContent, RawContent, UrlContent, DataContent> content;
  std::optional<std::string> filename;
  std::optional<std::string> media_type;
  std::optional<Metadata> metadata;
  friend bool operator==(const Part&, const Part&) = default;
};

struct Message {
  std::string message_id;
  std::optional<std::string> context_id;
  std::optional<std::string> task_id;
  Role role = Role::Unspecified;
  std::vector<Part> parts;
  std::optional<Metadata> metadata;
  std::optional<std::vector<std::string>> extensions;
  std::optional<std::vector<std::string>> reference_task_ids;
  friend bool operator==(const Message&, const Message&) = default;
};

struct Artifact {
  std::string artifact_id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::vector<Part> parts;
  std::optional<Metadata> metadata;
  std::optional<std::vector<std::string>> extensions;
  friend bool operator==(const Artifact&, const Artifact&) = default;
};

struct TaskStatus {
  TaskState state = TaskState::Unspecified;
  std::optional<Message> message;
  std::optional<core::Timestamp> timestamp;
  friend bool operator==(const TaskStatus&, const TaskStatus&) = default;
};

struct Task {
  std::string id;
  std::string context_id;
  TaskStatus status;
  std::optional<std::vector<Artifact>> artifacts;
  std::optional<std::vector<Message>> history;
  std::optional<Metadata> metadata;
  friend bool operator==(const Task&, const Task&) = default;
};

}  // namespace rudivir::a2a
