// Agent checkpoints: snapshots of one agent's state, and the two storages that keep them
// (in process, or one JSON file per checkpoint in a directory).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "core/value.h"
#include "morvel/llm/chat.h"
#include "morvel/llm/error.h"

namespace rudivir::morvel {

struct AgentCheckpoint {
  std::string checkpoint_id;
  std::string agent_name;
  std::string model;
  std::vector<ConversationTurn> conversation;
  core::Value memory_snapshot;
  core::Value tool_state;
  std::string created_at;
  core::Value metadata;
  std::optional<std::string> parent_checkpoint_id;
  std::vector<core::Value> pending_actions;
  std::vector<core::Value> completed_actions;
  std::optional<core::Value> workflow_state;

  // A fresh v4 id, the current UTC time ending in "+00:00", an empty metadata object.
  static std::expected<AgentCheckpoint, MorvelError> create(std::string agent_name, std::string model);
};

// An object (any key order, unknown keys skipped, a repeated key refused, the first eight
// members required) or an array of 8 to 12 members in declaration order.
std::expected<AgentCheckpoint, core::JsonError> read_agent_checkpoint(std::string_view text);
// Two-space-indented JSON with all twelve members, null for an absent optional.
std::string agent_checkpoint_to_json(const AgentCheckpoint& checkpoint);

class CheckpointStorage {
 public:
  virtual ~CheckpointStorage() = default;
  virtual boost::asio::awaitable<std::expected<std::string, MorvelError>> save(AgentCheckpoint checkpoint) = 0;
  virtual boost::asio::awaitable<std::expected<AgentCheckpoint, MorvelError>> load(std::string checkpoint_id) = 0;
  // The checkpoints of the agent, in no particular order.
  virtual boost::asio::awaitable<std::expected<std::vector<AgentCheckpoint>, MorvelError>> list(
      std::string agent_name) = 0;
  virtual boost::asio::awaitable<std::expected<void, MorvelError>> remove(std::string checkpoint_id) = 0;
};

class InMemoryCheckpointStorage final : public CheckpointStorage {
 public:
  boost::asio::awaitable<std::expected<std::string, MorvelError>> save(AgentCheckpoint checkpoint) override;
  // "checkpoint not found: {}".
  boost::asio::awaitable<std::expected<AgentCheckpoint, MorvelError>> load(std::string checkpoint_id) override;
  boost::asio::awaitable<std::expected<std::vector<AgentCheckpoint>, MorvelError>> list(std::string agent_name) override;
  // An id that is not stored is no error.
  boost::asio::awaitable<std::expected<void, MorvelError>> remove(std::string checkpoint_id) override;

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, AgentCheckpoint> checkpoints_;
};

// The checkpoint X is the file "X.json" in the directory. An id that is not one plain file
// name (empty, ".", "..", holding "/" or NUL) is refused before any path is built. Saves
// go through a synced ".X.json.tmp.<32 hex digits>" renamed over the file, under an exclusive lock
// of the directory; a failed save may leave its temporary file behind. File work runs on
// the blocking pool.
class FileCheckpointStorage final : public CheckpointStorage {
 public:
  explicit FileCheckpointStorage(std::string directory) : directory_(std::move(directory)) {}

  const std::string& directory() const noexcept { return directory_; }

  boost::asio::awaitable<std::expected<std::string, MorvelError>> save(AgentCheckpoint checkpoint) override;
  // The same save on the calling thread, for callers outside any coroutine.
  std::expected<std::string, MorvelError> save_now(const AgentCheckpoint& checkpoint) const;
  // save_now of a checkpoint already written by agent_checkpoint_to_json: a caller can write
  // the record out where it cannot change and do the file work elsewhere, without a copy.
  std::expected<std::string, MorvelError> save_json_now(const std::string& checkpoint_id, std::string_view json) const;
  boost::asio::awaitable<std::expected<AgentCheckpoint, MorvelError>> load(std::string checkpoint_id) override;
  // The same load on the calling thread.
  std::expected<AgentCheckpoint, MorvelError> load_now(const std::string& checkpoint_id) const;
  // Every "*.json" entry that reads as a checkpoint of the agent; other files are skipped,
  // an entry that cannot be read ends the listing.
  boost::asio::awaitable<std::expected<std::vector<AgentCheckpoint>, MorvelError>> list(std::string agent_name) override;
  boost::asio::awaitable<std::expected<void, MorvelError>> remove(std::string checkpoint_id) override;

 private:
  std::string directory_;
};

}  // namespace rudivir::morvel
