/*
 * Judges outbound effects against a constraint envelope and the delegate's posture, and builds the
 * runtime that carries this judgement. Both check functions go through evaluate; the asynchronous
 * one also appends the decision to the audit chain before it answers, and a failed append lowers
 * the egress posture and turns the answer into a denial. compose ties the pieces together: it
 * verifies a fresh genesis record, seeds the envelope from the proof and gives the interceptor the
 * same audit chain and posture cell that the returned runtime holds. The closing functions refuse
 * set-ups that would split the verdict authority, the ledger or the spec version.
 */
#include "governed_runtime/egress_interceptor.h"

#include <fmt/format.h>

#include "core/json_writer.h"
#include "core/log.h"
#include "delegate/lifecycle.h"
#include "qorv/keys.h"
#include "utf8/utf8.h"

namespace rudivir::governed_runtime {

namespace {

// The view points into storage, so the caller's string must outlive each use of it.
std::string_view subject_of(const morvel::OutboundEffect& effect, std::string& storage) {
  storage = effect.target();
  return storage;
}

// The caller sees only a fixed code; the detailed reason stays in the verdict and reaches the
// audit record. A hold is also a denial, told apart by its own code.
morvel::OutboundVerdict verdict_code(const EgressVerdict& v) {
  switch (v.kind) {
    case EgressVerdict::Kind::Allow: return morvel::OutboundVerdict::allowed();
    case EgressVerdict::Kind::Hold: return morvel::OutboundVerdict::denied(std::string(kEgressHeld));
    case EgressVerdict::Kind::Deny: break;
  }
  // Deny leaves the switch to land here, so a kind outside the enum is denied as well.
  return morvel::OutboundVerdict::denied(std::string(kEgressDenied));
}

std::string_view verdict_word(EgressVerdict::Kind kind) {
  switch (kind) {
    case EgressVerdict::Kind::Allow: return "allow";
    case EgressVerdict::Kind::Hold: return "hold";
    case EgressVerdict::Kind::Deny: break;
  }
  return "deny";
}

core::JsonText decision_record(std::string_view action, PostureLevel posture, const EgressVerdict& v) {
  std::string out;
  core::JsonWriter w(out);
  w.begin_object();
  w.key("event");
  w.string("delegate.egress.decision");
  w.key("action");
  w.string(action);
  w.key("posture");
  w.string(governance::posture_text(posture));
  w.key("verdict");
  w.string(verdict_word(v.kind));
  w.key("audit_detail");
  // An allow verdict carries no reason, so the detail is null and not an empty string.
  if (v.kind == EgressVerdict::Kind::Allow) {
    w.null();
  } else {
    w.string(v.reason);
  }
  w.end_object();
  return *core::JsonText::parse(out);
}

}  // namespace

GovernedEgressInterceptor::GovernedEgressInterceptor(qorv::ConstraintEnvelope envelope,
                                                     std::shared_ptr<delegate::AuditChainEngine> audit,
                                                     delegate::DelegateId delegate_id,
                                                     std::shared_ptr<PostureCell> delegate_posture)
    : envelope_(std::move(envelope)),
      audit_(std::move(audit)),
      delegate_id_(delegate_id),
      delegate_posture_(std::move(delegate_posture)) {
  // Must read the member envelope_, because the parameter of nearly the same name has already been
  // moved from.
  auto limiter = qorv::RateLimiter::for_envelope(envelope_, false);
  if (limiter) {
    limiter_.emplace(std::move(*limiter));
  } else {
    // A constructor has no result to return, so the error text is kept and evaluate denies with it
    // on each call that has a target.
    limiter_error_ = limiter.error().to_string();
  }
}

// The tighter of the two levels wins: Supervised (2) against Delegated (5) gives Supervised. A
// missing delegate cell counts as PseudoAgent, the tightest. The cells are read on each call, so a
// change takes effect at the next decision.
PostureLevel GovernedEgressInterceptor::effective_posture() const {
  const PostureLevel live = egress_posture_.get();
  const PostureLevel own = delegate_posture_ ? delegate_posture_->get() : PostureLevel::PseudoAgent;
  return std::min(live, own);
}

// Takes the posture as an argument so that check_async can record the very level the verdict was
// based on.
EgressVerdict GovernedEgressInterceptor::evaluate(PostureLevel posture, morvel::OutboundEffectKind kind,
                                                  std::string_view subject) const {
  const std::string_view operation = morvel::effect_kind_text(kind);
  const std::string_view trimmed = utf8::trim_white_space(subject);
  // A target of nothing but white space is denied here, before the limiter or the envelope is
  // consulted.
  if (trimmed.empty())
    return {EgressVerdict::Kind::Deny,
            fmt::format("unmapped egress effect kind={} action='{}': no governable operation — fail-closed Deny",
                        operation, subject)};
  const std::string action = fmt::format("{}:{}", operation, trimmed);
  qorv::EnvelopeDecision decision;
  if (!limiter_) {
    decision = qorv::EnvelopeDecision::deny("evaluation",
                                            "constraint evaluation failed (fail-closed): " + limiter_error_);
  } else {
    // Built with the JSON writer so that a quote or backslash in the target is escaped and cannot
    // change the shape of the object.
    std::string context;
    core::JsonWriter w(context);
    w.begin_object();
    w.key("operation");
    w.string(action);
    w.end_object();
    decision = qorv::evaluate_with_rate_limit(envelope_, *limiter_, *core::JsonText::parse(context));
  }
  // The floor's hold replaces only an objection-free result.
  if (posture == PostureLevel::PseudoAgent && decision.kind == qorv::EnvelopeDecision::Kind::NoObjection)
    decision = qorv::EnvelopeDecision::hold(
        "posture", "delegate at posture floor 'pseudo_agent' (L1) — every egress effect requires human approval");
  // By now a PseudoAgent posture has turned a clear result into a hold, so Allow is reached only
  // from Supervised upwards. Deny and hold reasons from the envelope pass through with their own
  // dimension.
  switch (decision.kind) {
    case qorv::EnvelopeDecision::Kind::NoObjection: return {EgressVerdict::Kind::Allow, {}};
    case qorv::EnvelopeDecision::Kind::Deny:
      return {EgressVerdict::Kind::Deny,
              fmt::format("egress {}: DENIED on dimension '{}' — {}", action, decision.dimension, decision.reason)};
    case qorv::EnvelopeDecision::Kind::Hold:
      return {EgressVerdict::Kind::Hold,
              fmt::format("egress {}: HELD on dimension '{}' — {}", action, decision.dimension, decision.reason)};
    case qorv::EnvelopeDecision::Kind::Block: break;
  }
  // A block ends as a Deny verdict too, and its text names no dimension.
  return {EgressVerdict::Kind::Deny, fmt::format("egress {}: BLOCKED — {}", action, decision.reason)};
}

// Gives the verdict alone: it appends no audit record and leaves the posture as it is, unlike
// check_async.
std::expected<morvel::OutboundVerdict, morvel::MorvelError> GovernedEgressInterceptor::check(
    const morvel::OutboundEffect& effect) const {
  std::string subject;
  return verdict_code(evaluate(effective_posture(), effect.kind, subject_of(effect, subject)));
}

boost::asio::awaitable<std::expected<morvel::OutboundVerdict, morvel::MorvelError>>
GovernedEgressInterceptor::check_async(const morvel::OutboundEffect& effect) const {
  // Read once, ahead of the first suspension, so the verdict and its record agree even if the
  // posture changes while the append is pending.
  const PostureLevel posture = effective_posture();
  std::string subject;
  const EgressVerdict verdict = evaluate(posture, effect.kind, subject_of(effect, subject));
  // The action recorded is the target as the effect gave it, without the kind prefix that evaluate
  // puts in its reasons.
  core::JsonText record = decision_record(subject, posture, verdict);  // named: GCC 12 and coroutine temporaries
  const auto attested = co_await audit_->append(std::move(record));
  std::expected<morvel::OutboundVerdict, morvel::MorvelError> result = verdict_code(verdict);
  // The verdict goes out only once its record is on the chain.
  if (attested) co_return result;

  // The decision cannot be attested: drop to the Pseudo floor and refuse.
  {
    // Held across the change and its record, so two failed appends cannot interleave. The later
    // one finds PseudoAgent already set and records that as its starting level.
    auto guard = co_await posture_lock_.lock();
    // The downgrade stands whether or not its own record can be written.
    const PostureLevel from = egress_posture_.get();
    // The old level has to be read before this line, or the record would show PseudoAgent as the
    // level it came from.
    egress_posture_.set(PostureLevel::PseudoAgent);
    const delegate::PostureDowngradeCause cause{delegate::PostureDowngradeCause::Kind::AuditFailure,
                                                attested.error().to_string()};
    core::JsonText downgrade = delegate::posture_downgrade_record(delegate_id_, from, cause);
    const auto second = co_await audit_->append(std::move(downgrade));
    if (!second)
      core::log_event(
          core::LogLevel::Error, "rudivir_governed_runtime::egress",
          "governed egress posture downgrade APPLIED to the Pseudo floor, but the downgrade's OWN attestation append "
          "FAILED -- 'downgrade applied, attestation missing'. Egress is fail-closed at Pseudo; the downgrade audit "
          "record is MISSING from the spine chain (P5 correlated-failure window).",
          {{"error", second.error().to_string()}});
  }
  // Replaces whatever was decided, so an effect that was allowed or held is denied when its record
  // could not be written.
  result = morvel::OutboundVerdict::denied(std::string(kEgressDenied));
  co_return result;
}

// Each step needs the result of the one before, and the first failure ends the call with its text
// wrapped in a GovernedRuntimeError, before an interceptor exists.
std::expected<GovernedRuntime, GovernedRuntimeError> GovernedRuntime::compose(
    qorv::ConstraintEnvelope envelope, std::string spec_version, std::shared_ptr<delegate::AuditChainEngine> audit) {
  auto keys = qorv::generate_keypair();
  if (!keys) return std::unexpected(GovernedRuntimeError{keys.error().to_string()});
  delegate::GenesisRecord genesis;
  genesis.block.org_id = "governed-runtime";
  genesis.block.public_key_hex = qorv::to_hex(crypto::ByteView(keys->public_key));
  genesis.block.created_at = core::Timestamp::now();
  genesis.spec_version = spec_version;
  auto proof = delegate::verify_genesis(genesis, *keys);
  if (!proof) return std::unexpected(GovernedRuntimeError{proof.error().message()});
  if (auto ok = check_proof_spec_version(*proof, spec_version); !ok) return std::unexpected(std::move(ok.error()));
  // A chain passed in is used as it is; only a null one is replaced, by a new chain whose id is
  // the spec version.
  if (!audit) audit = std::make_shared<delegate::AuditChainEngine>(delegate::ChainId{spec_version});
  auto id = qorv::new_record_id();
  if (!id) return std::unexpected(GovernedRuntimeError{id.error().to_string()});
  // The cell starts at the floor, so effects the envelope does not object to are held until the
  // level is raised. Runtime and interceptor share it, so a raise through one is seen by the
  // other.
  auto posture = std::make_shared<PostureCell>(PostureLevel::PseudoAgent);
  auto interceptor = std::make_shared<GovernedEgressInterceptor>(
      delegate::genesis_seeded_envelope(*proof, std::move(envelope)), audit, delegate::DelegateId{*id}, posture);
  // The moves come last because the interceptor needed its own copies of both pointers above.
  return GovernedRuntime{std::move(audit), std::move(posture), std::move(interceptor)};
}

std::expected<void, GovernedRuntimeError> refuse_second_interceptor(
    const std::shared_ptr<const morvel::OutboundEffectInterceptor>& existing) {
  if (!existing) return {};
  return std::unexpected(GovernedRuntimeError{
      "runner already carries an outbound interceptor: a governed runtime installs its OWN sole spine egress "
      "interceptor as the single verdict authority -- pass a BARE TaodRunner (no "
      "with_outbound_interceptor), refused fail-closed so a second verdict authority cannot govern the same runtime"});
}

// Compares the pointers, not the contents: a separate store holding the same entries is still
// refused.
std::expected<void, GovernedRuntimeError> refuse_split_ledger(const std::shared_ptr<qorv::InMemoryLedger>& connector_store,
                                                              const delegate::AuditChainEngine& spine) {
  if (connector_store == spine.ledger()) return {};
  return std::unexpected(GovernedRuntimeError{
      "split-ledger connector refused: a connector's audit store is not the spine AuditChainEngine's backing ledger "
      "-- its attestations would land off the single spine chain, refused fail-closed"});
}

// The versions must match as exact text, so "1.0" and "1.0.0" would be a mismatch.
std::expected<void, GovernedRuntimeError> check_proof_spec_version(const delegate::RehydrationProof& proof,
                                                                   std::string_view declared) {
  if (proof.spec_version() == declared) return {};
  return std::unexpected(spec_version_refusal(proof.spec_version(), declared));
}

GovernedRuntimeError spec_version_refusal(std::string_view proof_version, std::string_view declared) {
  return GovernedRuntimeError{fmt::format(
      "genesis-proof spec-version mismatch: the RehydrationProof was minted under spec version {} but the Delegate "
      "declares spec version {} -- the verified genesis does not authorise governing this Delegate, refused "
      "fail-closed",
      proof_version, declared)};
}

}  // namespace rudivir::governed_runtime
