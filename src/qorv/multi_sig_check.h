// M-of-N co-signing: making bundles, adding a co-signer's signature and counting the
// valid signatures of distinct authorised signers against a policy.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "crypto/bytes.h"
#include "qorv/keys.h"
#include "qorv/multi_sig.h"
#include "qorv/qorv_error.h"

namespace rudivir::qorv {

struct MultiSigResult {
  std::uint64_t valid_signatures = 0;
  bool threshold_met = false;
  std::vector<Hash32> missing_signers;  // policy order
};

// The checked policy, or MultiSig with the first failing check's reason.
std::expected<MultiSigPolicy, QorvError> new_multi_sig_policy(std::uint64_t threshold, std::vector<Hash32> signers);

MultiSigBundle new_multi_sig_bundle(crypto::ByteView payload);

// MultiSig "payload hash does not match expected value" or "duplicate signature from
// same signer"; the bundle is unchanged then.
std::expected<void, QorvError> add_multi_sig_signature(MultiSigBundle& bundle, const KeyPair& keys,
                                                       crypto::ByteView payload);

// Only the payload check fails; bad, foreign and repeated entries only count nothing.
std::expected<MultiSigResult, QorvError> validate_multi_sig(const MultiSigPolicy& policy,
                                                            const MultiSigBundle& bundle, crypto::ByteView payload);

}  // namespace rudivir::qorv
