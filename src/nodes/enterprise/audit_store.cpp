#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "nodes/enterprise/enterprise_stores.h"

namespace rudivir::nodes::enterprise {

namespace {

// The seeded hash of an id: bits 7 to 11 choose the shard, the top 32 bits place the id in
// its shard's index (and are kept there, so that growing the index never reads an entry).
std::uint64_t id_hash(const AuditId& id) noexcept {
  const auto& b = id.bytes();
  std::uint64_t high;
  std::uint64_t low;
  std::memcpy(&high, b.data(), sizeof high);
  std::memcpy(&low, b.data() + sizeof high, sizeof low);
  return absl::HashOf(high, low);
}

std::uint32_t index_bits(std::uint64_t hash) noexcept { return static_cast<std::uint32_t>(hash >> 32); }

// An index slot: the id's index bits above the number of its entry's slot in the shard.
std::uint64_t index_slot(std::uint32_t bits, std::uint32_t at) noexcept {
  return (std::uint64_t{bits} << 32) | at;
}
std::uint32_t slot_number(std::uint64_t slot) noexcept { return static_cast<std::uint32_t>(slot); }

struct Probe {
  const AuditId* id;
  std::uint32_t bits;
};

// Spreads the kept 32 bits over the word the table takes its probe start and tag from.
std::size_t spread(std::uint32_t bits) noexcept { return std::size_t{bits} * 0x9E3779B97F4A7C15ull; }

struct IndexHash {
  using is_transparent = void;
  std::size_t operator()(std::uint64_t slot) const noexcept { return spread(static_cast<std::uint32_t>(slot >> 32)); }
  std::size_t operator()(const Probe& probe) const noexcept { return spread(probe.bits); }
};

// The instant and MAC an entry is stored with in place of its id, timestamp and signature texts.
struct SignedTexts {
  core::Timestamp timestamp;
  std::array<std::uint8_t, 32> mac;
};

// A signed entry before a reader asks for it: the fields it records, with the seconds of its
// instant and its MAC where the id, timestamp and signature texts go. Smaller than the entry
// with those texts, and an entry is written once and mostly never read: a slot so takes fewer
// cache lines to write and fewer pages of memory.
struct Unwritten {
  core::SharedText event_type;
  core::SharedText actor_id;
  core::SharedText actor_role;
  core::SharedText action;
  core::SharedText outcome;
  core::SharedText tenant_id;
  core::Value regulatory_scope;
  core::Value resource;
  core::Value metadata;
  std::int64_t secs;
  std::array<std::uint8_t, 32> mac;
};

// One entry in place: the entry with all its texts, or its unwritten form until it is read.
class Slot {
 public:
  Slot(const AuditId& slot_id, EnterpriseAuditEntry&& entry, const SignedTexts* texts) noexcept : id(slot_id) {
    construct(std::move(entry), texts);
  }
  ~Slot() { destroy(); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // Called under the shard's lock before a reader sees the entry; the texts then stay, and
  // the entry keeps its address.
  const EnterpriseAuditEntry& written() {
    if (unwritten_) {
      // The texts are made first: should one fail to allocate, the slot is as it was.
      core::SharedText audit_id(id.hyphenated());
      std::string timestamp;
      append_audit_timestamp(timestamp, core::Timestamp{fields_.secs, nanos_});
      core::SharedText timestamp_text(timestamp);
      core::SharedText signature = audit_signature_text(fields_.mac);
      Unwritten fields = std::move(fields_);
      fields_.~Unwritten();
      new (&entry_) EnterpriseAuditEntry();
      unwritten_ = false;
      entry_.audit_id = std::move(audit_id);
      entry_.event_type = std::move(fields.event_type);
      entry_.actor_id = std::move(fields.actor_id);
      entry_.actor_role = std::move(fields.actor_role);
      entry_.action = std::move(fields.action);
      entry_.outcome = std::move(fields.outcome);
      entry_.tenant_id = std::move(fields.tenant_id);
      entry_.regulatory_scope = std::move(fields.regulatory_scope);
      entry_.timestamp = std::move(timestamp_text);
      entry_.signature.emplace(std::move(signature));
      entry_.resource = std::move(fields.resource);
      entry_.metadata = std::move(fields.metadata);
    }
    return entry_;
  }

  void assign(EnterpriseAuditEntry&& entry, const SignedTexts* texts) noexcept {
    destroy();
    construct(std::move(entry), texts);
  }

  // This slot's entry replaced by the other's, in whichever form that one is.
  void take(Slot& other) noexcept {
    destroy();
    if (other.unwritten_) {
      new (&fields_) Unwritten(std::move(other.fields_));
      nanos_ = other.nanos_;
      unwritten_ = true;
    } else {
      new (&entry_) EnterpriseAuditEntry(std::move(other.entry_));
      unwritten_ = false;
    }
  }

  AuditId id;

 private:
  void construct(EnterpriseAuditEntry&& entry, const SignedTexts* texts) noexcept {
    if (texts == nullptr) {
      new (&entry_) EnterpriseAuditEntry(std::move(entry));
      unwritten_ = false;
      return;
    }
    new (&fields_) Unwritten{std::move(entry.event_type), std::move(entry.actor_id), std::move(entry.actor_role),
                             std::move(entry.action),     std::move(entry.outcome),  std::move(entry.tenant_id),
                             std::move(entry.regulatory_scope), std::move(entry.resource), std::move(entry.metadata),
                             texts->timestamp.secs,       texts->mac};
    nanos_ = texts->timestamp.nanos;
    unwritten_ = true;
  }
  void destroy() noexcept {
    if (unwritten_) {
      fields_.~Unwritten();
    } else {
      entry_.~EnterpriseAuditEntry();
    }
  }

  // The instant's nanoseconds while unwritten (here, beside the id, rather than in the union).
  std::uint32_t nanos_ = 0;
  bool unwritten_ = false;
  union {
    EnterpriseAuditEntry entry_;
    Unwritten fields_;
  };
};

static_assert(sizeof(Slot) <= 160, "an unwritten entry and the texts' room in a written one share the bytes");

// A shard's entries live in chunks that never move, each twice the size of the one before
// (the first two of kFirstChunk slots). A shard so makes a few dozen allocations over its
// life: a large allocation sets the heap gathering up the small blocks freed since the last
// one, and that then happens a few dozen times, not once every few hundred entries.
constexpr std::uint32_t kFirstChunk = 16;
constexpr std::size_t kChunks = 29;

// The chunk of slot `n` and the slot's place in it.
struct ChunkPlace {
  std::size_t chunk;
  std::uint32_t offset;
};
constexpr ChunkPlace chunk_place(std::uint32_t n) noexcept {
  if (n < kFirstChunk) return {0, n};
  const auto chunk = static_cast<std::size_t>(std::bit_width(n / kFirstChunk));
  return {chunk, n - (kFirstChunk << (chunk - 1))};
}
constexpr std::size_t chunk_slots(std::size_t chunk) noexcept {
  return chunk == 0 ? kFirstChunk : std::size_t{kFirstChunk} << (chunk - 1);
}
static_assert(chunk_place(15).chunk == 0 && chunk_place(16).chunk == 1 && chunk_place(31).offset == 15 &&
              chunk_place(32).chunk == 2 && chunk_place(63).offset == 31 && chunk_place(64).chunk == 3);
static_assert(chunk_place(UINT32_MAX).chunk < kChunks);

// Inserts a shard takes before it brings its index up to date.
constexpr std::size_t kBatch = 32;

}  // namespace

// Each shard starts a cache line of its own: writers of neighbouring shards never share one.
struct alignas(64) EnterpriseAuditStore::Shard {
  struct IndexEq {
    using is_transparent = void;
    const Shard* shard;
    bool operator()(std::uint64_t a, std::uint64_t b) const noexcept { return a == b; }
    bool operator()(std::uint64_t slot, const Probe& probe) const noexcept {
      return static_cast<std::uint32_t>(slot >> 32) == probe.bits && shard->at(slot_number(slot)).id == *probe.id;
    }
  };

