// Multi-signature policies (who must co-sign a delegation, and how many of them) and
// bundles of collected signatures, with their JSON forms. Keys and payload hashes are
// 64 hex digits (read in either case, written in lower case); signatures 128.
//
// A policy exists only once it passed its check: threshold at least 1, at most 32
// keys, threshold not above the key count, no key twice. Reading a policy runs the
// check and fails with its text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/record.h"
#include "qorv/field_forms.h"

namespace rudivir::qorv {

inline constexpr std::size_t kMaxMultiSigSigners = 32;

struct MultiSigPolicy {
  std::uint64_t threshold = 0;
  std::vector<Hash32> authorized_signers;  // in the order given
  friend bool operator==(const MultiSigPolicy&, const MultiSigPolicy&) = default;
};

// The checked policy, or "multi-sig error: " followed by the first failing check's
// reason: "threshold must be at least 1", "too many signers: <n> (max 32)",
// "threshold <t> exceeds number of signers <n>", "duplicate signer in policy".
std::expected<MultiSigPolicy, std::string> make_multi_sig_policy(std::uint64_t threshold,
                                                                 std::vector<Hash32> authorized_signers);

struct MultiSigEntry {
  Hash32 signer_public_key{};
  Signature64 signature{};
  friend bool operator==(const MultiSigEntry&, const MultiSigEntry&) = default;
};

struct MultiSigBundle {
  Hash32 payload_hash{};
  std::vector<MultiSigEntry> signatures;  // in collection order
  friend bool operator==(const MultiSigBundle&, const MultiSigBundle&) = default;
};

// A threshold read as a machine-word count ("usize" in messages).
struct UsizeNumber {
  static core::JsonResult read(core::JsonReader& r, std::uint64_t& out);
  static void write(core::JsonWriter& w, std::uint64_t v) { w.u64(v); }
};

// A list of 64-hex-digit keys.
struct Key32HexList {
  static core::JsonResult read(core::JsonReader& r, std::vector<Hash32>& out);
  static void write(core::JsonWriter& w, const std::vector<Hash32>& v);
};

}  // namespace rudivir::qorv

template <>
struct rudivir::core::RecordTraits<rudivir::qorv::MultiSigEntry> {
  using T = rudivir::qorv::MultiSigEntry;
  static constexpr std::string_view name = "MultiSigEntry";
  static constexpr auto fields =
      std::make_tuple(field_with<rudivir::qorv::Key32Hex>("signer_public_key", &T::signer_public_key),
                      field_with<rudivir::qorv::SignatureHex>("signature", &T::signature));
};
template <>
struct rudivir::core::RecordTraits<rudivir::qorv::MultiSigBundle> {
  using T = rudivir::qorv::MultiSigBundle;
  static constexpr std::string_view name = "MultiSigBundle";
  static constexpr auto fields = std::make_tuple(field_with<rudivir::qorv::Key32Hex>("payload_hash", &T::payload_hash),
                                                 field("signatures", &T::signatures));
};
// Read as the unchecked form, then checked.
template <>
struct rudivir::core::RecordTraits<rudivir::qorv::MultiSigPolicy> {
  using T = rudivir::qorv::MultiSigPolicy;
  static constexpr std::string_view name = "RawMultiSigPolicy";
  static constexpr auto fields =
      std::make_tuple(field_with<rudivir::qorv::UsizeNumber>("threshold", &T::threshold),
                      field_with<rudivir::qorv::Key32HexList>("authorized_signers", &T::authorized_signers));
  static JsonResult finish(JsonReader& r, T& v);
};
