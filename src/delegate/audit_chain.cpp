/*
 * Stores attested evidence in an in-memory ledger, verifies a genesis, and checks that a
 * constraint envelope read from JSON tightens its parent. An append writes to the ledger and then
 * reads the stored entry back by id; the head is found by parsing the ledger's exported JSON, and
 * the head sequence is taken from that head. Genesis verification goes from the key text, to a
 * match with the supplied key pair, to a signed chain, and mints a proof once all three pass.
 * Failures travel as std::expected values, so a caller must test a result before dereferencing it.
 */
#include "delegate/audit_chain.h"

#include <fmt/format.h>

#include "qorv/trust_chain.h"
#include "zelk/tightening.h"

namespace rudivir::delegate {

// Matching uses a normalised copy: " On-Prem " becomes "on_prem" and selects OnPrem, while
// "Edge-1" becomes "edge_1", matches nothing and is kept as "Edge-1". Empty or all-blank text
// gives an empty key and so also ends as Custom.
ChainId ChainId::with_tier(std::string spec_version, std::string_view text) {
  std::string_view trimmed = text;
  // The explicit list keeps trimming independent of the C locale and of isspace's precondition on
  // negative char values.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!trimmed.empty() && blank(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && blank(trimmed.back())) trimmed.remove_suffix(1);
  std::string key(trimmed);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '-') c = '_';
  }
  // OnPrem is preset, so the two on-prem spellings need no branch of their own below.
  ChainId id{std::move(spec_version), DeploymentTier::OnPrem, {}};
  if (key == "cloud") {
    id.tier = DeploymentTier::Cloud;
  } else if (key != "on_prem" && key != "onprem") {
    id.tier = DeploymentTier::Custom;
    id.custom_tier = std::string(text);
  }
  return id;
}

// For a custom tier the result is a view into custom_tier, valid only while this ChainId lives and
// that string is unchanged.
std::string_view ChainId::tier_text() const noexcept {
  switch (tier) {
    case DeploymentTier::OnPrem: return "on-prem";
    case DeploymentTier::Cloud: return "cloud";
    case DeploymentTier::Custom: break;
  }
  return custom_tier;
}

std::string_view ChainId::major() const noexcept {
  std::string_view v = spec_version;
  return v.substr(0, v.find('.'));
}

// The text before the first dot is compared as a string, not as a number: "delegate-spec-1.0" and
// "delegate-spec-1.4" share "delegate-spec-1", but a bare "1.4" yields "1" and so asks for a new
// chain.
bool ChainId::requires_reroot(std::string_view target) const noexcept {
  return major() != target.substr(0, target.find('.'));
}

boost::asio::awaitable<std::expected<AuditChainRecord, qorv::QorvError>> AuditChainEngine::append(
    core::JsonText content) {
  // A named value, not a temporary: GCC 12 copies a temporary coroutine argument
  // bytewise, leaving short strings pointing into this frame.
  qorv::LedgerEntryContent evidence = qorv::EvidenceContent{std::move(content)};
  const auto id = co_await ledger_->append(std::move(evidence));
  std::expected<AuditChainRecord, qorv::QorvError> result;
  if (!id) {
    result = std::unexpected(id.error());
    co_return result;
  }
  // The first step yields an id, so the entry needs a second lookup. A failed lookup passes its
  // error on, and a lookup that succeeds but finds nothing becomes an internal error instead of an
  // empty record.
  const auto entry = co_await ledger_->get_entry(*id);
  if (!entry) {
    result = std::unexpected(entry.error());
  } else if (!*entry) {
    result = std::unexpected(qorv::QorvError::internal(
        fmt::format("ledger reported entry {} appended but it is not retrievable", id->hyphenated())));
  } else {
    result = AuditChainRecord{**entry};
  }
  co_return result;
}

