#include "trust_directory/project.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>

#include "core/log.h"
#include "core/uuid.h"
#include "crypto/hex.h"
#include "crypto/sha.h"
#include "qorv/keys.h"
#include "qorv/posture_machine.h"
#include "trust_directory/canonical.h"
#include "trust_directory/project_internal.h"
#include "utf8/utf8.h"

namespace rudivir::trust_directory {
namespace {
std::atomic<CrashPoint> g_crash_point{CrashPoint::None};
}  // namespace

namespace detail {
void maybe_crash(CrashPoint point) {
  if (g_crash_point.load(std::memory_order_relaxed) == point) ::raise(SIGKILL);
}

TrustDirError qorv_error(std::string text) { return TrustDirError::of(TrustDirError::Kind::Qorv, std::move(text)); }
TrustDirError key_error(std::string text) { return TrustDirError::of(TrustDirError::Kind::KeyNotFound, std::move(text)); }
TrustDirError violation(std::string text) {
  return TrustDirError::of(TrustDirError::Kind::ConstraintViolation, std::move(text));
}

TrustDirError unbound_key(std::string_view operation) {
  return key_error(
      "cannot " + std::string(operation) +
      ": the OPERATIONAL signing key is not available in this loaded project. Signing chain / anchor / decision "
      "artifacts requires the operational keypair, whose private half is deliberately NOT persisted in the trust dir "
      "(store-tamper close). Supply it out-of-band: set " +
      std::string(kOperationalKeyFileEnv) + " to a 0600 key file (preferred) or " + std::string(kOperationalKeyEnv) +
      " to the hex key that TrustProject.export_operational_key_hex() returned at creation, or call "
      "TrustProject.set_operational_key_hex() in-process.");
}

}  // namespace detail

namespace {
using namespace detail;

constexpr std::string_view kTarget = kProjectTarget;

bool exists_following(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Creates the directory; owner-only bits are set on a descriptor opened without
// following links, so a planted link cannot redirect the chmod.
Status make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(TrustDirError::io(ec));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fchmod(fd, 0700);
    ::close(fd);
  }
  return {};
}

qorv::GenesisBlock new_genesis(const std::string& name, const crypto::Ed25519PublicKey& key) {
  qorv::GenesisBlock g;
  g.org_id = name;
  g.public_key_hex = crypto::hex_encode(key);
  g.created_at = core::Timestamp::now();
  g.constraints.allow_network = true;
  g.constraints.allow_state_mutation = true;
  g.constraints.max_context_tokens = 16384;
  return g;
}

std::expected<crypto::Ed25519KeyPair, TrustDirError> mint_key() {
  auto pair = qorv::generate_keypair();
  if (!pair) return std::unexpected(qorv_error(pair.error().to_string()));
  return *pair;
}

// renameat2(RENAME_NOREPLACE): a directory planted at the target after the existence
// check is never replaced.
Status rename_noreplace(const fs::path& from, const fs::path& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
#else
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 1u) != 0) {
#endif
    return std::unexpected(TrustDirError::io_errno(errno));
  }
  return {};
}

std::string display_tip(const std::optional<std::string>& tip) { return tip.value_or("<none>"); }

}  // namespace

void set_crash_point_for_testing(CrashPoint point) { g_crash_point.store(point); }

// ---- creation ------------------------------------------------------------------

