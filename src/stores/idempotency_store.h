// IdempotencyStore: the node-result cache the runtime asks before running a node
// and fills after it succeeded, keyed by the idempotency key of the execution
// (core/idempotency_key.h). Entries expire: get ignores an entry whose expires_at
// text is below the current one, gc removes them. Operations are asynchronous,
// take the store by shared reference and accept concurrent calls; errors are
// IdempotencyError. Arguments are copied into the pending operation, and put
// stamps created_at and expires_at when it is called.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/value.h"
#include "stores/store_op.h"

namespace rudivir::stores {

class IdempotencyError {
 public:
  enum class Kind : std::uint8_t { Serialization, Storage };

  static IdempotencyError serialization(std::string message) {
    return IdempotencyError(Kind::Serialization, std::move(message));
  }
  static IdempotencyError storage(std::string message) { return IdempotencyError(Kind::Storage, std::move(message)); }

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  // "serialization error: ...", "storage error: ...".
  std::string to_string() const;

  friend bool operator==(const IdempotencyError&, const IdempotencyError&) = default;

 private:
  IdempotencyError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// One cached node result.
struct IdempotencyEntry {
  std::string idempotency_key;
  std::string node_id;
  std::string workflow_hash;
  core::ValueMap result;
  std::string created_at;  // utc_now_text form
  std::string expires_at;  // created_at plus the time-to-live

  friend bool operator==(const IdempotencyEntry&, const IdempotencyEntry&) = default;
};

class IdempotencyStore {
 public:
  template <typename T>
  using Op = StoreOp<T, IdempotencyError>;

  virtual ~IdempotencyStore() = default;

  // The stored output map while the entry has not expired; otherwise none.
  Op<std::optional<core::ValueMap>> get(std::string_view key) { return do_get(std::string(key)); }
  // Stores the outputs with created_at now and expires_at now plus `ttl_secs`,
  // overwriting an entry of the same key.
  Op<void> put(std::string_view key, std::string_view node_id, std::string_view workflow_hash,
               const core::ValueMap& result, std::uint64_t ttl_secs);
  // Stores an entry with the timestamps it carries (restoring a cache, tests).
  Op<void> put_entry(IdempotencyEntry entry) { return do_put(std::move(entry), 0); }
  // Removes every expired entry; yields how many.
  Op<std::uint64_t> gc() { return do_gc(); }

 protected:
  // `entry` carries the key, ids, a copy of the result and both timestamps;
  // `ttl_secs` is the time-to-live they were computed from.
  virtual Op<void> do_put(IdempotencyEntry entry, std::uint64_t ttl_secs) = 0;
  virtual Op<std::optional<core::ValueMap>> do_get(std::string key) = 0;
  virtual Op<std::uint64_t> do_gc() = 0;
};

}  // namespace rudivir::stores