namespace {
// Plain work outside the coroutine: GCC 12 mishandles temporaries converted in co_return.
std::expected<std::optional<qorv::LedgerEntry>, qorv::QorvError> last_entry(
    const std::expected<std::string, qorv::QorvError>& text) {
  if (!text) return std::unexpected(text.error());
  auto entries = core::record_from_json<std::vector<qorv::LedgerEntry>>(*text);
  if (!entries) return std::unexpected(qorv::QorvError::serialization(entries.error().to_string()));
  // An empty chain is a success holding no entry, which callers must tell apart from an error.
  if (entries->empty()) return std::optional<qorv::LedgerEntry>();
  // The last element of the exported array is taken as the head.
  return std::optional<qorv::LedgerEntry>(std::move(entries->back()));
}
}  // namespace

boost::asio::awaitable<std::expected<std::optional<qorv::LedgerEntry>, qorv::QorvError>> AuditChainEngine::head() {
  const auto text = co_await ledger_->export_json();
  auto result = last_entry(text);
  co_return result;
}

boost::asio::awaitable<std::expected<std::optional<std::uint64_t>, qorv::QorvError>> AuditChainEngine::head_sequence() {
  const auto h = co_await head();
  // Starts as a success holding no value, so an empty chain needs no branch below.
  std::expected<std::optional<std::uint64_t>, qorv::QorvError> result;
  if (!h) {
    result = std::unexpected(h.error());
  } else if (*h) {
    result = (*h)->sequence;
  }
  co_return result;
}

boost::asio::awaitable<std::expected<std::optional<std::uint64_t>, qorv::QorvError>> AuditChainEngine::verify_integrity() {
  co_return co_await ledger_->verify_integrity();
}

std::string GenesisError::message() const {
  switch (kind) {
    case Kind::Unrooted:
      return "unrooted genesis: the genesis block's public_key_hex is not a well-formed 32-byte Ed25519 public key -- "
             "a genesis that names no valid chain-owner key cannot root a Delegate's authority chain";
    case Kind::Tampered:
      return fmt::format(
          "tampered genesis: the genesis block declares chain-owner key {} but the supplied chain-owner keypair's "
          "public key is {} -- a genesis whose declared owner key differs from its signing key is forged and is "
          "rejected fail-closed",
          declared, supplied);
    case Kind::ChainIntegrity: return fmt::format("genesis chain-integrity verification failed: {}", integrity.to_string());
    case Kind::SpecVersionMismatch: break;
  }
  return fmt::format(
      "genesis-proof spec-version mismatch: the RehydrationProof was minted under spec version {} but the Delegate "
      "metadata declares spec version {} -- the verified genesis does not authorise this Delegate and instantiation "
      "is rejected fail-closed",
      declared, supplied);
}

// RehydrationProof has a private constructor and names this struct as its friend. Call mint only
// after every genesis check has passed, because it checks nothing itself.
struct GenesisVerifier {
  static RehydrationProof mint(std::string owner, std::string spec) {
    return RehydrationProof(std::move(owner), std::move(spec));
  }
};

namespace {

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Must stay negative: 0 is a valid digit value, and the decoder detects bad characters by
  // testing for less than zero.
  return -1;
}

GenesisError unrooted(std::string reason) { return GenesisError{GenesisError::Kind::Unrooted, std::move(reason)}; }

}  // namespace

