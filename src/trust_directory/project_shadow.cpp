// Shadow mode of a trust project: enabling a candidate envelope beside the production
// one, disabling it with a final report, promoting the candidate to production, and
// restoring it when a project is loaded. Every change is a signed event anchor.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>

#include "core/log.h"
#include "trust_directory/canonical.h"
#include "trust_directory/envelope_compare.h"
#include "trust_directory/project.h"
#include "trust_directory/project_internal.h"

namespace rudivir::trust_directory {
namespace {

using namespace detail;

// Used by enable_shadow and shadow_promote, the two operations that sign an envelope.
// disable_shadow signs only an event anchor, so it asks for the operational key and works without
// the authority key.
TrustDirError no_authority(std::string_view operation) {
  return key_error("cannot " + std::string(operation) +
                   ": the OUT-OF-BAND authority signing key is not available in this loaded project. Re-signing a "
                   "constraint envelope requires the authority keypair, whose private half is deliberately NOT "
                   "persisted in the trust dir (store-tamper close). Perform this operation in the same process that "
                   "created the project, or supply the authority signer (issuance-key follow-up).");
}

void warn(const std::string& message) { core::log_event(core::LogLevel::Warn, kProjectTarget, message); }

// A directory made here, or one already there; a link or a file in its place is refused.
Status make_dir_nofollow(const fs::path& dir) {
  // Creating first and inspecting only on failure leaves no gap between a check and the creation.
  // The mode is narrowed by the process umask.
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  const int err = errno;
  if (err != EEXIST) return std::unexpected(TrustDirError::io_errno(err));
  struct stat st{};
  // lstat describes the entry itself, so a symbolic link is seen as a link even when it points to
  // a directory, and S_ISDIR then rejects it. stat would follow the link and accept it.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(TrustDirError::io_errno(errno));
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(TrustDirError::io("not a directory (a link is never followed): " + dir.string()));
  }
  return {};
}

// Removes the shadow directory; a link in its place is unlinked, never followed.
void remove_shadow_dir(const fs::path& shadow) {
  std::error_code ec;
  // The error_code overload reports failure without throwing. Callers treat the removal as best
  // effort: a directory that stays behind is logged and does not turn their result into an error.
  fs::remove_all(shadow, ec);
  if (ec) warn("failed to remove shadow directory: " + TrustDirError::io(ec).message);
}

// False also when the path is missing or cannot be examined. Only the last component is protected
// from link following, so a nested directory needs its parent tested as well.
bool real_dir(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Saves the shadow records as records/latest.json. Every failure is only logged, so losing these
// records never stops a disable or a promotion.
void persist_records(const fs::path& shadow, const std::vector<ShadowRecord>& records) {
  // Written only into the directories shadow mode made, never through a planted link.
  if (!real_dir(shadow) || !real_dir(shadow / "records")) {
    warn("failed to persist shadow records: " +
         TrustDirError::io("not a directory (a link is never followed): " + (shadow / "records").string()).to_string());
    return;
  }
  if (auto w = write_shadow_records(shadow / "records" / "latest.json", records); !w) {
    warn("failed to persist shadow records: " + w.error().to_string());
  }
}

core::Value text(std::string_view s) { return core::Value(s); }

}  // namespace

// Drops the anchor id and keeps only success or failure. The caller must already hold the project
// lock, as record_event_anchor does not take it.
Status TrustProject::write_shadow_event(const std::string& event_type, const std::string& record_id,
                                        const core::Value& payload) {
  auto anchor = record_event_anchor(event_type, record_id, payload);
  if (!anchor) return std::unexpected(std::move(anchor.error()));
  return {};
}

// Order matters here: the candidate is checked and signed before any file is touched, the files
// are written next, then the in-memory enforcer is replaced, and the signed event comes last.
Status TrustProject::enable_shadow(const ConstraintEnvelope& candidate) {
  if (!envelope_) {
    return std::unexpected(violation("cannot enable shadow mode: no production constraint envelope configured"));
  }
  if (!is_tighter_or_equal(candidate, *envelope_)) {
    return std::unexpected(violation("candidate envelope must be tighter than or equal to production envelope"));
  }
  if (shadow_) warn("replacing active shadow enforcer; previous records discarded");
  auto lock = lock_project();
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (!operational_) return std::unexpected(unbound_key("enable shadow mode"));
  if (!authority_) return std::unexpected(no_authority("enable shadow mode"));
  // Chained on what is on disk now: another handle may have written meanwhile.
  if (auto r = refresh(); !r) return r;
  // Signed before the directories are made, so a signing failure leaves the disk as it was.
  auto signature = sign_envelope(authority_->pair, candidate);
  if (!signature) return std::unexpected(std::move(signature.error()));
  const fs::path shadow = dir_ / "shadow";
  if (auto d = make_dir_nofollow(shadow); !d) return d;
  if (auto d = make_dir_nofollow(shadow / "records"); !d) return d;
  // The configuration goes first and the candidate pair second. A stop between them leaves
  // config.json without a candidate on a first enable, which restore_shadow recognises as
  // incomplete and removes.
  if (auto w = write_shadow_config(shadow / "config.json", ShadowConfig{}); !w) return w;
  maybe_crash(CrashPoint::ShadowConfigFile);
  if (auto w = atomic_write_pair(shadow / "candidate_envelope.json", candidate.to_json(),
                                 shadow / "candidate_envelope.sig", *signature);
      !w) {
    return w;
  }
  maybe_crash(CrashPoint::ShadowCandidatePair);
  const std::string hash = candidate.envelope_hash();
  candidate_ = candidate;
  auto built = ShadowEnforcer::build(*envelope_, candidate, ShadowConfig{});
  if (!built) return std::unexpected(std::move(built.error()));
  shadow_ = std::move(*built);
  core::ValueMap payload;
  payload.insert("action", text("shadow_enabled"));
  payload.insert("candidate_envelope_hash", text(hash));
  // The record id comes from the candidate's hash alone, so enabling the same candidate again
  // yields the same id.
  return write_shadow_event("shadow_enabled", "shadow-enable-" + hash.substr(0, kDerivedIdHashChars),
                            core::Value(std::move(payload)));
}

std::expected<std::optional<ShadowReport>, TrustDirError> TrustProject::disable_shadow() {
  // Inactive shadow mode is a success with an empty result: no lock is taken and no event is
  // written.
  if (!shadow_) return std::optional<ShadowReport>();
  // Report and records are copied out because the enforcer that holds them is gone before the
  // report is returned.
  const ShadowReport report = shadow_->report();
  const std::vector<ShadowRecord> records = shadow_->records();
  if (!operational_) return std::unexpected(unbound_key("disable shadow mode"));
  auto lock = lock_project();
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto r = refresh(); !r) return std::unexpected(std::move(r.error()));
  const fs::path shadow = dir_ / "shadow";
  persist_records(shadow, records);
  core::ValueMap payload;
  payload.insert("action", text("shadow_disabled"));
  payload.insert("total_evaluated", core::Value(report.total_evaluated));
  payload.insert("divergent_count", core::Value(report.divergent_count));
  // A rate that is NaN or infinite has no JSON number form, so an empty value is stored in its
  // place before the payload is hashed and signed.
  payload.insert("divergence_rate",
                 std::isfinite(report.divergence_rate) ? core::Value(report.divergence_rate) : core::Value());
  payload.insert("recommendation", text(recommendation_display(report.recommendation)));
  const core::Value payload_value(std::move(payload));
  // Unlike the enable and promote ids, this one is derived from the whole payload, so the counts,
  // the rate and the recommendation all influence it.
  const std::string record_id = derived_id("shadow-disable-", canonical_hash(payload_value));
  if (auto w = write_shadow_event("shadow_disabled", record_id, payload_value); !w) {
    return std::unexpected(std::move(w.error()));
  }
  // Reached only once the event is written. If that fails, the enforcer, the candidate and the
  // directory all remain, and the call can be repeated.
  shadow_.reset();
  candidate_.reset();
  remove_shadow_dir(shadow);
  return std::optional<ShadowReport>(report);
}