  std::mutex mutex;
  std::array<Slot*, kChunks> chunks{};
  // Slots constructed, erased ones included.
  std::uint32_t used = 0;
  // Erased slots, holding empty entries, to be taken again.
  std::vector<std::uint32_t> vacant;
  absl::flat_hash_set<std::uint64_t, IndexHash, IndexEq> index{0, IndexHash{}, IndexEq{this}};
  // Slots written but not in the index yet, with their ids' index bits.
  std::array<std::uint32_t, kBatch> pending{};
  std::array<std::uint32_t, kBatch> pending_bits{};
  std::size_t pending_count = 0;

  Shard() = default;
  Shard(const Shard&) = delete;
  Shard& operator=(const Shard&) = delete;
  ~Shard() {
    for (std::uint32_t i = 0; i < used; ++i) at(i).~Slot();
    for (Slot* chunk : chunks) ::operator delete(chunk);
  }

  Slot& at(std::uint32_t n) const noexcept {
    const ChunkPlace place = chunk_place(n);
    return chunks[place.chunk][place.offset];
  }

  std::uint32_t place(const AuditId& id, EnterpriseAuditEntry&& entry, const SignedTexts* texts) {
    if (!vacant.empty()) {
      const std::uint32_t n = vacant.back();
      vacant.pop_back();
      Slot& slot = at(n);
      slot.id = id;
      slot.assign(std::move(entry), texts);
      return n;
    }
    if (used == UINT32_MAX) throw std::length_error("audit store shard is full");
    const std::uint32_t n = used;
    const ChunkPlace place = chunk_place(n);
    Slot*& chunk = chunks[place.chunk];
    if (chunk == nullptr) {
      chunk = static_cast<Slot*>(::operator new(chunk_slots(place.chunk) * sizeof(Slot)));
    }
    new (&chunk[place.offset]) Slot(id, std::move(entry), texts);
    ++used;
    // The next insert writes the next slot, into memory no one has touched since it was
    // allocated: fetched now, its cache lines are there by then instead of stalling the
    // writes. (A read prefetch: the baseline instruction set has no write prefetch, and a
    // line no other core holds is then written without another fetch.)
    if (place.offset + 1 < chunk_slots(place.chunk)) {
      const char* next = reinterpret_cast<const char*>(&chunk[place.offset + 1]);
      for (std::size_t line = 0; line < sizeof(Slot); line += 64) __builtin_prefetch(next + line, 0, 3);
      __builtin_prefetch(next + sizeof(Slot) - 1, 0, 3);
    }
    return n;
  }