// The checks build on each other: decoding and the length test come first, so that the key
// comparison can read exactly 32 bytes, and signing comes last, once the declared key is known to
// match.
std::expected<RehydrationProof, GenesisError> verify_genesis(const GenesisRecord& genesis, const qorv::KeyPair& owner) {
  const std::string& hex = genesis.block.public_key_hex;
  if (hex.empty()) return std::unexpected(unrooted("public_key_hex is empty -- no chain-owner key declared"));
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    // Tested before hex[i + 1] is read. With "abc", the pair "ab" decodes first, then i = 2 has no
    // partner and the text is refused.
    if (i + 1 >= hex.size()) return std::unexpected(unrooted("public_key_hex has an odd number of hex digits"));
    const int hi = hex_digit(hex[i]);
    const int lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      // A pair that would split a multi-byte character reads as an odd length.
      if (static_cast<unsigned char>(hex[i + 1]) >= 0x80 && hi >= 0)
        return std::unexpected(unrooted("public_key_hex has an odd number of hex digits"));
      return std::unexpected(unrooted("public_key_hex is not valid hex: invalid digit found in string"));
    }
    // The first digit is the high half: "3f" gives 3 * 16 + 15 = 63.
    bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  if (bytes.size() != 32)
    return std::unexpected(unrooted(
        fmt::format("public_key_hex decodes to {} bytes, want 32 for an Ed25519 public key", bytes.size())));
  // Differences are collected with OR over all 32 bytes, with no early exit, so the loop's length
  // does not depend on where the keys differ. One pair 0x3f and 0x3e leaves diff nonzero.
  unsigned diff = 0;
  for (std::size_t i = 0; i < 32; ++i) diff |= bytes[i] ^ owner.public_key[i];
  if (diff != 0) {
    GenesisError e{GenesisError::Kind::Tampered};
    e.declared = hex;
    e.supplied = qorv::to_hex(crypto::ByteView(owner.public_key));
    return std::unexpected(std::move(e));
  }
  qorv::TrustChain chain;
  chain.keys = owner;
  chain.genesis = genesis.block;
  auto signed_chain = qorv::sign_genesis(std::move(chain));
  // A signing failure skips the commitment check and takes its place in integrity, so both
  // failures are reported as ChainIntegrity with the underlying error attached.
  auto integrity = signed_chain ? qorv::verify_head_commitment(*signed_chain)
                                : std::expected<void, qorv::QorvError>(std::unexpected(signed_chain.error()));
  if (!integrity) {
    GenesisError e{GenesisError::Kind::ChainIntegrity};
    e.integrity = std::move(integrity.error());
    return std::unexpected(std::move(e));
  }
  // The proof keeps the owner key as the genesis spelled it, so upper-case hex digits stay
  // upper-case.
  return GenesisVerifier::mint(hex, genesis.spec_version);
}

// The envelope is taken by value, so only this copy's context is overwritten and its other fields
// pass through.
qorv::ConstraintEnvelope genesis_seeded_envelope(const RehydrationProof& proof, qorv::ConstraintEnvelope envelope) {
  envelope.context = "genesis-seed: spec_version=" + proof.spec_version();
  return envelope;
}

}  // namespace rudivir::delegate

namespace rudivir::core {

namespace {
// The parent is needed only for the comparison during reading; the child alone survives into the
// result.
struct DelegateConstraintEnvelopeWire {
  qorv::ConstraintEnvelope parent;
  qorv::ConstraintEnvelope child;
};
}  // namespace

template <>
struct RecordTraits<DelegateConstraintEnvelopeWire> {
  using T = DelegateConstraintEnvelopeWire;
  static constexpr std::string_view name = "DelegateConstraintEnvelopeWire";
  static constexpr auto fields = std::make_tuple(field("parent", &T::parent), field("child", &T::child));
};

// The child is moved into out only after parsing and the tightening check both succeed, so a
// failed read leaves out unchanged.
JsonResult JsonCodec<delegate::DelegateConstraintEnvelope>::read(JsonReader& r, delegate::DelegateConstraintEnvelope& out) {
  DelegateConstraintEnvelopeWire wire;
  if (auto res = read_record(r, wire); !res) return res;
  if (auto violation = zelk::check_monotonic_tightening(wire.parent.dimensions, wire.child.dimensions,
                                                         zelk::TighteningMode::Strict))
    // A verdict on the whole value, not on a place in the text: no position.
    return std::unexpected(JsonError{JsonErrorCategory::Data, violation->message()});
  out.inner = std::move(wire.child);
  return {};
}

// The written shape has no parent, so it differs from the parent and child pair that read takes.
void JsonCodec<delegate::DelegateConstraintEnvelope>::write(JsonWriter& w, const delegate::DelegateConstraintEnvelope& v) {
  w.begin_object();
  w.key("inner");
  JsonCodec<qorv::ConstraintEnvelope>::write(w, v.inner);
  w.end_object();
}

}  // namespace rudivir::core