std::expected<TrustProject, TrustDirError> TrustProject::create(const fs::path& dir, const std::string& name,
                                                                const std::string& author,
                                                                const std::optional<ConstraintEnvelope>& envelope) {
  if (exists_following(dir)) return std::unexpected(TrustDirError::io("trust directory already exists: " + dir.string()));
  if (!dir.has_filename() || dir == dir.root_path()) {
    return std::unexpected(TrustDirError::io("trust directory has no parent for staging"));
  }
  // Refused before anything is made on disk.
  if (name.empty()) return std::unexpected(qorv_error("organization ID must not be empty"));
  const fs::path parent = dir.has_parent_path() ? dir.parent_path() : fs::path(".");
  const std::string last = dir.filename().string();
  const bool plain = last != "." && last != ".." && utf8::is_valid(last);
  const fs::path staging = parent / ("." + (plain ? last : std::string("trust")) + ".creating");

  auto operational = mint_key();
  if (!operational) return std::unexpected(std::move(operational.error()));
  auto authority = mint_key();
  if (!authority) return std::unexpected(std::move(authority.error()));
  auto op_key = std::make_shared<const OperationalKey>(*operational);
  auto auth_key = std::make_shared<const OperationalKey>(*authority);
  crypto::Ed25519KeyPair wipe{};
  *operational = wipe;
  *authority = wipe;

  // A leftover from a crashed attempt is removed (never through a link) and the
  // staging directory made afresh and exclusively.
  remove_path_best_effort(staging);
  if (::mkdir(staging.c_str(), 0777) != 0) return std::unexpected(TrustDirError::io_errno(errno));

  TrustProject p;
  auto build = [&]() -> Status {
    for (const char* sub : {"decisions", "milestones", "anchors", "chains", "delegates", "holds", "mirror/execution",
                            "mirror/escalation", "mirror/intervention"}) {
      std::error_code ec;
      fs::create_directories(staging / sub, ec);
      if (ec) return std::unexpected(TrustDirError::io(ec));
    }
    if (auto k = make_private_dir(staging / "keys"); !k) return k;
    if (auto w = atomic_write(staging / "keys/public.key", crypto::hex_encode(op_key->pair.public_key)); !w) return w;
    if (auto w = atomic_write(staging / "keys/authority.pub", crypto::hex_encode(auth_key->pair.public_key)); !w) {
      return w;
    }
    p.genesis_ = new_genesis(name, op_key->pair.public_key);
    // The genesis block signed in memory with its first chain-head commitment; only the
    // public half of the key stays in the chain once it is signed.
    qorv::TrustChain chain;
    chain.keys = op_key->pair;
    chain.genesis = p.genesis_;
    auto signed_chain = qorv::sign_genesis(std::move(chain));
    if (!signed_chain) return std::unexpected(qorv_error(signed_chain.error().to_string()));
    signed_chain->keys.seed = crypto::Ed25519Seed{};
    p.genesis_chain_ = std::make_shared<const qorv::TrustChain>(std::move(*signed_chain));
    if (auto w = write_json_file(staging / "genesis.json", p.genesis_); !w) return w;
    auto sig = sign_genesis_authority(auth_key->pair, p.genesis_);
    if (!sig) return std::unexpected(std::move(sig.error()));
    if (auto w = atomic_write(staging / "genesis-authority.sig", *sig); !w) return w;
    if (envelope) {
      if (auto w = atomic_write(staging / "constraint-envelope.json", envelope->to_json()); !w) return w;
      auto env_sig = sign_envelope(auth_key->pair, *envelope);
      if (!env_sig) return std::unexpected(std::move(env_sig.error()));
      if (auto w = atomic_write(staging / "constraint-envelope.sig", *env_sig); !w) return w;
    }
    p.manifest_ = ProjectManifest::create(name, author);
    if (auto w = write_json_file(staging / "manifest.json", p.manifest_); !w) return w;
    maybe_crash(CrashPoint::StagingRename);
    return rename_noreplace(staging, dir);
  };
  if (auto built = build(); !built) {
    remove_path_best_effort(staging);
    return std::unexpected(std::move(built.error()));
  }
  p.dir_ = dir;
  p.operational_public_ = op_key->pair.public_key;
  p.operational_ = std::move(op_key);
  p.authority_ = std::move(auth_key);
  p.operational_key_minted_ = true;
  p.authority_attested_ = true;
  if (envelope) {
    auto enforcer = StrictEnforcer::build(*envelope);
    if (!enforcer) return std::unexpected(std::move(enforcer.error()));
    p.envelope_ = envelope;
    p.enforcer_ = std::move(*enforcer);
  }
  return p;
}

// ---- loading -------------------------------------------------------------------