  void release(std::uint32_t n) {
    at(n).assign(EnterpriseAuditEntry(), nullptr);
    vacant.push_back(n);
  }

  // Puts the pending slots in the index, in the order they were written: a later one of
  // the same id replaces the earlier's entry.
  void catch_up() {
    if (pending_count == 0) return;
    index.reserve(index.size() + pending_count);
    for (std::size_t i = 0; i < pending_count; ++i) index.prefetch(Probe{&at(pending[i]).id, pending_bits[i]});
    for (std::size_t i = 0; i < pending_count; ++i) {
      const std::uint32_t n = pending[i];
      Slot& slot = at(n);
      bool inserted = false;
      auto it = index.lazy_emplace(Probe{&slot.id, pending_bits[i]}, [&](const auto& construct) {
        construct(index_slot(pending_bits[i], n));
        inserted = true;
      });
      if (!inserted) {
        at(slot_number(*it)).take(slot);
        release(n);
      }
    }
    pending_count = 0;
  }

  Slot* find(const AuditId& id, std::uint64_t hash) {
    catch_up();
    auto it = index.find(Probe{&id, index_bits(hash)});
    return it == index.end() ? nullptr : &at(slot_number(*it));
  }
};

EnterpriseAuditStore::EnterpriseAuditStore() : shards_(std::make_unique<Shard[]>(kShards)) {}
EnterpriseAuditStore::~EnterpriseAuditStore() = default;

EnterpriseAuditStore::Shard& EnterpriseAuditStore::shard_of(std::uint64_t hash) const {
  return shards_[(hash >> 7) & (kShards - 1)];
}

bool EnterpriseAuditStore::find_shared(const AuditId& id, Visitor fn) const {
  const std::uint64_t hash = id_hash(id);
  Shard& shard = shard_of(hash);
  std::lock_guard lock(shard.mutex);
  Slot* slot = shard.find(id, hash);
  if (slot == nullptr) return false;
  fn(slot->id, slot->written());
  return true;
}

bool EnterpriseAuditStore::find_shared(std::string_view text, Visitor fn) const {
  const std::optional<AuditId> id = audit_id_of_text(text);
  return id && find_shared(*id, fn);
}

bool EnterpriseAuditStore::contains(const AuditId& id) const {
  const std::uint64_t hash = id_hash(id);
  Shard& shard = shard_of(hash);
  std::lock_guard lock(shard.mutex);
  return shard.find(id, hash) != nullptr;
}

bool EnterpriseAuditStore::contains(std::string_view text) const {
  const std::optional<AuditId> id = audit_id_of_text(text);
  return id && contains(*id);
}

void EnterpriseAuditStore::insert_or_assign(const AuditId& id, EnterpriseAuditEntry&& entry) {
  insert(id, std::move(entry), core::Timestamp(), nullptr);
}

void EnterpriseAuditStore::insert_or_assign(const AuditId& id, EnterpriseAuditEntry&& entry,
                                            core::Timestamp timestamp, const std::array<std::uint8_t, 32>& mac) {
  insert(id, std::move(entry), timestamp, &mac);
}

void EnterpriseAuditStore::insert(const AuditId& id, EnterpriseAuditEntry&& entry, core::Timestamp timestamp,
                                  const std::array<std::uint8_t, 32>* mac) {
  const SignedTexts texts{timestamp, mac != nullptr ? *mac : std::array<std::uint8_t, 32>{}};
  const std::uint64_t hash = id_hash(id);
  Shard& shard = shard_of(hash);
  std::lock_guard lock(shard.mutex);
  shard.pending[shard.pending_count] = shard.place(id, std::move(entry), mac != nullptr ? &texts : nullptr);
  shard.pending_bits[shard.pending_count] = index_bits(hash);
  if (++shard.pending_count == kBatch) shard.catch_up();
}

bool EnterpriseAuditStore::erase(const AuditId& id) {
  const std::uint64_t hash = id_hash(id);
  Shard& shard = shard_of(hash);
  std::lock_guard lock(shard.mutex);
  shard.catch_up();
  auto it = shard.index.find(Probe{&id, index_bits(hash)});
  if (it == shard.index.end()) return false;
  const std::uint32_t n = slot_number(*it);
  shard.index.erase(it);
  shard.release(n);
  return true;
}

bool EnterpriseAuditStore::erase(std::string_view text) {
  const std::optional<AuditId> id = audit_id_of_text(text);
  return id && erase(*id);
}

std::size_t EnterpriseAuditStore::size() const {
  std::size_t total = 0;
  for (std::size_t i = 0; i < kShards; ++i) {
    Shard& shard = shards_[i];
    std::lock_guard lock(shard.mutex);
    shard.catch_up();
    total += shard.index.size();
  }
  return total;
}

}  // namespace rudivir::nodes::enterprise
