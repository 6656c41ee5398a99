// Agent working memory: one key-value interface with a memory that keeps nothing, one
// private to its owner, and one shared by the agents of an orchestration. Keys are compared
// byte for byte and form one flat namespace; values come back as independent copies.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/async/async_rw_lock.h"
#include "core/value.h"
#include "morvel/llm/error.h"
#include "morvel/poisonable_mutex.h"

namespace rudivir::morvel {

class AgentMemory {
 public:
  template <typename T>
  using Result = boost::asio::awaitable<std::expected<T, MorvelError>>;

  virtual ~AgentMemory() = default;
  // Keys are taken by value: the operations suspend, and a caller's view must not dangle.
  virtual Result<void> store(std::string key, core::Value value) = 0;
  // Absent when nothing is stored under the key; never an error for that.
  virtual Result<std::optional<core::Value>> retrieve(std::string key) = 0;
  // A missing key is no error.
  virtual Result<void> remove(std::string key) = 0;
  virtual Result<std::vector<std::string>> keys() = 0;
  virtual Result<void> clear() = 0;
};

// "lock poisoned: poisoned lock: another task failed inside" as a Memory error.
MorvelError memory_lock_poisoned();

// `work` (answering std::expected<T, MorvelError>) under the memory's lock, or the poisoned
// error without running it.
template <typename Work>
auto under_memory_lock(PoisonableMutex& lock, Work&& work) -> decltype(work()) {
  auto result = lock.enter(std::forward<Work>(work));
  if (!result) return std::unexpected(memory_lock_poisoned());
  return std::move(*result);
}

// Remembers nothing and never fails; nothing waits.
class NoopMemory final : public AgentMemory {
 public:
  Result<void> store(std::string key, core::Value value) override;
  Result<std::optional<core::Value>> retrieve(std::string key) override;
  Result<void> remove(std::string key) override;
  Result<std::vector<std::string>> keys() override;
  Result<void> clear() override;
};

// A private map that lives as long as the object, behind one blocking lock held only for
// the map operation. Fails only once the lock is poisoned; keys come in no defined order.
class SessionMemory final : public AgentMemory {
 public:
  Result<void> store(std::string key, core::Value value) override;
  Result<std::optional<core::Value>> retrieve(std::string key) override;
  Result<void> remove(std::string key) override;
  Result<std::vector<std::string>> keys() override;
  Result<void> clear() override;

 private:
  friend struct SessionMemoryProbe;  // tests reach the lock to poison it

  PoisonableMutex lock_;
  std::unordered_map<std::string, core::Value> entries_;
};

// A map that many agents read and write at once: reads share a fair readers-writer lock,
// changes hold it alone, and a waiting task suspends instead of blocking its thread. The
// operations fail only when the waiting task is cancelled; keys come in no defined order.
class SharedMemory final : public AgentMemory {
 public:
  Result<void> store(std::string key, core::Value value) override;
  Result<std::optional<core::Value>> retrieve(std::string key) override;
  Result<void> remove(std::string key) override;
  Result<std::vector<std::string>> keys() override;
  Result<void> clear() override;

 private:
  core::async::AsyncRwLock lock_;
  std::unordered_map<std::string, core::Value> entries_;
};

}  // namespace rudivir::morvel
