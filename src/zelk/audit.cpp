/*
 * Builds audit events from governance verdicts, stores them by posture tier, and links the events
 * of each envelope into a SHA-256 hash chain that can be checked later. The dispatcher fixes an
 * event's sequence and previous hash, then the router picks the store from the event's tier, and
 * the store keeps it in memory or as a JSON line. Verification runs the other way: the router
 * visits its stores, one envelope's events are gathered, deduplicated and sorted, and a walk
 * compares each stored previous hash with a recomputed one. The writer, the reader and the hash
 * pre-image must therefore agree on every value they share.
 */
#include "zelk/audit.h"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "audit_anchor/anchor.h"
#include "core/json_text.h"
#include "core/log.h"
#include "core/timestamp.h"
#include "core/uuid.h"
#include "crypto/sha.h"
#include "zelk/internal/jsonl_file.h"
#include "zelk/internal/zone_json.h"

// The reading side of the JSON format. This specialisation has to come before the first use of the
// record reader on TieredAuditEvent, in audit_event_from_json and read_store_file below.
template <>
struct rudivir::core::RecordTraits<rudivir::zelk::TieredAuditEvent> {
  using T = rudivir::zelk::TieredAuditEvent;
  static constexpr std::string_view name = "TieredAuditEvent";
  // The keys must stay the same as those audit_event_to_json writes by hand. The two nullable
  // fields are the ones it writes as null when absent, and the four default fields are the ones it
  // may leave out.
  static constexpr auto fields = std::make_tuple(
      field("event_id", &T::event_id), field("timestamp", &T::timestamp), field("role_address", &T::role_address),
      field("posture", &T::posture), field("action", &T::action), field("zone", &T::zone), field("reason", &T::reason),
      field("tier", &T::tier), field_nullable("tenant_id", &T::tenant_id), field_nullable("signature", &T::signature),
      field_default("envelope_id", &T::envelope_id), field_default("sequence", &T::sequence),
      field_default("prev_hash", &T::prev_hash), field_default("agent_id", &T::agent_id));
};