std::expected<TrustProject, TrustDirError> TrustProject::load(const fs::path& dir, const AuthorityKeySource& source) {
  if (!exists_following(dir)) return std::unexpected(TrustDirError::io("trust directory not found: " + dir.string()));
  TrustProject p;
  p.dir_ = dir;
  auto manifest = read_json_file<ProjectManifest>(dir / "manifest.json");
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  p.manifest_ = std::move(*manifest);
  if (exists_following(dir / "keys/private.key")) {
    core::log_event(
        core::LogLevel::Warn, kTarget,
        "LEGACY operational private key present in the trust directory. This file is no longer read, but it still "
        "contains this project's genuine signing key: anyone who can READ the trust directory can use it to forge "
        "chain / anchor / decision artifacts that verification accepts. Archive it somewhere the store-tamperer "
        "cannot read (it is likely the only copy of the operational signer \u2014 see TRUSTDIR_OPERATIONAL_KEY_FILE), "
        "then DELETE it from the trust directory. It is deliberately not removed automatically.",
        {{"path", (dir / "keys/private.key").string()}});
  }
  auto genesis = read_json_file<qorv::GenesisBlock>(dir / "genesis.json");
  if (!genesis) return std::unexpected(std::move(genesis.error()));
  p.genesis_ = std::move(*genesis);
  {
    auto bytes = crypto::hex_decode(trim(p.genesis_.public_key_hex));
    if (!bytes) {
      return std::unexpected(qorv_error("genesis public_key_hex is not valid hex: " + bytes.error().to_string()));
    }
    if (bytes->size() != 32) {
      return std::unexpected(qorv_error("genesis public_key_hex has wrong length: expected 32, got " +
                                        std::to_string(bytes->size())));
    }
    if (!crypto::ed25519_point_decompresses(*bytes)) {
      return std::unexpected(
          qorv_error("genesis public_key_hex is not a valid Ed25519 point: Cannot decompress Edwards point"));
    }
    std::copy(bytes->begin(), bytes->end(), p.operational_public_.begin());
  }

  const fs::path env_file = dir / "constraint-envelope.json";
  const fs::path env_sig = dir / "constraint-envelope.sig";
  std::optional<crypto::Ed25519PublicKey> authority;
  const bool had_envelope = exists_following(env_file);
  if (had_envelope) {
    auto key = resolve_authority_key(source);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) {
      return std::unexpected(key_error(
          "authority verifying key not resolved out-of-band (set " + std::string(kAuthorityPubkeyEnv) +
          " or supply a resolver): constraint enforcement fails closed rather than trusting a store-readable key "
          "(store-tamper close)"));
    }
    authority = **key;
    if (auto r = recover_pending_pair(env_file, env_sig, *authority); !r) return std::unexpected(std::move(r.error()));
  }
  if (!exists_following(env_file)) {
    p.authority_attested_ = check_genesis_authority(dir, p.genesis_, source);
  } else {
    auto text = read_file_nofollow(env_file);
    if (!text) return std::unexpected(std::move(text.error()));
    auto envelope = ConstraintEnvelope::from_json(*text);
    if (!envelope) return std::unexpected(TrustDirError::serialization(envelope.error()));
    if (!authority) {
      return std::unexpected(
          key_error("internal: authority key unexpectedly absent for an envelope-bearing project (fails closed)"));
    }
    auto genesis_sig = read_signature_file(dir / "genesis-authority.sig", "genesis authority");
    if (!genesis_sig) return std::unexpected(std::move(genesis_sig.error()));
    if (auto ok = verify_genesis_authority(p.genesis_, *authority, *genesis_sig); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    auto signature = read_signature_file(env_sig, "constraint envelope");
    if (!signature) return std::unexpected(std::move(signature.error()));
    auto enforcer = StrictEnforcer::build_signed(*envelope, *authority, *signature);
    if (!enforcer) return std::unexpected(std::move(enforcer.error()));
    p.envelope_ = std::move(*envelope);
    p.enforcer_ = std::move(*enforcer);
    p.authority_attested_ = true;
  }

  auto chain = AnchorChain::derive(dir / "anchors", p.operational_public_, p.memo_.get());
  if (!chain) return std::unexpected(std::move(chain.error()));
  core::log_event(core::LogLevel::Debug, kTarget, "derived the audit chain tip from the signed anchor set",
                  {{"chain_len", chain->chain_len}, {"excluded", chain->excluded.size()}});
  if (!chain->excluded.empty()) {
    core::log_event(core::LogLevel::Warn, kTarget,
                    "anchors/ holds file(s) that do not parse or are not signed by this project's operational key; "
                    "they are NOT part of the audit chain and cannot re-point its tip. `verify` reports each one.",
                    {{"excluded", chain->excluded.size()}});
  }
  if (p.manifest_.last_anchor_id != chain->tip) {
    const std::string manifest_tip = display_tip(p.manifest_.last_anchor_id);
    const std::string derived_tip = display_tip(chain->tip);
    core::log_event(core::LogLevel::Warn, kTarget,
                    "manifest.last_anchor_id disagrees with the tip derived from the signed anchor set. The DERIVED "
                    "tip is authoritative; the manifest value is ignored. `verify` reports this as "
                    "manifest_tip_mismatch.",
                    {{"manifest_tip", manifest_tip}, {"derived_tip", derived_tip}});
  }
  p.tip_ = chain->tip;

  if (exists_following(dir / "session.json")) {
    if (auto lock = acquire_lock(dir / "session.lock", std::chrono::seconds(0))) {
      core::log_event(core::LogLevel::Warn, kTarget, "detected abandoned session file, cleaning up");
      std::error_code ec;
      fs::remove(dir / "session.json", ec);
    } else {
      core::log_event(core::LogLevel::Info, kTarget, "active session detected from another process");
    }
  }

  if (exists_following(dir / "shadow")) {
    if (auto r = p.restore_shadow(dir / "shadow", authority ? &*authority : nullptr); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  return p;
}

// ---- keys ----------------------------------------------------------------------

Status TrustProject::check_signing_boundary(const TrustRoot* root) const {
  if (!root) {
    return std::unexpected(violation(
        "an OPERATIONAL signing key is available to this process but no trust root is configured, so binding it to " +
        dir_.string() +
        " is REFUSED. Without a boundary the signer would be bound to whatever directory was named \u2014 including "
        "one an agent fabricated with this project's operational PUBLIC key in its genesis block, which is public by "
        "design. Set " +
        std::string(kTrustDirEnv) +
        " to the trust directory this process may sign into (the exact project directory, not a parent of it)."));
  }
  auto checked = root->check(dir_, root->multi_project() ? RootMode::Subtree : RootMode::Exact);
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (!authority_attested_) {
    return std::unexpected(violation(
        "refusing to bind the operational signing key to " + dir_.string() +
        ": its genesis block carries no authority signature this process could verify out-of-band, so nothing "
        "outside the store attests to the operational public key it declares. Pin the project's authority key (" +
        std::string(kAuthorityPubkeyEnv) +
        ") so the binding can be checked; TrustProject.create() wrote the value and it is also persisted at "
        "keys/authority.pub for an operator to capture once, out-of-band."));
  }
  return {};
}

Status TrustProject::bind_operational_key(const crypto::Ed25519KeyPair& pair, const TrustRoot* root) {
  if (auto ok = check_signing_boundary(root); !ok) return ok;
  if (pair.public_key != operational_public_) {
    return std::unexpected(key_error(
        "the supplied operational signer does not match this project's operational verifying key, derived from the "
        "genesis block (authority-bound for an envelope-bearing project; store-derived for an envelope-less one). "
        "Refusing to bind a foreign signing key \u2014 its signatures would fail verification."));
  }
  operational_ = std::make_shared<const OperationalKey>(pair);
  operational_key_minted_ = false;
  return {};
}

Status TrustProject::set_operational_key_hex(std::string_view text, const TrustRoot* root) {
  auto pair = parse_operational_key_hex(trim(text), "the caller-supplied hex key");
  if (!pair) return std::unexpected(std::move(pair.error()));
  OperationalKey holder(*pair);  // wiped on every path
  *pair = crypto::Ed25519KeyPair{};
  return bind_operational_key(holder.pair, root);
}

std::expected<bool, TrustDirError> TrustProject::resolve_operational_key_from_env(const TrustRoot* root) {
  auto pair = trust_directory::resolve_operational_key_from_env();
  if (!pair) return std::unexpected(std::move(pair.error()));
  if (!*pair) return false;
  OperationalKey holder(**pair);
  **pair = crypto::Ed25519KeyPair{};
  if (auto ok = bind_operational_key(holder.pair, root); !ok) return std::unexpected(std::move(ok.error()));
  return true;
}

std::optional<std::string> TrustProject::export_operational_key_hex() const {
  if (!operational_key_minted_ || !operational_) return std::nullopt;
  return crypto::hex_encode(operational_->pair.seed);
}

std::optional<fs::path> TrustProject::legacy_operational_key_path() const {
  const fs::path path = dir_ / "keys/private.key";
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return path;
  if (errno == ENOENT) return std::nullopt;
  core::log_event(core::LogLevel::Warn, kTarget,
                  "the legacy operational key path " + path.string() + " could not be inspected: " +
                      TrustDirError::io_errno(errno).message +
                      ". Reporting it as PRESENT: a path this process cannot stat is not evidence that the legacy "
                      "signing key is absent, and `None` here is an affirmative all-clear.");
  return path;
}

// ---- the write road ------------------------------------------------------------

std::expected<TrustProject::ProjectLock, TrustDirError> TrustProject::lock_project() {
  std::unique_lock mutex(*mutex_);
  auto file = acquire_lock(dir_ / ".lock", kProjectLockTimeout);
  if (!file) return std::unexpected(std::move(file.error()));
  return ProjectLock{std::move(mutex), std::move(*file)};
}

Status TrustProject::refresh() {
  auto manifest = read_json_file<ProjectManifest>(dir_ / "manifest.json");
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  manifest_ = std::move(*manifest);
  auto chain = AnchorChain::derive(dir_ / "anchors", operational_public_, memo_.get());
  if (!chain) return std::unexpected(std::move(chain.error()));
  tip_ = chain->tip;
  return {};
}

Status TrustProject::enforce(std::string_view action) {
  if (!enforcer_) return {};
  if (enforcer_->check_verdict(action, {}) == Verdict::Blocked) {
    return std::unexpected(violation("action blocked by enforcer: " + std::string(action)));
  }
  return {};
}

std::expected<std::string, TrustDirError> TrustProject::sign_record_hash(const std::string& record_hash) const {
  if (!operational_) return std::unexpected(unbound_key("sign an audit anchor"));
  return sign_hex(operational_->pair, record_hash);
}

std::expected<std::string, TrustDirError> TrustProject::write_anchor(std::string_view prefix,
                                                                     const std::string& anchor_type,
                                                                     const std::string& record_id,
                                                                     const std::string& record_hash) {
  AnchorRecord anchor;
  anchor.anchor_id = derive_anchor_id(prefix, record_hash, tip_);
  auto signature = sign_record_hash(record_hash);
  if (!signature) return std::unexpected(std::move(signature.error()));
  anchor.anchor_type = anchor_type;
  anchor.parent_anchor_id = tip_;
  anchor.record_id = record_id;
  anchor.record_hash = record_hash;
  anchor.signature = std::move(*signature);
  anchor.created_at = core::Timestamp::now();
  if (auto w = write_json_file(dir_ / "anchors" / (anchor.anchor_id + ".json"), anchor); !w) {
    return std::unexpected(std::move(w.error()));
  }
  memo_->store(anchor.record_hash, anchor.signature, true);
  maybe_crash(CrashPoint::AnchorFile);
  return anchor.anchor_id;
}

Status TrustProject::write_manifest() {
  auto w = write_json_file(dir_ / "manifest.json", manifest_);
  if (w) maybe_crash(CrashPoint::Manifest);
  return w;
}

template <typename Record>
std::expected<std::string, TrustDirError> TrustProject::append_record(std::string_view folder,
                                                                      const std::string& anchor_type,
                                                                      const Record& record,
                                                                      std::uint64_t ProjectManifest::*count) {
  const std::string hash = record.content_hash();
  if (auto w = write_json_file(dir_ / folder / (record.id + ".json"), record); !w) {
    return std::unexpected(std::move(w.error()));
  }
  maybe_crash(CrashPoint::RecordFile);
  auto anchor_id = write_anchor(kAnchorPrefix, anchor_type, record.id, hash);
  if (!anchor_id) return anchor_id;
  manifest_.*count += 1;
  manifest_.anchor_count += 1;
  manifest_.last_anchor_id = *anchor_id;
  manifest_.updated_at = core::Timestamp::now();
  if (auto w = write_manifest(); !w) return std::unexpected(std::move(w.error()));
  tip_ = *anchor_id;
  return anchor_id;
}

std::expected<std::string, TrustDirError> TrustProject::record_decision(const DecisionRecord& record) {
  if (auto ok = safe_record_path(record.id, kDecisionPrefix); !ok) return std::unexpected(std::move(ok.error()));
  if (!operational_) return std::unexpected(unbound_key("record a decision"));
  auto lock = lock_project();
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto r = refresh(); !r) return std::unexpected(std::move(r.error()));
  if (auto e = enforce("record_decision"); !e) return std::unexpected(std::move(e.error()));
  return append_record("decisions", "decision", record, &ProjectManifest::decision_count);
}

std::expected<std::string, TrustDirError> TrustProject::record_milestone(const std::string& version,
                                                                         const std::string& description,
                                                                         const std::optional<std::string>& file_path) {
  if (!operational_) return std::unexpected(unbound_key("record a milestone"));
  std::optional<std::string> file_hash;
  if (file_path) {
    auto bytes = read_file_nofollow(*file_path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    file_hash = crypto::sha256_hex(std::string_view(*bytes));
  }
  MilestoneRecord milestone =
      MilestoneRecord::create(version, description, file_path, std::move(file_hash), core::Timestamp::now());
  auto lock = lock_project();
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto r = refresh(); !r) return std::unexpected(std::move(r.error()));
  if (auto e = enforce("record_milestone"); !e) return std::unexpected(std::move(e.error()));
  return append_record("milestones", "milestone", milestone, &ProjectManifest::milestone_count);
}

std::expected<std::string, TrustDirError> TrustProject::record_event_anchor(const std::string& event_type,
                                                                            const std::string& record_id,
                                                                            const core::Value& payload) {
  auto hash = try_canonical_hash(payload);
  if (!hash) return std::unexpected(qorv_error(hash.error().message));
  if (!operational_) return std::unexpected(unbound_key("sign an audit anchor"));
  auto anchor_id = write_anchor(kAnchorPrefix, event_type, record_id, *hash);
  if (!anchor_id) return anchor_id;
  manifest_.anchor_count += 1;
  manifest_.last_anchor_id = *anchor_id;
  manifest_.updated_at = core::Timestamp::now();
  if (auto w = write_manifest(); !w) return std::unexpected(std::move(w.error()));
  tip_ = *anchor_id;
  return anchor_id;
}

// ---- posture -------------------------------------------------------------------

Status TrustProject::transition_posture(TrustLevel target, const std::string& reason) {
  if (posture_or_default() == target) return {};
  if (!operational_) return std::unexpected(unbound_key("record a posture transition"));
  auto allowed = [](TrustLevel from, TrustLevel to) {
    const auto f = static_cast<qorv::TrustPostureLevel>(from);
    return qorv::PostureStateMachine(f).is_allowed(f, static_cast<qorv::TrustPostureLevel>(to));
  };
  const TrustLevel before = posture_or_default();
  if (!allowed(before, target)) {
    return std::unexpected(
        TrustDirError::posture_transition(std::string(trust_level_name(before)), std::string(trust_level_name(target))));
  }
  auto lock = lock_project();
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto r = refresh(); !r) return std::unexpected(std::move(r.error()));
  // Another writer may have moved the posture meanwhile: everything below is rebuilt
  // from the refreshed manifest, so two steps can never pass as one.
  const TrustLevel current = posture_or_default();
  const std::string from(trust_level_name(current));
  const std::string to(trust_level_name(target));
  if (current == target) return {};
  if (!allowed(current, target)) return std::unexpected(TrustDirError::posture_transition(from, to));
  const std::string tenant = manifest_.project_name;
  const std::string agent = manifest_.author;
  const auto store_target = static_cast<PostureNumber>(static_cast<int>(target) + 1);
  if (auto ok = posture_store_->check_transition(tenant, agent, store_target); !ok) {
    using K = PostureStoreError::Kind;
    if (ok.error().kind == K::CoolingOffActive || ok.error().kind == K::AttestedTimeUnavailable) {
      return std::unexpected(TrustDirError::posture_transition(from, to));
    }
    return std::unexpected(TrustDirError::posture_store(ok.error()));
  }
  core::ValueMap payload;
  payload.insert("from", core::Value(std::string_view(from)));
  payload.insert("to", core::Value(std::string_view(to)));
  payload.insert("reason", core::Value(std::string_view(reason)));
  const core::Value payload_value(std::move(payload));
  const std::string hash = canonical_hash(payload_value);
  auto anchor_id = write_anchor(kPostureAnchorPrefix, "posture_transition", "posture-" + from + "-to-" + to, hash);
  if (!anchor_id) return std::unexpected(std::move(anchor_id.error()));
  manifest_.trust_posture = to;
  manifest_.anchor_count += 1;
  manifest_.last_anchor_id = *anchor_id;
  manifest_.updated_at = core::Timestamp::now();
  if (auto w = write_manifest(); !w) return w;
  tip_ = *anchor_id;

  PostureRecord record;
  record.tenant_id = tenant;
  record.agent_id = agent;
  record.source = "trust_project.transition_posture";
  record.kind = "trust_project";
  record.metadata = payload_value;
  if (auto id = core::Uuid::new_v4()) record.id = *id;
  record.time = core::Timestamp::now();
  if (auto ok = posture_store_->record_posture(tenant, agent, store_target, std::move(record)); !ok) {
    core::log_event(core::LogLevel::Warn, kTarget,
                    "PostureStore.record_posture failed; manifest + audit anchor still authoritative",
                    {{"target", "trustdir.posture_store"},
                     {"error", ok.error().to_string()},
                     {"tenant_id", tenant},
                     {"agent_id", agent}});
  }
  return {};
}

}  // namespace rudivir::trust_directory
