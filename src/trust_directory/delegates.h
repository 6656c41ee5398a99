// Delegates and holds of a trust project. A delegate holds authority over some of
// the five constraint dimensions, possibly under a parent that it may only narrow;
// revoking one revokes its whole subtree through a hash-protected write-ahead log,
// so an interrupted revocation is completed by the next load. A hold is an action
// stopped for review, resolved once by an active delegate with authority over its
// dimension. One JSON file per record; no project lock is taken.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/record.h"
#include "core/record_codecs.h"
#include "core/timestamp.h"
#include "trust_directory/envelope.h"
#include "trust_directory/envelope_json.h"
#include "trust_directory/error.h"
#include "trust_directory/store_io.h"

namespace rudivir::trust_directory {

enum class DelegateStatus : std::uint8_t { Active, Revoked, Expired };
enum class HoldStatus : std::uint8_t { Pending, Approved, Denied };

std::string_view delegate_status_name(DelegateStatus s);
std::string_view hold_status_name(HoldStatus s);

struct Delegate {
  std::string delegate_id;
  std::string name;
  std::vector<std::string> dimensions;
  std::uint32_t depth = 0;
  DelegateStatus status = DelegateStatus::Active;
  std::optional<core::Timestamp> expiry;
  std::optional<std::string> parent_id;
  std::optional<ConstraintEnvelope> constraint_subset;
  core::Timestamp created_at;
};

struct HoldRecord {
  std::string hold_id;
  std::string action;
  std::optional<std::string> resource;
  std::string reason;
  std::string dimension;
  HoldStatus status = HoldStatus::Pending;
  core::Timestamp created_at;
  std::optional<std::string> resolved_by;
  std::optional<core::Timestamp> resolved_at;
  std::optional<std::string> resolved_reason;
};

// The revocation log "delegates/.wal".
struct WalEntry {
  std::vector<std::string> planned_revocations;
  core::Timestamp timestamp;
  std::string hash;
};

inline constexpr std::uint32_t kMaxDelegationDepth = 10;
inline constexpr std::string_view kDelegatePrefix = "del-";
inline constexpr std::string_view kHoldPrefix = "hold-";

class DelegationManager {
 public:
  // Reads every delegate file, then completes an interrupted revocation.
  static std::expected<DelegationManager, TrustDirError> load(const fs::path& trust_dir);

  Status add_delegate(Delegate delegate);
  Status sub_delegate(const std::string& parent_id, Delegate child);
  // The ids this call revoked, the named delegate first, then breadth first.
  std::expected<std::vector<std::string>, TrustDirError> revoke(const std::string& delegate_id,
                                                                const std::string& reason);

  const Delegate* get(const std::string& delegate_id) const;
  std::vector<const Delegate*> list_all() const;
  std::vector<const Delegate*> list_active() const;
  std::uint32_t max_depth() const { return kMaxDelegationDepth; }
  const fs::path& trust_dir() const { return dir_; }

 private:
  explicit DelegationManager(fs::path dir) : dir_(std::move(dir)) {}
  fs::path delegates_dir() const { return dir_ / "delegates"; }
  Status complete_pending_revocation();
  // Marks each planned delegate revoked and rewrites its file; the ids changed.
  std::expected<std::vector<std::string>, TrustDirError> apply_plan(const std::vector<std::string>& plan);

  fs::path dir_;
  std::map<std::string, Delegate> delegates_;
};

class HoldManager {
 public:
  static std::expected<HoldManager, TrustDirError> load(const fs::path& trust_dir);

  std::expected<std::string, TrustDirError> create(HoldRecord hold);
  // The resolution is written first; the record changes only once it is on disk.
  Status resolve(const std::string& hold_id, const std::string& delegate_id, bool approved,
                 const std::optional<std::string>& reason, const DelegationManager& delegates);

  const HoldRecord* get(const std::string& hold_id) const;
  std::vector<const HoldRecord*> list_pending() const;
  std::vector<const HoldRecord*> list_all() const;

 private:
  explicit HoldManager(fs::path dir) : dir_(std::move(dir)) {}
  fs::path dir_;
  std::map<std::string, HoldRecord> holds_;
};

// A new hold: "hold-" + a random UUID, Pending, created now.
std::expected<HoldRecord, TrustDirError> new_hold(std::string action, std::optional<std::string> resource,
                                                  std::string reason, std::string dimension);

}  // namespace rudivir::trust_directory

template <>
struct rudivir::core::EnumTraits<rudivir::trust_directory::DelegateStatus> {
  using E = rudivir::trust_directory::DelegateStatus;
  static constexpr std::string_view name = "DelegateStatus";
  static constexpr std::array variants{std::pair{E::Active, std::string_view("Active")},
                                       std::pair{E::Revoked, std::string_view("Revoked")},
                                       std::pair{E::Expired, std::string_view("Expired")}};
};

template <>
struct rudivir::core::EnumTraits<rudivir::trust_directory::HoldStatus> {
  using E = rudivir::trust_directory::HoldStatus;
  static constexpr std::string_view name = "HoldStatus";
  static constexpr std::array variants{std::pair{E::Pending, std::string_view("Pending")},
                                       std::pair{E::Approved, std::string_view("Approved")},
                                       std::pair{E::Denied, std::string_view("Denied")}};
};

template <>
struct rudivir::core::RecordTraits<rudivir::trust_directory::Delegate> {
  using T = rudivir::trust_directory::Delegate;
  static constexpr std::string_view name = "Delegate";
  static constexpr auto fields = std::make_tuple(
      field("delegate_id", &T::delegate_id), field("name", &T::name), field("dimensions", &T::dimensions),
      field("depth", &T::depth), field("status", &T::status),
      field_nullable_with<rudivir::core::NullOr<rudivir::core::Rfc3339Text>>("expiry", &T::expiry),
      field_nullable("parent_id", &T::parent_id), field_nullable("constraint_subset", &T::constraint_subset),
      field_with<rudivir::core::Rfc3339Text>("created_at", &T::created_at));
};

template <>
struct rudivir::core::RecordTraits<rudivir::trust_directory::HoldRecord> {
  using T = rudivir::trust_directory::HoldRecord;
  static constexpr std::string_view name = "HoldRecord";
  static constexpr auto fields = std::make_tuple(
      field("hold_id", &T::hold_id), field("action", &T::action), field_nullable("resource", &T::resource),
      field("reason", &T::reason), field("dimension", &T::dimension), field("status", &T::status),
      field_with<rudivir::core::Rfc3339Text>("created_at", &T::created_at),
      field_nullable("resolved_by", &T::resolved_by),
      field_nullable_with<rudivir::core::NullOr<rudivir::core::Rfc3339Text>>("resolved_at", &T::resolved_at),
      field_nullable("resolved_reason", &T::resolved_reason));
};

template <>
struct rudivir::core::RecordTraits<rudivir::trust_directory::WalEntry> {
  using T = rudivir::trust_directory::WalEntry;
  static constexpr std::string_view name = "WalEntry";
  static constexpr auto fields =
      std::make_tuple(field("planned_revocations", &T::planned_revocations),
                      field_with<rudivir::core::Rfc3339Text>("timestamp", &T::timestamp), field("hash", &T::hash));
};
