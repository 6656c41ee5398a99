/*
 * Builds checked signer policies and converts thresholds and key lists to and from JSON. A policy
 * read from JSON is first filled through UsizeNumber and Key32HexList, then finish passes it to
 * make_multi_sig_policy, so a policy built in code through that function and one read from text
 * obey the same rules.
 */
#include "qorv/multi_sig.h"

#include <algorithm>

#include <fmt/format.h>

namespace rudivir::qorv {

std::expected<MultiSigPolicy, std::string> make_multi_sig_policy(std::uint64_t threshold,
                                                                 std::vector<Hash32> authorized_signers) {
  auto refuse = [](std::string reason) { return std::unexpected("multi-sig error: " + std::move(reason)); };
  const std::size_t n = authorized_signers.size();
  if (threshold == 0) return refuse("threshold must be at least 1");
  if (n > kMaxMultiSigSigners) return refuse(fmt::format("too many signers: {} (max {})", n, kMaxMultiSigSigners));
  // An empty signer list ends here at the latest: threshold 1 against 0 signers is refused, so no
  // accepted policy lacks keys.
  if (threshold > n) return refuse(fmt::format("threshold {} exceeds number of signers {}", threshold, n));
  // Sorting a copy puts equal keys side by side for adjacent_find (A, B, A becomes A, A, B) while
  // the returned policy keeps the caller's order.
  std::vector<Hash32> sorted = authorized_signers;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return refuse("duplicate signer in policy");
  return MultiSigPolicy{threshold, std::move(authorized_signers)};
}

core::JsonResult UsizeNumber::read(core::JsonReader& r, std::uint64_t& out) {
  auto v = core::internal::read_unsigned(r, UINT64_MAX, "usize");
  if (!v) return std::unexpected(std::move(v.error()));
  out = *v;
  return {};
}

core::JsonResult Key32HexList::read(core::JsonReader& r, std::vector<Hash32>& out) {
  if (auto res = core::internal::expect_array(r, "a sequence"); !res) return res;
  out.clear();
  bool first = true;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    Hash32 key{};
    if (auto res = Key32Hex::read(r, key); !res) return res;
    out.push_back(key);
  }
  r.leave();
  return r.end_seq();
}

void Key32HexList::write(core::JsonWriter& w, const std::vector<Hash32>& v) {
  w.begin_array();
  for (const Hash32& key : v) Key32Hex::write(w, key);
  w.end_array();
}

}  // namespace rudivir::qorv

namespace rudivir::core {

JsonResult RecordTraits<qorv::MultiSigPolicy>::finish(JsonReader& r, qorv::MultiSigPolicy& v) {
  // The key list is moved out before the check, so after a refusal v no longer holds it.
  auto checked = qorv::make_multi_sig_policy(v.threshold, std::move(v.authorized_signers));
  if (!checked) return std::unexpected(r.data_error(std::move(checked.error())));
  v = std::move(*checked);
  return {};
}

}  // namespace rudivir::core
