/*
 * Keeps agent checkpoints either as objects in a mutex-guarded map or as one JSON file per id in a
 * directory. File operations that take an id validate it with check_id before file_of turns it
 * into a path. The awaitable ones then hand the disk work to a blocking pool and flatten its
 * result with joined, while the _now variants work on the calling thread. Both ways of saving end
 * in save_bytes, which writes a temporary file, syncs it and renames it into place. Loading and
 * listing take no directory lock and rely on that rename to see whole files.
 */
#include "morvel/checkpoint.h"

#include <dirent.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/async/blocking_pool.h"
#include "core/record.h"
#include "core/timestamp.h"
#include "core/uuid.h"
#include "morvel/durable_file.h"
#include "morvel/llm/chat_records.h"

namespace rudivir::core {

template <>
struct RecordTraits<morvel::AgentCheckpoint> {
  using C = morvel::AgentCheckpoint;
  static constexpr std::string_view name = "AgentCheckpoint";
  // The quoted names are the JSON keys for both reading and writing, so changing one changes the
  // format of files already saved.
  static constexpr auto fields = std::make_tuple(
      field("checkpoint_id", &C::checkpoint_id), field("agent_name", &C::agent_name), field("model", &C::model),
      field("conversation", &C::conversation), field("memory_snapshot", &C::memory_snapshot),
      field("tool_state", &C::tool_state), field("created_at", &C::created_at), field("metadata", &C::metadata),
      field_default_nullable("parent_checkpoint_id", &C::parent_checkpoint_id),
      field_default("pending_actions", &C::pending_actions),
      field_default("completed_actions", &C::completed_actions),
      field_default_nullable("workflow_state", &C::workflow_state));
};

}  // namespace rudivir::core

namespace rudivir::morvel {

namespace {

std::string os_error(int error) { return std::strerror(error); }

// An id names one file directly inside the directory, nothing else.
std::expected<void, MorvelError> check_id(std::string_view id) {
  // A slash could lead to another directory, and a NUL would cut the path short in the C calls
  // that receive it.
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
      id.find('\0') != std::string_view::npos) {
    return std::unexpected(MorvelError::memory(fmt::format("invalid checkpoint id: {:?}", std::string(id))));
  }
  return {};
}

std::string file_of(const std::string& directory, std::string_view id) {
  // The suffix is appended, not substituted, so an id with a dot keeps it: "a.b" becomes
  // "a.b.json".
  return (std::filesystem::path(directory) / (std::string(id) + ".json")).string();
}

// The checkpoint `id`, already written as `bytes`, into its file.
std::expected<std::string, MorvelError> save_bytes(const std::string& directory, const std::string& id,
                                                   std::string_view bytes) {
  // A fresh UUID gives each write its own temporary name, so a leftover from an interrupted save
  // is not reused.
  auto uuid = core::Uuid::new_v4();
  if (!uuid) return std::unexpected(MorvelError::memory(fmt::format("write temp file: {}", uuid.error())));
  const std::string final_name = id + ".json";
  const std::string final_path = file_of(directory, id);
  // The temporary file sits in the target directory because rename cannot cross file systems. For
  // id "a" the name is ".a.json.tmp." plus the UUID digits, so its last extension is not "json"
  // and list_files passes over it.
  const std::string temp_path =
      (std::filesystem::path(directory) / fmt::format(".{}.tmp.{}", final_name, uuid->simple())).string();

  // Two writers on one directory serialise from the temp write to the rename. The
  // directory is made when it cannot be opened (the first save, or after a removal), not
  // looked up before every save.
  DirectoryLock lock;
  if (auto opened = lock.lock(directory); !opened) {
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) return std::unexpected(MorvelError::memory(fmt::format("create dir: {}", ec.message())));
    if (auto locked = lock.lock(directory); !locked) {
      return std::unexpected(MorvelError::memory(fmt::format("write temp file: {}", locked.error())));
    }
  }
  // The contents must be synced before the rename; otherwise a crash could leave the final name
  // pointing at incomplete data.
  if (auto written = write_synced_file(temp_path, bytes); !written) {
    return std::unexpected(MorvelError::memory(
        fmt::format("{}: {}", written.error().at_sync ? "fsync temp file" : "write temp file", written.error().text)));
  }
  // Replaces an existing checkpoint with the same id in one step, so a concurrent reader opens
  // either the old file or the new one.
  if (::rename(temp_path.c_str(), final_path.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    const int error = errno;
    ::unlink(temp_path.c_str());  // best effort: a leftover is never listed
    return std::unexpected(MorvelError::memory(fmt::format("rename temp to final: {}", os_error(error))));
  }
  lock.sync();  // the checkpoint is complete either way; this makes the rename durable
  return id;
}

std::expected<std::string, MorvelError> save_file(const std::string& directory, const AgentCheckpoint& checkpoint) {
  return save_bytes(directory, checkpoint.checkpoint_id, agent_checkpoint_to_json(checkpoint));
}

// The error kind tells the two failures apart: a file that cannot be read gives a memory error,
// and text that does not parse gives a serialization error.
std::expected<AgentCheckpoint, MorvelError> load_file(const std::string& path, const std::string& id) {
  auto text = read_whole_file(path);
  if (!text) return std::unexpected(MorvelError::memory(fmt::format("read checkpoint {}: {}", id, text.error())));
  auto checkpoint = read_agent_checkpoint(*text);
  if (!checkpoint) return std::unexpected(MorvelError::serialization(checkpoint.error().to_string()));
  return std::move(*checkpoint);
}

bool has_json_extension(std::string_view name) {
  auto dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension, so ".json" alone is refused while
  // "a.json" passes.
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "json";
}

// Results come in the order the directory yields them, which is unspecified. A directory that
// cannot be opened is an error, not an empty list.
std::expected<std::vector<AgentCheckpoint>, MorvelError> list_files(const std::string& directory,
                                                                    const std::string& agent) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return std::unexpected(MorvelError::memory(fmt::format("read dir: {}", os_error(errno))));
  std::vector<AgentCheckpoint> out;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand
    // distinguishes them.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      // Copied before closedir, which may change errno.
      int error = errno;
      ::closedir(dir);
      if (error != 0) return std::unexpected(MorvelError::memory(fmt::format("read entry: {}", os_error(error))));
      return out;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !has_json_extension(name)) continue;
    auto text = read_whole_file((std::filesystem::path(directory) / name).string());
    // An unreadable file ends the whole listing, and the checkpoints gathered so far are dropped.
    if (!text) {
      ::closedir(dir);
      return std::unexpected(MorvelError::memory(fmt::format("read file: {}", text.error())));
    }
    auto checkpoint = read_agent_checkpoint(*text);
    // Unlike a read failure, a file that does not parse as a checkpoint is skipped without an
    // error, as are those of other agents.
    if (checkpoint && checkpoint->agent_name == agent) out.push_back(std::move(*checkpoint));
  }
}

