// Operational signing keys from outside the store (caller text, environment, a 0600
// key file) and the trust root: the one directory a process declares it may serve,
// pinned to the object it first resolved to.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/ed25519.h"
#include "trust_directory/error.h"

namespace rudivir::trust_directory {

inline constexpr std::string_view kTrustDirEnv = "TRUSTDIR_TRUST_DIR";
inline constexpr std::string_view kOperationalKeyEnv = "TRUSTDIR_OPERATIONAL_KEY";
inline constexpr std::string_view kOperationalKeyFileEnv = "TRUSTDIR_OPERATIONAL_KEY_FILE";
inline constexpr std::string_view kAuthorityPubkeyEnv = "TRUSTDIR_AUTHORITY_PUBKEY";
inline constexpr std::size_t kOperationalKeyFileLimit = 4096;

// The environment variable's value trimmed, or none when unset, not UTF-8 or blank.
std::optional<std::string> env_text(std::string_view name);
std::string_view trim(std::string_view text);

// A key pair whose secret bytes are wiped when it goes away.
struct OperationalKey {
  crypto::Ed25519KeyPair pair;
  OperationalKey() = default;
  explicit OperationalKey(const crypto::Ed25519KeyPair& p) : pair(p) {}
  OperationalKey(const OperationalKey&) = delete;
  OperationalKey& operator=(const OperationalKey&) = delete;
  ~OperationalKey();
};

// KeyNotFound errors name `label`, never the value.
std::expected<crypto::Ed25519KeyPair, TrustDirError> parse_operational_key_hex(std::string_view text,
                                                                               std::string_view label);
// Refuses links to other owners' files, non-regular files, group/world bits, more
// than 4096 bytes and non-UTF-8 text.
std::expected<crypto::Ed25519KeyPair, TrustDirError> read_operational_key_file(const std::filesystem::path& path);
// TRUSTDIR_OPERATIONAL_KEY, else the file named by TRUSTDIR_OPERATIONAL_KEY_FILE, else none.
std::expected<std::optional<crypto::Ed25519KeyPair>, TrustDirError> resolve_operational_key_from_env();

enum class RootMode : bool { Subtree, Exact };

class TrustRoot {
 public:
  explicit TrustRoot(std::string root, bool multi_project = false)
      : root_(std::move(root)), multi_project_(multi_project) {}
  const std::string& root() const { return root_; }
  bool multi_project() const { return multi_project_; }

  // The requested directory's canonical path, or ConstraintViolation.
  std::expected<std::filesystem::path, TrustDirError> check(const std::filesystem::path& requested,
                                                            RootMode mode) const;

 private:
  struct Identity {
    std::filesystem::path path;
    dev_t device = 0;
    ino_t inode = 0;
  };
  std::string root_;
  bool multi_project_ = false;
  mutable std::mutex pin_mutex_;
  mutable std::optional<Identity> pin_;
};

// The process's trust root from TRUSTDIR_TRUST_DIR, read once per process.
const TrustRoot* process_trust_root();

}  // namespace rudivir::trust_directory
