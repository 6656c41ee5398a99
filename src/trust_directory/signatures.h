// The authority signatures of a trust directory: over the canonical JSON of the
// genesis block and over an envelope's hash text; reading signature files, resolving
// the authority key from outside the store, and settling an interrupted envelope pair.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/ed25519.h"
#include "qorv/lineage_records.h"
#include "trust_directory/envelope.h"
#include "trust_directory/error.h"
#include "trust_directory/store_io.h"

namespace rudivir::trust_directory {

// Where the authority verifying key comes from: a key the caller holds, or an
// environment variable with its hex form.
struct AuthorityKeySource {
  std::optional<crypto::Ed25519PublicKey> key;
  std::string env_var;
  static AuthorityKeySource of_key(const crypto::Ed25519PublicKey& k) { return {k, {}}; }
  static AuthorityKeySource from_env(std::string_view name) { return {std::nullopt, std::string(name)}; }
};

// Hex signature of `message` (no process stop: a failing primitive is an error).
std::expected<std::string, TrustDirError> sign_hex(const crypto::Ed25519KeyPair& key, std::string_view message);

std::expected<std::string, TrustDirError> sign_genesis_authority(const crypto::Ed25519KeyPair& authority,
                                                                 const qorv::GenesisBlock& genesis);
Status verify_genesis_authority(const qorv::GenesisBlock& genesis, const crypto::Ed25519PublicKey& key,
                                std::string_view signature_text);
std::expected<std::string, TrustDirError> sign_envelope(const crypto::Ed25519KeyPair& authority,
                                                        const ConstraintEnvelope& envelope);
Status verify_envelope_signature(const ConstraintEnvelope& envelope, const crypto::Ed25519PublicKey& key,
                                 std::string_view signature_text);

// The file's text (untrimmed); "<label> signature missing at <path> (...)" when unreadable.
std::expected<std::string, TrustDirError> read_signature_file(const fs::path& path, std::string_view label);

std::expected<std::optional<crypto::Ed25519PublicKey>, TrustDirError> resolve_authority_key(
    const AuthorityKeySource& source);

// Whether "genesis-authority.sig" verifies under the resolved key; warns, never fails.
bool check_genesis_authority(const fs::path& trust_dir, const qorv::GenesisBlock& genesis,
                             const AuthorityKeySource& source);

// Settles the pending copies an interrupted atomic_write_pair left behind.
Status recover_pending_pair(const fs::path& first, const fs::path& second, const crypto::Ed25519PublicKey& key);

}  // namespace rudivir::trust_directory