// The outer error means the pool did not deliver a result, and the inner one is the job's own;
// callers see both as a MorvelError.
template <typename T>
std::expected<T, MorvelError> joined(std::expected<std::expected<T, MorvelError>, core::async::AsyncError> outcome) {
  if (!outcome) return std::unexpected(MorvelError::memory(std::string(outcome.error().message())));
  return std::move(*outcome);
}

}  // namespace

std::expected<AgentCheckpoint, MorvelError> AgentCheckpoint::create(std::string agent_name, std::string model) {
  auto id = core::Uuid::new_v4();
  if (!id) return std::unexpected(MorvelError::memory(id.error()));
  AgentCheckpoint checkpoint;
  // The hyphenated form holds only hexadecimal digits and hyphens, so it passes check_id and can
  // serve as a file name.
  checkpoint.checkpoint_id = id->hyphenated();
  checkpoint.agent_name = std::move(agent_name);
  checkpoint.model = std::move(model);
  checkpoint.created_at =
      core::format_rfc3339(core::Timestamp::now(), core::Rfc3339Fraction::Auto, core::Rfc3339Zone::PlusZero);
  // Starts as an empty map, so a new checkpoint already has an object to which entries can be
  // added.
  checkpoint.metadata = core::Value(core::ValueMap{});
  return checkpoint;
}

std::expected<AgentCheckpoint, core::JsonError> read_agent_checkpoint(std::string_view text) {
  return core::record_from_json<AgentCheckpoint>(text);
}

std::string agent_checkpoint_to_json(const AgentCheckpoint& checkpoint) {
  return core::record_to_json_pretty(checkpoint);
}

boost::asio::awaitable<std::expected<std::string, MorvelError>> InMemoryCheckpointStorage::save(
    AgentCheckpoint checkpoint) {
  // Copied before the checkpoint is moved into the map, because the id is both the key and the
  // return value. Saving an id again replaces its entry.
  std::string id = checkpoint.checkpoint_id;
  std::lock_guard lock(mutex_);
  checkpoints_.insert_or_assign(id, std::move(checkpoint));
  co_return id;
}

