// The chain tip of a trust project, derived from the anchor files that carry a valid
// signature under the operational key. The manifest's `last_anchor_id` is never
// trusted: neither an edited manifest nor an extra unsigned or foreign-signed anchor
// file can move the tip.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto/ed25519.h"
#include "trust_directory/error.h"
#include "trust_directory/records.h"

namespace rudivir::trust_directory {

// Appended to every derivation failure.
extern const std::string_view kChainRemediation;

// Verdicts of anchor signatures already checked under one key, by (record_hash,
// signature), so that re-deriving after a write verifies only new anchors. Only
// signature texts that decode are stored: a hit is taken without decoding again.
class SignatureMemo {
 public:
  std::optional<bool> find(const std::string& record_hash, const std::string& signature) const;
  void store(const std::string& record_hash, const std::string& signature, bool valid);
  // Several verdicts under one hold of the lock.
  struct Entry {
    const std::string* record_hash;
    const std::string* signature;
    bool valid;
  };
  void store_all(const std::vector<Entry>& entries);

 private:
  struct Verdict {
    std::string record_hash;
    bool valid = false;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  // Readers share the lock: many threads look verdicts up while an anchor set is read.
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Verdict, TextHash, std::equal_to<>> verdicts_;  // by signature
};

// Whether `signature_hex` (exactly 128 hex digits) is a valid Ed25519 signature of
// the UTF-8 bytes of `record_hash` under `key`.
bool anchor_signature_valid(const crypto::Ed25519PublicKey& key, const std::string& record_hash,
                            const std::string& signature_hex);

// One anchor file as read and checked: the parsed anchor or why it could not be read,
// and its signature's verdict under the project key.
struct ScannedAnchor {
  std::string name;  // within the anchors directory
  std::expected<AnchorRecord, TrustDirError> anchor = std::unexpected(TrustDirError{});
  std::optional<std::string> signature_error;  // the signature's hex decoding error
  bool valid = false;
  bool fresh = false;  // the verdict was computed by this scan, not found in a memo
};

// Reads every anchor file of the directory (by name) and checks its signature on a few
// threads; verdicts found in `memo` are taken from it, new ones are stored there. None
// when the directory is absent, Io when it cannot be listed.
std::expected<std::vector<ScannedAnchor>, TrustDirError> scan_anchors(const std::filesystem::path& anchors_dir,
                                                                      const crypto::Ed25519PublicKey& key,
                                                                      SignatureMemo* memo = nullptr);

struct AnchorChain {
  std::optional<std::string> tip;
  std::size_t chain_len = 0;
  std::vector<std::string> excluded;  // unreadable files by path, unsigned anchors by id

  // Io when the directory cannot be listed; TamperDetected when the signed anchors do
  // not form one chain. Reads only, takes no lock.
  static std::expected<AnchorChain, TrustDirError> derive(const std::filesystem::path& anchors_dir,
                                                          const crypto::Ed25519PublicKey& key,
                                                          SignatureMemo* memo = nullptr);
  // The same derivation over a scan of `anchors_dir` already made.
  static std::expected<AnchorChain, TrustDirError> derive_from(const std::filesystem::path& anchors_dir,
                                                               const std::vector<ScannedAnchor>& scanned);
};

}  // namespace rudivir::trust_directory
