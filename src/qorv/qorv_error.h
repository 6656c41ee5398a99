// QorvError: the one error type of the trust core. Each kind renders one fixed English
// message; callers match on the kind. The Python face shows only the kind's name, a
// 16-bit fingerprint and the length of the message, never the message itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "trust_sign/algorithm_id.h"

namespace rudivir::qorv {

struct QorvError {
  // In declaration order; the Python conversion depends on the numbering.
  enum class Kind : std::uint8_t {
    Algorithm,
    SignatureVerification,
    SigningFailed,
    ChainIntegrity,
    EmptyChain,
    BlockIndexOutOfRange,
    DuplicateBlock,
    InvalidGenesis,
    InvalidEvidence,
    PostureTransitionDenied,
    CapabilityDenied,
    LedgerError,
    Serialization,
    ResourceLimitExceeded,
    NotFound,
    DelegationConstraintViolation,
    DisjointAllowList,
    DelegationNotFound,
    DelegationRevoked,
    DelegationExpired,
    HumanInterventionError,
    InvalidConfiguration,
    NonceReplay,
    TrustClockUnverifiable,
    ChallengeExpired,
    StoreError,
    ChainResolution,
    ConstraintViolation,
    RevokedRecord,
    ExpiredCredential,
    InvalidReasoning,
    MultiSig,
    Shamir,
    DuplicateAuthority,
    ReplaceRequiresForce,
    NoSuchAuthority,
    Rfc3161,
    Internal,
  };

  // Sub-forms of the kinds that wrap an inner error.
  enum class Form : std::uint8_t {
    None,
    AlgorithmUnsupported,
    AlgorithmInvalidShape,
    GenesisAuthorityMissing,
    BrokenChain,
    Cycle,
    Financial,
    Temporal,
    DataAccess,
    Operational,
    Communication,
    Tightening,
  };

  Kind kind = Kind::Internal;
  Form form = Form::None;
  // The text payload; for wrapping kinds, the inner error's message.
  std::string text;
  // Further payloads, by kind: `a`/`b`/`c` are the texts named first, second and third
  // (from, to, reason; capability, required, current; entity type, id; record id,
  // reason; resource; dimension); `n1`/`n2` the numbers in message order.
  std::string a, b, c;
  std::uint64_t n1 = 0, n2 = 0;
  std::vector<std::string> list_a, list_b;

  // The display text, without trailing newline.
  std::string to_string() const;
  // The kind's name as the Python conversion writes it ("QorvError" for
  // TrustClockUnverifiable and the kinds from Shamir on).
  std::string_view python_name() const noexcept;
  // The Python exception class: "QorvValidationError", "QorvAuthorityError", ...
  std::string_view python_class() const noexcept;
  // "<name>: qorv error (fingerprint=<4 hex>, display_len=<bytes>)".
  std::string python_message() const;

  friend bool operator==(const QorvError&, const QorvError&) = default;

  // Constructors, one per kind (or form).
  static QorvError algorithm(const trust_sign::AlgorithmError& e);
  static QorvError algorithm_invalid_shape(std::string found);
  static QorvError signature_verification(std::string text);
  static QorvError signing_failed(std::string text);
  static QorvError chain_integrity(std::string text);
  static QorvError empty_chain();
  static QorvError block_index_out_of_range(std::uint64_t index, std::uint64_t chain_len);
  static QorvError duplicate_block(std::uint64_t index);
  static QorvError invalid_genesis(std::string text);
  static QorvError invalid_evidence(std::string text);
  static QorvError posture_transition_denied(std::string from, std::string to, std::string reason);
  static QorvError capability_denied(std::string capability, std::string required, std::string current);
  static QorvError ledger_error(std::string text);
  static QorvError serialization(std::string text);
  static QorvError resource_limit_exceeded(std::string resource, std::uint64_t limit, std::uint64_t used);
  static QorvError not_found(std::string entity_type, std::string id);
  static QorvError delegation_constraint_violation(std::string text);
  static QorvError disjoint_allow_list(std::string dimension, std::vector<std::string> a,
                                       std::vector<std::string> b);
  static QorvError delegation_not_found(std::string delegation_id);
  static QorvError delegation_revoked(std::string text);
  static QorvError delegation_expired(std::string text);
  static QorvError human_intervention(std::string text);
  static QorvError invalid_configuration(std::string text);
  static QorvError nonce_replay();
  static QorvError trust_clock_unverifiable(std::string text);
  static QorvError challenge_expired(std::uint64_t age_secs, std::uint64_t max_secs);
  static QorvError store_error(std::string text);
  static QorvError genesis_authority_missing(std::string authority);
  static QorvError broken_chain(std::uint64_t position, std::string missing);
  static QorvError cycle(const std::vector<std::string>& ids);
  static QorvError financial_violation(std::string_view name, std::int64_t actual_cents,
                                       std::int64_t max_cents);
  static QorvError temporal_violation(std::string_view text);
  static QorvError data_access_violation(std::string_view classification, std::string_view required);
  static QorvError operational_violation(std::string_view operation, std::string_view reason);
  static QorvError communication_violation(std::string_view channel, std::string_view reason);
  static QorvError tightening_violation(std::string_view dimension, std::string_view detail);
  static QorvError revoked_record(std::string record_id, std::string reason);
  static QorvError expired_credential(std::string record_id);
  static QorvError invalid_reasoning(std::string text);
  static QorvError multi_sig(std::string inner_message);
  static QorvError shamir(std::string inner_message);
  static QorvError duplicate_authority(std::string org_id);
  static QorvError replace_requires_force(std::string org_id);
  static QorvError no_such_authority(std::string org_id);
  static QorvError rfc3161(std::string text);
  static QorvError internal(std::string text);
};

// The kind's name as declared ("SignatureVerification", ...).
std::string_view kind_name(QorvError::Kind kind) noexcept;

// Low 16 bits of SipHash-1-3 under the zero key over `text` followed by one 0xFF byte:
// the same figure CPython's hash of those bytes gives with hash randomisation off.
std::uint16_t error_fingerprint(std::string_view text);

// ["a", "b"]: each element in double quotes, separated by a comma and a space.
std::string quoted_list(const std::vector<std::string>& items);

}  // namespace rudivir::qorv