boost::asio::awaitable<std::expected<AgentCheckpoint, MorvelError>> InMemoryCheckpointStorage::load(
    std::string checkpoint_id) {
  // No co_await follows while the lock is held, so the coroutine cannot suspend with the mutex
  // taken. The returned copy is made before the lock is released.
  std::lock_guard lock(mutex_);
  auto it = checkpoints_.find(checkpoint_id);
  if (it == checkpoints_.end()) {
    co_return std::unexpected(MorvelError::memory(fmt::format("checkpoint not found: {}", checkpoint_id)));
  }
  co_return it->second;
}

boost::asio::awaitable<std::expected<std::vector<AgentCheckpoint>, MorvelError>> InMemoryCheckpointStorage::list(
    std::string agent_name) {
  std::vector<AgentCheckpoint> out;
  std::lock_guard lock(mutex_);
  for (const auto& [id, checkpoint] : checkpoints_) {
    if (checkpoint.agent_name == agent_name) out.push_back(checkpoint);
  }
  co_return out;
}

boost::asio::awaitable<std::expected<void, MorvelError>> InMemoryCheckpointStorage::remove(std::string checkpoint_id) {
  std::lock_guard lock(mutex_);
  // Erasing an unknown id still counts as success, whereas the file storage reports an error for a
  // missing file.
  checkpoints_.erase(checkpoint_id);
  co_return std::expected<void, MorvelError>{};
}

boost::asio::awaitable<std::expected<std::string, MorvelError>> FileCheckpointStorage::save(AgentCheckpoint checkpoint) {
  if (auto ok = check_id(checkpoint.checkpoint_id); !ok) co_return std::unexpected(ok.error());
  // The job owns its copies of the directory and the checkpoint, so it does not touch this object
  // from the pool's thread.
  auto pending = core::async::run_blocking(
      [directory = directory_, checkpoint = std::move(checkpoint)] { return save_file(directory, checkpoint); });
  co_return joined(co_await std::move(pending));
}

// Blocks the calling thread through the lock, the write and the sync, so it suits callers that
// cannot await.
std::expected<std::string, MorvelError> FileCheckpointStorage::save_now(const AgentCheckpoint& checkpoint) const {
  if (auto ok = check_id(checkpoint.checkpoint_id); !ok) return std::unexpected(ok.error());
  return save_file(directory_, checkpoint);
}

boost::asio::awaitable<std::expected<AgentCheckpoint, MorvelError>> FileCheckpointStorage::load(
    std::string checkpoint_id) {
  if (auto ok = check_id(checkpoint_id); !ok) co_return std::unexpected(ok.error());
  // The path is built up front; the id travels along only for the error text.
  auto pending = core::async::run_blocking(
      [path = file_of(directory_, checkpoint_id), id = checkpoint_id] { return load_file(path, id); });
  co_return joined(co_await std::move(pending));
}

// The text is stored as given, without parsing. If it is not a valid checkpoint, that shows only
// later: loading it fails and listing leaves it out.
std::expected<std::string, MorvelError> FileCheckpointStorage::save_json_now(const std::string& checkpoint_id,
                                                                            std::string_view json) const {
  if (auto ok = check_id(checkpoint_id); !ok) return std::unexpected(ok.error());
  return save_bytes(directory_, checkpoint_id, json);
}

std::expected<AgentCheckpoint, MorvelError> FileCheckpointStorage::load_now(const std::string& checkpoint_id) const {
  if (auto ok = check_id(checkpoint_id); !ok) return std::unexpected(ok.error());
  return load_file(file_of(directory_, checkpoint_id), checkpoint_id);
}

boost::asio::awaitable<std::expected<std::vector<AgentCheckpoint>, MorvelError>> FileCheckpointStorage::list(
    std::string agent_name) {
  // The agent name needs no check_id, since it is compared with file contents and never becomes
  // part of a path.
  auto pending = core::async::run_blocking(
      [directory = directory_, agent = std::move(agent_name)] { return list_files(directory, agent); });
  co_return joined(co_await std::move(pending));
}

boost::asio::awaitable<std::expected<void, MorvelError>> FileCheckpointStorage::remove(std::string checkpoint_id) {
  if (auto ok = check_id(checkpoint_id); !ok) co_return std::unexpected(ok.error());
  auto pending = core::async::run_blocking([path = file_of(directory_, checkpoint_id)]() -> std::expected<void, MorvelError> {
    // A checkpoint that does not exist fails here too, so removing the same id twice gives an
    // error the second time.
    if (::unlink(path.c_str()) != 0) {
      return std::unexpected(MorvelError::memory(fmt::format("delete checkpoint: {}", os_error(errno))));
    }
    return {};
  });
  co_return joined(co_await std::move(pending));
}

}  // namespace rudivir::morvel
