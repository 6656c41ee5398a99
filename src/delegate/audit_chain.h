// The Delegate's audit chain: every fact a Delegate attests (lifecycle moves,
// egress decisions, posture downgrades, caller evidence) appended to one
// hash-linked in-memory ledger, shared by reference between the lifecycle, the
// governed interceptor and the Python object. Also the genesis verification
// that yields a RehydrationProof, and the records the chain exchanges.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.h"
#include "qorv/audit_ledger.h"
#include "qorv/constraint_envelope.h"
#include "qorv/keys.h"
#include "qorv/ledger_entry.h"
#include "qorv/lineage.h"
#include "qorv/qorv_error.h"

namespace rudivir::delegate {

// The genesis of a Delegate: the trust-protocol block, the Delegate Spec
// version it was minted under and its capability texts.
using GenesisRecord = qorv::DelegateGenesisRecord;

// What an append returns: the stored ledger entry.
struct AuditChainRecord {
  qorv::LedgerEntry entry;
  friend bool operator==(const AuditChainRecord&, const AuditChainRecord&) = default;
};

// A constraint envelope that is known not to widen the parent it was read
// against: written {"inner": envelope}, read only from {"parent":..,"child":..}
// whose child passes the monotonic tightening check against the parent.
struct DelegateConstraintEnvelope {
  qorv::ConstraintEnvelope inner;
  friend bool operator==(const DelegateConstraintEnvelope&, const DelegateConstraintEnvelope&) = default;
};

enum class DeploymentTier : std::uint8_t { OnPrem, Cloud, Custom };

struct ChainId {
  std::string spec_version = "delegate-spec-1.0";
  DeploymentTier tier = DeploymentTier::OnPrem;
  std::string custom_tier;  // the tier's own text when tier is Custom

  // The tier named by `text`: trimmed, ASCII-lowercased and with "-" read as "_",
  // "on_prem" or "onprem" is on-prem and "cloud" is cloud; any other text is a
  // custom tier that keeps `text` exactly as given.
  static ChainId with_tier(std::string spec_version, std::string_view text);
  // "on-prem", "cloud" or the custom tier's text.
  std::string_view tier_text() const noexcept;

  // The text before the first "." (all of it when there is none).
  std::string_view major() const noexcept;
  // A new chain is needed when the major component changes.
  bool requires_reroot(std::string_view target) const noexcept;
};

inline constexpr std::size_t kAuditChainRetention = 10'000;

class AuditChainEngine {
 public:
  explicit AuditChainEngine(ChainId chain_id)
      : chain_id_(std::move(chain_id)), ledger_(std::make_shared<qorv::InMemoryLedger>(kAuditChainRetention)) {}
  virtual ~AuditChainEngine() = default;

  const ChainId& chain_id() const noexcept { return chain_id_; }
  const std::shared_ptr<qorv::InMemoryLedger>& ledger() const noexcept { return ledger_; }

  // Appends the content as the entry's evidence and returns the stored entry.
  virtual boost::asio::awaitable<std::expected<AuditChainRecord, qorv::QorvError>> append(core::JsonText content);
  boost::asio::awaitable<std::expected<std::optional<qorv::LedgerEntry>, qorv::QorvError>> head();
  boost::asio::awaitable<std::expected<std::optional<std::uint64_t>, qorv::QorvError>> head_sequence();
  // Entries walked, or none (not determined) for an empty chain; tampering is an error.
  boost::asio::awaitable<std::expected<std::optional<std::uint64_t>, qorv::QorvError>> verify_integrity();

 private:
  ChainId chain_id_;
  std::shared_ptr<qorv::InMemoryLedger> ledger_;
};

// Obtained only from a successful genesis verification.
class RehydrationProof {
 public:
  const std::string& verified_genesis_owner() const noexcept { return owner_; }
  const std::string& spec_version() const noexcept { return spec_version_; }

 private:
  friend struct GenesisVerifier;
  RehydrationProof(std::string owner, std::string spec_version)
      : owner_(std::move(owner)), spec_version_(std::move(spec_version)) {}
  std::string owner_;
  std::string spec_version_;
};

struct GenesisError {
  enum class Kind : std::uint8_t { Unrooted, Tampered, ChainIntegrity, SpecVersionMismatch };
  Kind kind = Kind::Unrooted;
  std::string reason;                 // Unrooted (not displayed)
  std::string declared, supplied;     // Tampered; SpecVersionMismatch: proof, declared
  qorv::QorvError integrity;          // ChainIntegrity

  std::string message() const;
};

// Fail-closed: the declared owner key must decode to 32 bytes, equal the key
// pair's public key, and root a chain whose head commitment verifies.
std::expected<RehydrationProof, GenesisError> verify_genesis(const GenesisRecord& genesis, const qorv::KeyPair& owner);
// The envelope with its context replaced by "genesis-seed: spec_version=<version>".
qorv::ConstraintEnvelope genesis_seeded_envelope(const RehydrationProof& proof, qorv::ConstraintEnvelope envelope);

}  // namespace rudivir::delegate

template <>
struct rudivir::core::RecordTraits<rudivir::qorv::DelegateGenesisRecord> {
  using T = rudivir::qorv::DelegateGenesisRecord;
  static constexpr std::string_view name = "GenesisRecord";
  static constexpr auto fields = std::make_tuple(field("block", &T::block), field("spec_version", &T::spec_version),
                                                 field("capabilities", &T::capabilities));
};

template <>
struct rudivir::core::RecordTraits<rudivir::delegate::AuditChainRecord> {
  using T = rudivir::delegate::AuditChainRecord;
  static constexpr std::string_view name = "AuditChainRecord";
  static constexpr auto fields = std::make_tuple(field("entry", &T::entry));
};

template <>
struct rudivir::core::JsonCodec<rudivir::delegate::DelegateConstraintEnvelope> {
  static JsonResult read(JsonReader& r, rudivir::delegate::DelegateConstraintEnvelope& out);
  static void write(JsonWriter& w, const rudivir::delegate::DelegateConstraintEnvelope& v);
};