namespace rudivir::zelk {

std::string_view tier_text(PostureTier tier) noexcept { return core::enum_name(tier); }

// Delegated leaves the switch, so it shares the final return with values outside the enum: an
// unknown posture lands in the zone 4 tier, the one for which FileAuditStore refuses to open a
// file.
PostureTier tier_for_posture(TrustPostureLevel posture) noexcept {
  switch (posture) {
    case TrustPostureLevel::PseudoAgent: return PostureTier::Zone1Pseudo;
    case TrustPostureLevel::Supervised: return PostureTier::Zone2Guardian;
    case TrustPostureLevel::SharedPlanning:
    case TrustPostureLevel::ContinuousInsight: return PostureTier::Zone3Cognate;
    case TrustPostureLevel::Delegated: break;
  }
  return PostureTier::Zone4Delegated;
}

std::string_view zone_record_text(GradientZone zone) noexcept { return core::enum_name(zone); }

// The result is not yet linked to a chain: envelope_id, sequence and prev_hash keep their
// defaults. A caller that wants a chain sets envelope_id, and ZelkTieredAuditDispatcher::dispatch
// fills in the other two.
std::expected<TieredAuditEvent, std::string> TieredAuditEvent::from_verdict(const ZelkGovernanceVerdict& verdict,
                                                                            TrustPostureLevel posture) {
  auto id = core::Uuid::new_v4();
  if (!id) return std::unexpected(std::move(id.error()));
  TieredAuditEvent e;
  e.event_id = id->hyphenated();
  // The fixed number of digits and the fixed offset make timestamps of this form sort by time when
  // compared as text, which chain_before relies on for equal sequences.
  e.timestamp = core::format_rfc3339(core::Timestamp::now(), core::Rfc3339Fraction::Micros, core::Rfc3339Zone::PlusZero);
  e.role_address = verdict.role_address;
  e.posture = posture;
  e.action = verdict.action;
  e.zone = verdict.zone;
  e.reason = verdict.reason;
  e.tier = tier_for_posture(posture);
  return e;
}

// NoStoreForTier is worded from the tier field and NoSqliteRuntime from neither field, so text is
// ignored for both. A kind outside the enum falls through to the bare text.
std::string AuditError::message() const {
  switch (kind) {
    case Kind::Io: return fmt::format("audit I/O error: {}", text);
    case Kind::Serialization: return fmt::format("audit serialization error: {}", text);
    case Kind::Sqlite: return fmt::format("audit sqlite error: {}", text);
    case Kind::NoStoreForTier: return fmt::format("no store configured for tier {}", tier_text(tier));
    case Kind::NoSqliteRuntime: return "no async runtime is active for the SQLite audit store";
    case Kind::Config: return fmt::format("audit configuration error: {}", text);
    case Kind::Conformance: return fmt::format("audit chain conformance error: {}", text);
    case Kind::Verification: return fmt::format("audit chain verification error: {}", text);
  }
  return text;
}

// Keys are written in a fixed order, so equal events give equal lines. A new field needs an entry
// here and in the RecordTraits table above, or it will not survive a write and a read.
std::string audit_event_to_json(const TieredAuditEvent& e) {
  std::string out;
  out.reserve(128);
  core::JsonWriter w(out);
  w.begin_object();
  w.key("event_id");
  w.string(e.event_id);
  w.key("timestamp");
  w.string(e.timestamp);
  w.key("role_address");
  w.string(e.role_address);
  w.key("posture");
  w.string(posture_text(e.posture));
  w.key("action");
  w.string(e.action);
  w.key("zone");
  w.string(zone_record_text(e.zone));
  w.key("reason");
  w.string(e.reason);
  w.key("tier");
  w.string(tier_text(e.tier));
  w.key("tenant_id");
  core::JsonCodec<std::optional<std::string>>::write(w, e.tenant_id);
  w.key("signature");
  core::JsonCodec<std::optional<std::string>>::write(w, e.signature);
  // From here on a value at its default is left out. An event straight from from_verdict thus has
  // none of these four keys, and the first event of a chain has no sequence or prev_hash, because
  // 0 and the genesis hash are the defaults.
  if (!e.envelope_id.empty()) {
    w.key("envelope_id");
    w.string(e.envelope_id);
  }
  if (e.sequence != 0) {
    w.key("sequence");
    w.u64(e.sequence);
  }
  if (e.prev_hash != kGenesisPrevHash) {
    w.key("prev_hash");
    w.string(e.prev_hash);
  }
  if (e.agent_id) {
    w.key("agent_id");
    w.string(*e.agent_id);
  }
  w.end_object();
  return out;
}

std::expected<TieredAuditEvent, core::JsonError> audit_event_from_json(std::string_view text) {
  return core::record_from_json<TieredAuditEvent>(text);
}

// ---- stores -------------------------------------------------------------------------

std::expected<void, AuditError> MemoryAuditStore::append(const TieredAuditEvent& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
  return {};
}

std::expected<void, AuditError> MemoryAuditStore::append(TieredAuditEvent&& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
  return {};
}

std::expected<std::size_t, AuditError> MemoryAuditStore::count() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

// Returns a copy made under the lock, so the caller can keep it while other threads append.
std::expected<std::vector<TieredAuditEvent>, AuditError> MemoryAuditStore::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::expected<void, AuditError> MemoryAuditStore::for_each_event(
    const std::function<void(const TieredAuditEvent&)>& visit) const {
  // The mutex is not recursive and stays held during every visit, so `visit` must not call back
  // into this store, not even count().
  std::lock_guard lock(mutex_);
  for (const auto& e : events_) visit(e);
  return {};
}

// An empty result is how open_for_tier learns that a tier cannot have a file. Renaming a file here
// would make a store start a new one and leave the existing history unread.
std::optional<std::string_view> FileAuditStore::file_name(PostureTier tier) noexcept {
  switch (tier) {
    case PostureTier::Zone1Pseudo: return "zone1-pseudo.jsonl";
    case PostureTier::Zone2Guardian: return "zone2-guardian.jsonl";
    case PostureTier::Zone3Cognate: return "zone3-cognate.jsonl";
    case PostureTier::Zone4Delegated: break;
  }
  return std::nullopt;
}

std::expected<std::shared_ptr<FileAuditStore>, AuditError> FileAuditStore::open_for_tier(const std::string& directory,
                                                                                         PostureTier tier) {
  auto name = file_name(tier);
  // Refused before the disk is touched, so no file is left behind for a tier that cannot use one.
  if (!name)
    return std::unexpected(AuditError::config(
        fmt::format("tier {} requires row-level signatures, which a JSON-lines file store cannot provide",
                    tier_text(tier))));
  std::string path = (std::filesystem::path(directory) / std::string(*name)).string();
  if (auto ok = internal::touch_jsonl(path); !ok) return std::unexpected(AuditError::io(std::move(ok.error())));
  // Unlike a failure to create the file, this one does not stop the store from opening; the trail
  // is kept and the problem is logged.
  if (auto ok = internal::tighten_to_owner_only(path); !ok)
    core::log_event(core::LogLevel::Warn, "zelk.audit", "failed to tighten audit file permissions to 0o600",
                    {{"path", path}, {"error", ok.error()}});
  return std::make_shared<FileAuditStore>(std::move(path), tier);
}

std::expected<void, AuditError> FileAuditStore::append(const TieredAuditEvent& event) {
  // The line is built before the lock is taken, so threads wait only for the file write. The lock
  // keeps appends made through this store object from overlapping.
  const std::string line = audit_event_to_json(event);
  std::lock_guard lock(mutex_);
  if (auto ok = internal::append_jsonl(path_, line); !ok) return std::unexpected(AuditError::io(std::move(ok.error())));
  return {};
}

namespace {

// Reads a store file's events in order: each into `slot(lines_hint)`'s place, kept
// when `keep` says so. An unparseable line is tolerated only as the last one.
template <typename Slot, typename Keep>
std::expected<void, AuditError> read_store_file(const std::string& path, Slot&& slot, Keep&& keep,
                                                const std::function<void(std::size_t)>& lines_hint) {
  // Set once a line fails to parse. Whether that is a torn ending or corruption is known only when
  // the file ends or another non-empty line follows.
  std::optional<std::size_t> unparseable;  // length of the line that did not read
  // The line callback can only say whether to go on, so the error is parked here and returned
  // after the loop.
  std::optional<AuditError> corrupt;
  auto read = internal::for_each_jsonl_line(path, [&](std::string_view line) {
    // Skipped before the check below, so blank lines after a torn line do not count as further
    // content.
    if (line.empty()) return true;
    // For example, a 40-byte broken line at the end of the file is dropped quietly, but if a
    // 200-byte line follows it, reading stops here with an error that reports 200 bytes of further
    // content and an offending line of 40.
    if (unparseable) {
      corrupt = AuditError::verification(fmt::format(
          "corrupt audit record in {} followed by {} more byte(s) of content — an unparseable line is tolerated ONLY "
          "as a torn final line from a crash, so this is corruption or tampering and the store refuses to report a "
          "silently truncated history (offending line: {} byte(s))",
          path, line.size(), *unparseable));
      return false;
    }
    TieredAuditEvent& event = slot();
    core::JsonReader reader(line);
    auto read_one = core::read_json_into(reader, event);
    // Anything left on the line after the JSON value also makes the line unparseable.
    if (read_one) read_one = reader.end();
    // Each slot() is followed by exactly one keep(), also on failure, so the caller can discard a
    // half-filled event.
    keep(static_cast<bool>(read_one));
    if (!read_one) unparseable = line.size();
    return true;
  }, lines_hint);
  if (!read) return std::unexpected(AuditError::io(std::move(read.error())));
  if (corrupt) return std::unexpected(std::move(*corrupt));
  return {};
}

}  // namespace

// All or nothing: on corruption the events parsed so far are thrown away with the error.
// for_each_event, in contrast, has already visited them by then.
std::expected<std::vector<TieredAuditEvent>, AuditError> FileAuditStore::events() const {
  std::vector<TieredAuditEvent> out;
  // Parsed straight into its place in the result.
  auto read = read_store_file(
      path_, [&]() -> TieredAuditEvent& { return out.emplace_back(); },
      [&](bool parsed) {
        // Removes the place added for the line that did not parse; it is still the last one,
        // because keep runs before the next slot.
        if (!parsed) out.pop_back();
      },
      [&](std::size_t lines) { out.reserve(lines); });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

std::expected<void, AuditError> FileAuditStore::for_each_event(
    const std::function<void(const TieredAuditEvent&)>& visit) const {
  TieredAuditEvent event;
  return read_store_file(
      path_,
      [&]() -> TieredAuditEvent& {
        // One event object serves the whole file. Resetting it stops a value from the previous
        // line, such as its agent_id, from staying on when the next line leaves that key out.
        event = TieredAuditEvent{};
        return event;
      },
      [&](bool parsed) {
        if (parsed) visit(event);
      },
      {});
}

// Parses the whole file, so the cost grows with its length. A torn final line is not counted, and
// a corrupt file gives an error instead of a number.
std::expected<std::size_t, AuditError> FileAuditStore::count() const {
  auto all = events();
  if (!all) return std::unexpected(std::move(all.error()));
  return all->size();
}

// ---- router -------------------------------------------------------------------------

namespace {
std::string lower_zone(GradientZone zone) { return std::string(zone_text(zone)); }
}  // namespace

// Replaces any earlier store of the tier, and a null pointer leaves the tier without one. stores_
// has no lock, so set the stores up before other threads use the router.
void TieredAuditRouter::set_store(PostureTier tier, std::shared_ptr<TieredAuditStore> store) {
  stores_[static_cast<std::size_t>(tier)] = std::move(store);
}

const std::shared_ptr<TieredAuditStore>& TieredAuditRouter::store(PostureTier tier) const noexcept {
  return stores_[static_cast<std::size_t>(tier)];
}

TieredAuditStore* TieredAuditRouter::store_for(const TieredAuditEvent& event) const {
  const auto& store = stores_[static_cast<std::size_t>(event.tier)];
  if (!store) {
    {
      // The inner scope releases the lock before logging, so a slow log does not hold up other
      // threads that count a drop or read the total.
      std::lock_guard lock(dropped_mutex_);
      ++dropped_;
    }
    core::log_event(core::LogLevel::Error, "zelk.audit", "zelk.audit.drop no_store_for_tier",
                    {{"tier", tier_text(event.tier)}});
    return nullptr;
  }
  // Checked first so that the field list, with its zone string, is not built when the level is
  // off. The entry is written before the store is called, so it records an attempt and not a
  // completed append.
  if (core::log_enabled(core::LogLevel::Info))
    core::log_event(core::LogLevel::Info, "zelk.audit", "zelk.audit.append",
                    {{"tier", tier_text(event.tier)},
                     {"event_id", event.event_id},
                     {"action", event.action},
                     {"role_address", event.role_address},
                     {"zone", lower_zone(event.zone)}});
  return store.get();
}

std::expected<void, AuditError> TieredAuditRouter::append(const TieredAuditEvent& event) const {
  TieredAuditStore* store = store_for(event);
  // The tier goes into its own field, from which message() takes it; text stays empty.
  if (!store) return std::unexpected(AuditError{AuditError::Kind::NoStoreForTier, {}, event.tier});
  return store->append(event);
}

std::expected<void, AuditError> TieredAuditRouter::append(TieredAuditEvent&& event) const {
  // store_for takes the event by const reference, so the event is still whole when it is moved
  // into the store below, or when its tier is read for the error.
  TieredAuditStore* store = store_for(event);
  if (!store) return std::unexpected(AuditError{AuditError::Kind::NoStoreForTier, {}, event.tier});
  return store->append(std::move(event));
}

std::uint64_t TieredAuditRouter::dropped_count() const {
  std::lock_guard lock(dropped_mutex_);
  return dropped_;
}

std::expected<void, AuditError> TieredAuditRouter::for_each_event(
    const std::function<void(const TieredAuditEvent&)>& visit) const {
  for (const auto& store : stores_) {
    if (!store) continue;
    // The first failing store ends the walk. Visits already made are not undone, so a caller must
    // discard what it gathered when an error comes back.
    if (auto ok = store->for_each_event(visit); !ok) return ok;
  }
  return {};
}

namespace {

// Chain order: by sequence, then timestamp text; a stable sort keeps tier order among equals.
template <typename E>
bool chain_before(const E& a, const E& b) {
  // Compared as numbers, so 2 comes before 10. The timestamp decides only between equal sequences,
  // such as events that were appended to the router without a dispatcher and all carry 0.
  if (a.sequence != b.sequence) return a.sequence < b.sequence;
  return a.timestamp < b.timestamp;
}

// The envelope's entries, one per event id (the first copy in tier order wins), each built by
// `make` while its store holds the event, with their chain order as indices. A deque keeps
// every entry (and the id the seen-set views) in place while more arrive.
template <typename Entry>
struct EnvelopeEntries {
  std::deque<Entry> entries;
  std::vector<std::size_t> order;
};

template <typename Entry, typename Make>
std::expected<EnvelopeEntries<Entry>, AuditError> envelope_entries(const TieredAuditRouter& router,
                                                                   std::string_view envelope_id, Make&& make) {
  EnvelopeEntries<Entry> out;
  // Holds views into the event_id strings of out.entries, not copies. With a vector in place of
  // the deque, growth would move short strings and leave these views dangling.
  std::unordered_set<std::string_view> seen;
  std::optional<AuditError> failed;
  auto ok = router.for_each_event([&](const TieredAuditEvent& e) {
    // A visit cannot stop the router's walk, so after a failure the remaining events are passed
    // over here.
    if (failed || e.envelope_id != envelope_id || seen.contains(e.event_id)) return;
    auto entry = make(e);
    if (!entry) {
      failed = std::move(entry.error());
      return;
    }
    // The id is viewed in the stored entry and not in `e`, which a file store overwrites with the
    // next line.
    seen.insert(out.entries.emplace_back(std::move(*entry)).event_id);
  });
  if (!ok) return std::unexpected(std::move(ok.error()));
  if (failed) return std::unexpected(std::move(*failed));
  // Indices are sorted instead of the entries, so the entries stay where they are. Entries that
  // arrived with sequences 1, 0, 2 give the order 1, 0, 2: position 0 of the chain is entry 1.
  out.order.resize(out.entries.size());
  for (std::size_t i = 0; i < out.order.size(); ++i) out.order[i] = i;
  const auto& entries = out.entries;
  std::stable_sort(out.order.begin(), out.order.end(),
                   [&entries](std::size_t x, std::size_t y) { return chain_before(entries[x], entries[y]); });
  return out;
}

}  // namespace

std::expected<std::vector<TieredAuditEvent>, AuditError> TieredAuditRouter::events_for_envelope(
    std::string_view envelope_id) const {
  auto found = envelope_entries<TieredAuditEvent>(
      *this, envelope_id, [](const TieredAuditEvent& e) -> std::expected<TieredAuditEvent, AuditError> { return e; });
  if (!found) return std::unexpected(std::move(found.error()));
  std::vector<TieredAuditEvent> sorted;
  sorted.reserve(found->order.size());
  // Each index occurs once in the order, so no entry is moved from twice.
  for (std::size_t i : found->order) sorted.push_back(std::move(found->entries[i]));
  return sorted;
}

std::shared_ptr<TieredAuditRouter> build_default_memory() {
  auto router = std::make_shared<TieredAuditRouter>();
  for (PostureTier tier : kPostureTiers) router->set_store(tier, std::make_shared<MemoryAuditStore>(tier));
  return router;
}

// ---- chain --------------------------------------------------------------------------

namespace {

// These words go into the hash pre-image and differ from those zone_record_text gives for the
// stored line. Changing one would change the hashes of stored events and break their chains.
std::string_view verification_level(GradientZone zone) {
  switch (zone) {
    case GradientZone::AutoApproved: return "AUTO_APPROVED";
    case GradientZone::Flagged: return "FLAGGED";
    case GradientZone::Held: return "HELD";
    case GradientZone::Blocked: break;
  }
  return "BLOCKED";
}

// Every byte is compared, whatever the first difference.
bool same_bytes(std::string_view a, std::string_view b) noexcept {
  // A difference in length already decides the result, so the loop can stop at the shorter length
  // without reading past either text.
  unsigned diff = static_cast<unsigned>(a.size() != b.size());
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

namespace {

// Appends the event's pre-image; `metadata` is scratch space for its metadata object.
void append_event_preimage(std::string& out, std::string& metadata, const TieredAuditEvent& event) {
  // Emptied here because the caller may pass the same buffer again. `out`, in contrast, is
  // appended to and must be cleared by the caller.
  metadata.clear();
  core::JsonWriter w(metadata);
  w.begin_object();
  w.key("role_address");
  w.string(event.role_address);
  w.key("zelk_action");
  w.string(event.action);
  w.end_object();
  // The writer's output is already the normalised form: no white space, keys in byte order.
  audit_anchor::AnchorPreimageView view;
  // Every value set here takes part in the hash. Adding, dropping or rewording one makes chains
  // that are already stored fail verification.
  view.anchor_id = event.event_id;
  view.sequence = event.sequence;
  view.previous_hash = event.prev_hash;
  // An event without an agent_id is hashed with its role_address in that place, though its stored
  // line simply has no agent_id.
  view.agent_id = event.agent_id ? std::string_view(*event.agent_id) : std::string_view(event.role_address);
  view.action = event.action;
  view.verification_level = verification_level(event.zone);
  view.envelope_id = event.envelope_id;
  // The zone enters the pre-image twice: as its level above and as this outcome.
  view.result = zone_allowed(event.zone) ? "success" : "failure";
  view.timestamp = event.timestamp;
  view.metadata_object = metadata;
  audit_anchor::append_canonical_anchor_preimage(out, view);
}

}  // namespace

// Gives the same bytes that anchor_hash_of digests, because both go through append_event_preimage.
std::expected<std::string, AuditError> anchor_preimage_for_event(const TieredAuditEvent& event) {
  std::string out;
  std::string metadata;
  append_event_preimage(out, metadata, event);
  return out;
}

namespace {

using HexHash = std::array<char, 64>;

HexHash anchor_hash_of(const TieredAuditEvent& e) {
  // A chain walk hashes every event: the pre-image buffers are kept per thread.
  thread_local std::string preimage;
  thread_local std::string metadata;
  preimage.clear();
  append_event_preimage(preimage, metadata, e);
  const crypto::Sha256Digest digest = crypto::sha256(std::string_view(preimage));
  static constexpr char kDigits[] = "0123456789abcdef";
  HexHash hex;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // The high half of the byte comes first: 0xa3 becomes 'a' then '3'. The 32 digest bytes fill
    // all 64 characters, in lower case, the form in which dispatch stores prev_hash.
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  return hex;
}

std::string_view view_of(const HexHash& hash) noexcept { return {hash.data(), hash.size()}; }

// What the chain walk reads of an event, with its anchor hash taken while the store held it.
struct ChainEntry {
  // The field names match those of TieredAuditEvent, because chain_before, envelope_entries and
  // walk_chain are templates used with both types. verify_envelope_chain fills the struct by
  // position, so the field order matters too.
  std::uint64_t sequence = 0;
  std::string timestamp;
  std::string event_id;
  std::string prev_hash;
  HexHash hash;
};

// Walks `count` entries in chain order; `at(i)` is the i-th, `envelope_of` and `hash_of` read
// an entry's envelope id and anchor hash.
template <typename At, typename EnvelopeOf, typename HashOf>
std::expected<ChainVerification, AuditError> walk_chain(std::string_view envelope_id, std::size_t count, At at,
                                                        EnvelopeOf envelope_of, HashOf hash_of) {
  // An envelope without events is neither valid nor broken, so the result is NotDetermined and not
  // an error.
  if (count == 0) return ChainVerification{};
  HexHash previous{};
  for (std::size_t i = 0; i < count; ++i) {
    const auto& e = at(i);
    const std::string_view envelope = envelope_of(e);
    if (envelope != envelope_id)
      return std::unexpected(AuditError::verification(fmt::format(
          "envelope mismatch: expected '{}', anchor '{}' carries '{}'", envelope_id, e.event_id, envelope)));
    // Positions and sequences must match from 0 on, so this catches gaps and duplicates alike:
    // with 0, 1, 3 the walk stops at position 2, expecting 2 and finding 3.
    if (e.sequence != i)
      return std::unexpected(AuditError::verification(fmt::format(
          "sequence gap in envelope '{}': expected {}, anchor '{}' carries {}", envelope_id, i, e.event_id, e.sequence)));
    if (i == 0) {
      if (!same_bytes(e.prev_hash, kGenesisPrevHash))
        return std::unexpected(AuditError::verification(fmt::format(
            "genesis anchor '{}' in envelope '{}' has non-zero prev_hash", e.event_id, envelope_id)));
    } else if (!same_bytes(e.prev_hash, view_of(previous))) {
      return std::unexpected(AuditError::verification(
          fmt::format("chain break at sequence {} in envelope '{}': anchor '{}' prev_hash does not match predecessor hash",
                      e.sequence, envelope_id, e.event_id)));
    }
    // Recomputed from the entry's own content and compared with the prev_hash of the next entry. A
    // change to a hashed value therefore shows up one step later, as a break at the successor.
    previous = hash_of(e);
  }
  return ChainVerification{ChainVerification::Kind::Verified, count};
}

}  // namespace

// The events are not sorted here: they must already be in chain order, as events_for_envelope
// returns them. Otherwise an intact chain is reported as having a sequence gap.
std::expected<ChainVerification, AuditError> verify_envelope_chain_events(std::string_view envelope_id,
                                                                          const std::vector<TieredAuditEvent>& events) {
  return walk_chain(
      envelope_id, events.size(), [&events](std::size_t i) -> const TieredAuditEvent& { return events[i]; },
      [](const TieredAuditEvent& e) -> std::string_view { return e.envelope_id; }, anchor_hash_of);
}

// ---- dispatcher ---------------------------------------------------------------------

std::string_view dispatch_tier_label(DispatchTier tier) noexcept {
  switch (tier) {
    case DispatchTier::Tier1Ephemeral: return "tier1_ephemeral";
    case DispatchTier::Tier2SessionBuffered: return "tier2_session_buffered";
    case DispatchTier::Tier3SynchronousDurable: break;
  }
  return "tier3_synchronous_durable";
}

namespace {
// Used for the debug log entry only; dispatch_tier_label gives the other spelling.
std::string_view dispatch_tier_debug(DispatchTier tier) {
  switch (tier) {
    case DispatchTier::Tier1Ephemeral: return "Tier1Ephemeral";
    case DispatchTier::Tier2SessionBuffered: return "Tier2SessionBuffered";
    case DispatchTier::Tier3SynchronousDurable: break;
  }
  return "Tier3SynchronousDurable";
}
}  // namespace

std::expected<DispatchTier, AuditError> ZelkTieredAuditDispatcher::dispatch(TieredAuditEvent event,
                                                                            GradientZone zone) {
  // Taken from the `zone` argument, while the hash uses event.zone. Held, Blocked and any other
  // value get the synchronous tier. This choice decides only buffering and the return value; the
  // store depends on event.tier.
  const DispatchTier tier = zone == GradientZone::AutoApproved ? DispatchTier::Tier1Ephemeral
                            : zone == GradientZone::Flagged    ? DispatchTier::Tier2SessionBuffered
                                                               : DispatchTier::Tier3SynchronousDurable;
  if (core::log_enabled(core::LogLevel::Debug))
    core::log_event(core::LogLevel::Debug, "zelk.audit.dispatch", "zelk.audit.dispatch.start",
                    {{"event_id", event.event_id}, {"zone", lower_zone(zone)}, {"tier", dispatch_tier_debug(tier)}});
  {
    // Held across the append, so the envelope's links are given out in the order the
    // stores receive them.
    std::lock_guard chain_lock(chain_mutex_);
    auto chain_it = chains_.find(event.envelope_id);
    // If the append below fails, the new chain stays in the map in its starting state, so the next
    // event of that envelope still gets sequence 0 and the genesis hash.
    if (chain_it == chains_.end()) chain_it = chains_.emplace(event.envelope_id, Chain{}).first;
    Chain& chain = chain_it->second;
    const auto link = chain.links.find(event.event_id);
    const bool repeated = link != chain.links.end();
    // A repeated id is appended again but uses up no sequence number. It carries the link of its
    // first copy, and verification later keeps just one entry per id.
    if (repeated) {
      event.sequence = link->second.sequence;
      event.prev_hash = link->second.prev_hash;
    } else {
      // The first event gets sequence 0 and the genesis hash. After its append the tip is its own
      // hash and the next number is 1, and the second event receives those two values.
      event.sequence = chain.next_sequence;
      event.prev_hash = chain.tip;
    }
    HexHash hash{};
    // Must come after the link is set, because the pre-image contains sequence and prev_hash.
    if (!repeated) hash = anchor_hash_of(event);
    // Appended as a copy, since the event is still needed for its link and perhaps the session
    // buffer. On failure the function returns before the chain moves, so a retry gets the same
    // sequence and previous hash.
    if (auto ok = router_->append(event); !ok) return std::unexpected(std::move(ok.error()));
    if (!repeated) {
      chain.links.emplace(event.event_id, Link{event.sequence, event.prev_hash});
      chain.tip.assign(view_of(hash));
      ++chain.next_sequence;
    }
  }
  if (tier == DispatchTier::Tier2SessionBuffered) {
    std::lock_guard lock(buffer_mutex_);
    // Read before the push, so the buffer briefly holds one event more than the cap: 10000 becomes
    // 10001, and removing the oldest 1000 leaves 9001. Dropping a batch spares the next 999 pushes
    // from shifting the vector again.
    const bool full = buffer_.size() >= kBufferCap;
    buffer_.push_back(event);
    if (full) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(kEvictionBatch));
      {
        std::lock_guard count_lock(evicted_mutex_);
        evicted_ += kEvictionBatch;
      }
      core::log_event(core::LogLevel::Warn, "zelk.audit.dispatch", "zelk.audit.dispatch.buffer_evict",
                      {{"evicted", kEvictionBatch}, {"buffer_size", buffer_.size()}, {"cap", kBufferCap}});
    }
  }
  return tier;
}

std::size_t ZelkTieredAuditDispatcher::flush_session() {
  std::vector<TieredAuditEvent> taken;
  {
    std::lock_guard lock(buffer_mutex_);
    // Swapping empties the buffer in one short step, so logging and freeing the events happen
    // outside the lock. The events are discarded, not written: dispatch had already appended each
    // one before buffering it.
    taken.swap(buffer_);
  }
  if (!taken.empty())
    core::log_event(core::LogLevel::Info, "zelk.audit.dispatch", "zelk.audit.dispatch.flush_session",
                    {{"flushed", taken.size()}});
  return taken.size();
}

std::size_t ZelkTieredAuditDispatcher::session_buffer_size() const {
  std::lock_guard lock(buffer_mutex_);
  return buffer_.size();
}

std::uint64_t ZelkTieredAuditDispatcher::evicted_count() const {
  std::lock_guard lock(evicted_mutex_);
  return evicted_;
}

// Reads back from the stores and not from the dispatcher's own chain state, so it checks what was
// actually kept. A store that cannot be read gives an error, not a failed chain.
std::expected<ChainVerification, AuditError> ZelkTieredAuditDispatcher::verify_envelope_chain(
    std::string_view envelope_id) const {
  // Only what the walk reads is copied out, each hash taken while its store holds the event.
  auto found = envelope_entries<ChainEntry>(
      *router_, envelope_id, [](const TieredAuditEvent& e) -> std::expected<ChainEntry, AuditError> {
        return ChainEntry{e.sequence, e.timestamp, e.event_id, e.prev_hash, anchor_hash_of(e)};
      });
  if (!found) return std::unexpected(std::move(found.error()));
  const auto& entries = found->entries;
  const auto& order = found->order;
  // envelope_entries has already filtered by envelope, so the id is passed back as it is and the
  // mismatch check in walk_chain cannot fail here. Positions go through `order`, because the
  // entries lie in arrival order.
  return walk_chain(
      envelope_id, order.size(), [&](std::size_t i) -> const ChainEntry& { return entries[order[i]]; },
      [envelope_id](const ChainEntry&) { return envelope_id; }, [](const ChainEntry& e) { return e.hash; });
}

}  // namespace rudivir::zelk