Status TrustProject::shadow_promote() {
  if (!shadow_) return std::unexpected(violation("cannot promote: shadow mode is not active"));
  if (!authority_) return std::unexpected(no_authority("promote a shadow candidate"));
  if (!operational_) return std::unexpected(unbound_key("promote a shadow candidate"));
  if (!candidate_) return std::unexpected(violation("cannot promote: no candidate envelope stored"));
  // The stored candidate is left in place until the promotion has taken effect, so
  // every failure below keeps shadow mode as it was.
  auto lock = lock_project();
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto r = refresh(); !r) return r;
  const ConstraintEnvelope candidate = *candidate_;
  // Built before any production file changes, so a candidate that cannot become an enforcer fails
  // here with the old envelope still in force.
  auto enforcer = StrictEnforcer::build(candidate);
  if (!enforcer) return std::unexpected(std::move(enforcer.error()));
  const fs::path shadow = dir_ / "shadow";
  persist_records(shadow, shadow_->records());
  auto signature = sign_envelope(authority_->pair, candidate);
  if (!signature) return std::unexpected(std::move(signature.error()));
  // Envelope and signature are replaced as a pair, since an envelope beside the signature of
  // another one would not verify.
  if (auto w = atomic_write_pair(dir_ / "constraint-envelope.json", candidate.to_json(),
                                 dir_ / "constraint-envelope.sig", *signature);
      !w) {
    return w;
  }
  const std::string hash = candidate.envelope_hash();
  // Memory follows the disk: a failed pair write returns above and leaves the old envelope and
  // enforcer in use.
  envelope_ = candidate;
  enforcer_ = std::move(*enforcer);
  shadow_.reset();
  candidate_.reset();
  core::ValueMap payload;
  payload.insert("action", text("shadow_promoted"));
  payload.insert("new_envelope_hash", text(hash));
  if (auto w = write_shadow_event("shadow_promoted", "shadow-promote-" + hash.substr(0, kDerivedIdHashChars),
                                  core::Value(std::move(payload)));
      !w) {
    return w;
  }
  remove_shadow_dir(shadow);
  return {};
}

