// A trust project: one directory of record files, created by atomic staging with
// authority signatures, loaded with fail-closed key and signature checks, and written
// through one road (lock, refresh, enforcer, record, signed anchor, manifest).
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/value.h"
#include "crypto/ed25519.h"
#include "qorv/lineage_records.h"
#include "qorv/trust_chain.h"
#include "trust_directory/anchor_chain.h"
#include "trust_directory/enforcer.h"
#include "trust_directory/envelope.h"
#include "trust_directory/error.h"
#include "trust_directory/keys.h"
#include "trust_directory/maintenance.h"
#include "trust_directory/posture_store.h"
#include "trust_directory/records.h"
#include "trust_directory/shadow.h"
#include "trust_directory/signatures.h"
#include "trust_directory/verify.h"

namespace rudivir::trust_directory {

// Points after which a test child may stop itself, to prove each step crash-safe.
enum class CrashPoint : std::uint8_t {
  None,
  RecordFile,
  AnchorFile,
  Manifest,
  StagingRename,
  ShadowConfigFile,
  ShadowCandidatePair,
  RevocationLog,
};
// Stops the process with SIGKILL when it reaches `point` (never set outside tests).
void set_crash_point_for_testing(CrashPoint point);

class TrustProject {
 public:
  static std::expected<TrustProject, TrustDirError> create(const fs::path& trust_dir, const std::string& name,
                                                           const std::string& author,
                                                           const std::optional<ConstraintEnvelope>& envelope);
  static std::expected<TrustProject, TrustDirError> load(const fs::path& trust_dir, const AuthorityKeySource& source);

  TrustProject(TrustProject&&) noexcept = default;
  TrustProject& operator=(TrustProject&&) noexcept = default;

  const fs::path& trust_dir() const { return dir_; }
  const ProjectManifest& manifest() const { return manifest_; }
  const qorv::GenesisBlock& genesis() const { return genesis_; }
  const std::shared_ptr<const qorv::TrustChain>& genesis_chain() const { return genesis_chain_; }
  // Replaces the in-memory genesis chain (tests use it to present a broken one).
  void set_genesis_chain_for_testing(std::shared_ptr<const qorv::TrustChain> chain) { genesis_chain_ = std::move(chain); }
  const std::optional<std::string>& chain_tip() const { return tip_; }
  const std::optional<ConstraintEnvelope>& envelope() const { return envelope_; }
  const crypto::Ed25519PublicKey& operational_public_key() const { return operational_public_; }
  bool authority_attested() const { return authority_attested_; }
  bool armed() const { return operational_ != nullptr; }
  std::optional<TrustLevel> current_posture() const { return trust_level_from_manifest(manifest_.trust_posture); }

  // Key binding through the process trust root (`root`, none for no root).
  Status set_operational_key_hex(std::string_view text, const TrustRoot* root);
  std::expected<bool, TrustDirError> resolve_operational_key_from_env(const TrustRoot* root);
  std::optional<std::string> export_operational_key_hex() const;
  std::optional<fs::path> legacy_operational_key_path() const;
  Status check_signing_boundary(const TrustRoot* root) const;
  Status bind_operational_key(const crypto::Ed25519KeyPair& pair, const TrustRoot* root);

  std::expected<std::string, TrustDirError> record_decision(const DecisionRecord& record);
  std::expected<std::string, TrustDirError> record_milestone(const std::string& version,
                                                             const std::string& description,
                                                             const std::optional<std::string>& file_path);
  // For events without a record file; the caller holds the project lock.
  std::expected<std::string, TrustDirError> record_event_anchor(const std::string& event_type,
                                                                const std::string& record_id,
                                                                const core::Value& payload);
  std::expected<std::string, TrustDirError> sign_record_hash(const std::string& record_hash) const;

  // One allowed single step, recorded as a signed "posture_transition" anchor and
  // mirrored into the posture store.
  Status transition_posture(TrustLevel target, const std::string& reason);
  // The manifest's posture, Supervised when it holds none.
  TrustLevel posture_or_default() const { return current_posture().value_or(TrustLevel::Supervised); }
  PostureStore& posture_store() { return *posture_store_; }

  // Reads only; Io when a record directory cannot be listed.
  std::expected<VerificationReport, TrustDirError> verify() const;

  // Shadow mode: a candidate envelope evaluated beside the production one. Each
  // change writes a signed event anchor chained on the tip re-derived under the lock.
  Status enable_shadow(const ConstraintEnvelope& candidate);
  // The final report, or none when shadow mode was not active.
  std::expected<std::optional<ShadowReport>, TrustDirError> disable_shadow();
  Status shadow_promote();
  // The shadow enforcer's production verdict, else the strict enforcer's, else auto-approved.
  Verdict shadow_check(std::string_view action, const EnforcementContext& context);
  const std::shared_ptr<ShadowEnforcer>& shadow_enforcer() const { return shadow_; }
  const std::optional<ConstraintEnvelope>& shadow_candidate() const { return candidate_; }
  const std::shared_ptr<StrictEnforcer>& enforcer() const { return enforcer_; }

  // The handle's in-process mutex alone (no file lock), for callers that must keep
  // this handle's writers out while they briefly change a file themselves.
  std::unique_lock<std::mutex> lock_in_process() const { return std::unique_lock(*mutex_); }

  // Recreates missing record directories, corrects the manifest's counters and
  // reports anchors whose record file is gone; `dry_run` only reports.
  std::expected<RepairReport, TrustDirError> repair(bool dry_run);

 private:
  TrustProject() = default;

  struct ProjectLock {
    std::unique_lock<std::mutex> mutex;
    LockGuard file;
  };
  std::expected<ProjectLock, TrustDirError> lock_project();
  Status refresh();
  Status enforce(std::string_view action);
  std::expected<std::string, TrustDirError> write_anchor(std::string_view prefix, const std::string& anchor_type,
                                                         const std::string& record_id, const std::string& record_hash);
  Status write_manifest();
  // Under the project lock: writes the record file `folder`/<id>.json, its anchor, and the
  // manifest with `count` raised by one; returns the anchor id.
  template <typename Record>
  std::expected<std::string, TrustDirError> append_record(std::string_view folder, const std::string& anchor_type,
                                                          const Record& record, std::uint64_t ProjectManifest::*count);
  Status restore_shadow(const fs::path& shadow, const crypto::Ed25519PublicKey* authority);
  Status write_shadow_event(const std::string& event_type, const std::string& record_id, const core::Value& payload);

  fs::path dir_;
  ProjectManifest manifest_;
  qorv::GenesisBlock genesis_;
  crypto::Ed25519PublicKey operational_public_{};
  std::optional<ConstraintEnvelope> envelope_;
  std::shared_ptr<StrictEnforcer> enforcer_;
  std::shared_ptr<ShadowEnforcer> shadow_;
  std::optional<ConstraintEnvelope> candidate_;
  std::optional<std::string> tip_;
  std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
  std::shared_ptr<const OperationalKey> operational_;
  std::shared_ptr<const OperationalKey> authority_;
  std::shared_ptr<PostureStore> posture_store_ = std::make_shared<PostureStore>();
  std::unique_ptr<SignatureMemo> memo_ = std::make_unique<SignatureMemo>();
  // The genesis block signed with its chain-head commitment, held only by the handle
  // that created the project (none after a load); verify checks it.
  std::shared_ptr<const qorv::TrustChain> genesis_chain_;
  bool operational_key_minted_ = false;
  bool authority_attested_ = false;
};

}  // namespace rudivir::trust_directory
