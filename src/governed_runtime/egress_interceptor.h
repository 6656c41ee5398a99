// The governed runtime's single verdict authority over everything an agent's
// loop sends out of the process: each outbound effect is judged against the
// runtime's constraint envelope and its current posture, the decision is
// attested on the Delegate's audit chain before the effect may proceed, and an
// attestation that cannot be written drops the runtime to the Pseudo floor and
// refuses the effect. At the Pseudo floor every effect needs a person.
//
// Refusals reach the runner as the codes "EGRESS_HELD" and "EGRESS_DENIED";
// the reason goes to the audit record.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/async_mutex.h"
#include "delegate/audit_chain.h"
#include "delegate/ids.h"
#include "delegate/states.h"
#include "morvel/outbound_effect.h"
#include "qorv/constraint_envelope.h"
#include "qorv/envelope_check.h"

namespace rudivir::governed_runtime {

using delegate::PostureLevel;

inline constexpr std::string_view kInterceptorName = "governed_egress_interceptor";
inline constexpr std::string_view kEgressDenied = "EGRESS_DENIED";
inline constexpr std::string_view kEgressHeld = "EGRESS_HELD";

// A posture behind a short-held lock.
class PostureCell {
 public:
  explicit PostureCell(PostureLevel level = PostureLevel::PseudoAgent) : level_(level) {}
  PostureLevel get() const {
    std::lock_guard lock(mutex_);
    return level_;
  }
  void set(PostureLevel level) {
    std::lock_guard lock(mutex_);
    level_ = level;
  }

 private:
  mutable std::mutex mutex_;
  PostureLevel level_;
};

struct EgressVerdict {
  enum class Kind : std::uint8_t { Allow, Hold, Deny };
  Kind kind = Kind::Deny;
  std::string reason;  // Hold and Deny
  friend bool operator==(const EgressVerdict&, const EgressVerdict&) = default;
};

class GovernedEgressInterceptor final : public morvel::OutboundEffectInterceptor {
 public:
  GovernedEgressInterceptor(qorv::ConstraintEnvelope envelope, std::shared_ptr<delegate::AuditChainEngine> audit,
                            delegate::DelegateId delegate_id, std::shared_ptr<PostureCell> delegate_posture);

  // Synchronous, without attestation.
  std::expected<morvel::OutboundVerdict, morvel::MorvelError> check(const morvel::OutboundEffect& effect) const override;
  std::string_view name() const noexcept override { return kInterceptorName; }
  // The decision with its attestation (and, when that fails, the downgrade).
  boost::asio::awaitable<std::expected<morvel::OutboundVerdict, morvel::MorvelError>> check_async(
      const morvel::OutboundEffect& effect) const override;

  // The lower of the live egress posture and the Delegate's.
  PostureLevel effective_posture() const;
  PostureLevel egress_posture() const { return egress_posture_.get(); }
  // Moves the live egress posture (the runtime raises it once the Delegate is
  // graded); attestation failures move it back down to the floor.
  void set_egress_posture(PostureLevel level) { egress_posture_.set(level); }
  EgressVerdict evaluate(PostureLevel posture, morvel::OutboundEffectKind kind, std::string_view subject) const;

 private:
  qorv::ConstraintEnvelope envelope_;
  std::shared_ptr<delegate::AuditChainEngine> audit_;
  delegate::DelegateId delegate_id_;
  std::shared_ptr<PostureCell> delegate_posture_;
  // The live egress posture; downgrades are serialised by the posture lock.
  mutable PostureCell egress_posture_;
  mutable core::async::AsyncMutex posture_lock_;
  // The envelope's rate windows, shared by every decision; none when the
  // envelope's limits cannot be built (then every decision is denied).
  mutable std::optional<qorv::RateLimiter> limiter_;
  std::string limiter_error_;
};

struct GovernedRuntimeError {
  std::string message;
};

// A composed runtime: a fresh chain-owner key, a verified genesis, an audit
// chain for the Delegate protocol version, the envelope seeded from the genesis, and the
// interceptor. Both postures start at the Pseudo floor.
struct GovernedRuntime {
  std::shared_ptr<delegate::AuditChainEngine> audit;
  std::shared_ptr<PostureCell> delegate_posture;
  std::shared_ptr<GovernedEgressInterceptor> interceptor;

  static std::expected<GovernedRuntime, GovernedRuntimeError> compose(
      qorv::ConstraintEnvelope envelope, std::string spec_version = "delegate-spec-1.0",
      std::shared_ptr<delegate::AuditChainEngine> audit = nullptr);
};

// Composition refusals the runner wiring applies: a runner that already carries
// an outbound interceptor (a second verdict authority), and a connector whose
// audit store is not the spine chain's ledger.
std::expected<void, GovernedRuntimeError> refuse_second_interceptor(
    const std::shared_ptr<const morvel::OutboundEffectInterceptor>& existing);
std::expected<void, GovernedRuntimeError> refuse_split_ledger(const std::shared_ptr<qorv::InMemoryLedger>& connector_store,
                                                              const delegate::AuditChainEngine& spine);

// The proof must have been minted under the runtime's Delegate protocol version.
std::expected<void, GovernedRuntimeError> check_proof_spec_version(const delegate::RehydrationProof& proof,
                                                                   std::string_view declared);
// The refusal of a proof minted under `proof_version` for a Delegate declaring `declared`.
GovernedRuntimeError spec_version_refusal(std::string_view proof_version, std::string_view declared);

}  // namespace rudivir::governed_runtime