Verdict TrustProject::shadow_check(std::string_view action, const EnforcementContext& context) {
  // Takes the in-process mutex only, so a check neither waits for the file lock nor reads the
  // disk. The mutex is not recursive: a thread that holds lock_in_process must not call this.
  std::lock_guard lock(*mutex_);
  if (shadow_) return shadow_->evaluate(action, context);
  if (enforcer_) return enforcer_->check_verdict(action, context);
  return Verdict::AutoApproved;
}

// Loading: settles an interrupted candidate change, cleans up a shadow directory that
// is incomplete or has no production envelope beside it, and otherwise rebuilds the
// shadow enforcer from the stored configuration and the verified candidate.
Status TrustProject::restore_shadow(const fs::path& shadow, const crypto::Ed25519PublicKey* authority) {
  // For states that end shadow mode but let the load continue: the reason is logged, the directory
  // removed, and the caller returns success. Errors returned directly fail the restore instead and
  // keep the files.
  auto clean_up = [&](const std::string& why) {
    warn(why);
    remove_shadow_dir(shadow);
  };
  const fs::path config_file = shadow / "config.json";
  const fs::path candidate_file = shadow / "candidate_envelope.json";
  const fs::path candidate_sig = shadow / "candidate_envelope.sig";
  // Settling an interrupted pair write needs the authority key, so without one the files are left
  // untouched here.
  if (authority) {
    if (auto r = recover_pending_pair(candidate_file, candidate_sig, *authority); !r) return r;
  }
  std::error_code ec;
  // A missing signature file is not counted as incomplete. It is dealt with when the signature is
  // read below.
  if (!fs::exists(config_file, ec) || !fs::exists(candidate_file, ec)) {
    clean_up("incomplete shadow directory, cleaning up");
    return {};
  }
  auto config = read_shadow_config(config_file);
  if (!config) return std::unexpected(std::move(config.error()));
  auto text_bytes = read_file_nofollow(candidate_file);
  if (!text_bytes) return std::unexpected(std::move(text_bytes.error()));
  auto candidate = ConstraintEnvelope::from_json(*text_bytes);
  if (!candidate) return std::unexpected(TrustDirError::serialization(candidate.error()));
  // A complete shadow directory without a key is an error, not a clean-up, because the candidate
  // cannot be verified.
  if (!authority) {
    return std::unexpected(key_error(
        "shadow state present without a production constraint envelope \u2014 cannot resolve the authority key to "
        "verify the candidate (fails closed)"));
  }
  auto signature = read_signature_file(candidate_sig, "shadow candidate envelope");
  if (!signature) return std::unexpected(std::move(signature.error()));
  // Nothing from the candidate reaches the enforcer before this check passes.
  if (auto ok = verify_envelope_signature(*candidate, *authority, *signature); !ok) return ok;
  if (!envelope_) {
    clean_up("shadow directory exists but no production envelope, cleaning up");
    return {};
  }
  auto built = ShadowEnforcer::build(*envelope_, *candidate, *config);
  if (!built) {
    clean_up("failed to restore shadow enforcer, disabling shadow mode: " + built.error().to_string());
    return {};
  }
  // The candidate is moved only after build has used it. Both members are set together because
  // shadow_promote requires both. Saved records are not read back here.
  shadow_ = std::move(*built);
  candidate_ = std::move(*candidate);
  return {};
}

}  // namespace rudivir::trust_directory
