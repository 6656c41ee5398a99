#include "trust_directory/anchor_chain.h"

#include <algorithm>
#include <unordered_map>

#include "core/log.h"
#include "trust_directory/parallel.h"
#include "trust_directory/records.h"
#include "trust_directory/store_io.h"
#include "trust_sign/signature.h"

namespace rudivir::trust_directory {

const std::string_view kChainRemediation =
    "The chain tip is derived from the signed anchor set and is no longer read from manifest.json, so an "
    "incomplete or inconsistent anchors/ directory now fails closed instead of trusting an unsigned value. "
    "Restore the missing anchor file(s) from backup, or remove the extra ones: anchor files are the "
    "tamper-evidence record and cannot be regenerated. Run TrustProject.verify() on a restored copy to confirm "
    "before writing further records.";

namespace {

constexpr std::string_view kTarget = "trustdir::anchor_chain";

TrustDirError tamper(const std::string& detail) {
  return TrustDirError::of(TrustDirError::Kind::TamperDetected, detail + " " + std::string(kChainRemediation));
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace

std::optional<bool> SignatureMemo::find(const std::string& record_hash, const std::string& signature) const {
  std::shared_lock lock(mutex_);
  auto it = verdicts_.find(std::string_view(signature));
  if (it == verdicts_.end() || it->second.record_hash != record_hash) return std::nullopt;
  return it->second.valid;
}

void SignatureMemo::store(const std::string& record_hash, const std::string& signature, bool valid) {
  std::unique_lock lock(mutex_);
  // One verdict per signature text: a signature checked over another hash replaces it.
  verdicts_.insert_or_assign(signature, Verdict{record_hash, valid});
}

bool anchor_signature_valid(const crypto::Ed25519PublicKey& key, const std::string& record_hash,
                            const std::string& signature_hex) {
  auto signature = trust_sign::signature_from_hex(signature_hex);
  if (!signature) return false;
  return crypto::ed25519_verify(key, record_hash, *signature).has_value();
}

void SignatureMemo::store_all(const std::vector<Entry>& entries) {
  if (entries.empty()) return;
  std::unique_lock lock(mutex_);
  verdicts_.reserve(verdicts_.size() + entries.size());
  for (const auto& e : entries) verdicts_.insert_or_assign(*e.signature, Verdict{*e.record_hash, e.valid});
}

std::expected<std::vector<ScannedAnchor>, TrustDirError> scan_anchors(const std::filesystem::path& dir,
                                                                      const crypto::Ed25519PublicKey& key,
                                                                      SignatureMemo* memo) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return std::vector<ScannedAnchor>{};
  auto files = RecordDir::open(dir);
  if (!files) return std::unexpected(std::move(files.error()));
  // Sorted by name: stable results whatever the file system's order.
  auto names = files->json_names();
  if (!names) return std::unexpected(std::move(names.error()));
  auto scanned = map_in_order<std::string, ScannedAnchor>(*names, [&](const std::string& name) {
    ScannedAnchor out;
    out.name = name;
    auto bytes = files->read(name);
    if (!bytes) {
      out.anchor = std::unexpected(std::move(bytes.error()));
      return out;
    }
    auto parsed = core::record_from_json<AnchorRecord>(*bytes);
    if (!parsed) {
      out.anchor = std::unexpected(TrustDirError::serialization(parsed.error()));
      return out;
    }
    out.anchor = std::move(*parsed);
    const AnchorRecord& anchor = *out.anchor;
    // The memo holds verdicts of signature texts that decoded, so a hit needs no decoding.
    if (auto known = memo ? memo->find(anchor.record_hash, anchor.signature) : std::nullopt) {
      out.valid = *known;
      return out;
    }
    auto signature = trust_sign::signature_from_hex(anchor.signature);
    if (!signature) {
      out.signature_error = signature.error();
    } else {
      out.valid = crypto::ed25519_verify(key, anchor.record_hash, *signature).has_value();
      out.fresh = true;
    }
    return out;
  });
  if (memo) {
    std::vector<SignatureMemo::Entry> fresh;
    for (const ScannedAnchor& s : scanned) {
      if (s.fresh) fresh.push_back({&s.anchor->record_hash, &s.anchor->signature, s.valid});
    }
    memo->store_all(fresh);
  }
  return scanned;
}

std::expected<AnchorChain, TrustDirError> AnchorChain::derive(const std::filesystem::path& dir,
                                                              const crypto::Ed25519PublicKey& key,
                                                              SignatureMemo* memo) {
  auto scanned = scan_anchors(dir, key, memo);
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  return derive_from(dir, *scanned);
}

std::expected<AnchorChain, TrustDirError> AnchorChain::derive_from(const std::filesystem::path& dir,
                                                                   const std::vector<ScannedAnchor>& scanned) {
  AnchorChain chain;
  std::vector<const AnchorRecord*> signed_anchors;
  signed_anchors.reserve(scanned.size());
  for (const ScannedAnchor& s : scanned) {
    if (!s.anchor) {
      const std::string path = (dir / s.name).string();
      core::log_event(core::LogLevel::Warn, kTarget,
                      "anchor file does not parse; excluded from the audit chain. `verify` reports it as a parse "
                      "error.",
                      {{"path", path}, {"error", s.anchor.error().to_string()}});
      chain.excluded.push_back(path);
      continue;
    }
    if (!s.valid) {
      core::log_event(core::LogLevel::Warn, kTarget,
                      "anchor is not signed by this project's operational key; excluded from the audit chain. It "
                      "cannot re-point the chain tip. `verify` reports it as an invalid signature.",
                      {{"path", (dir / s.name).string()}, {"anchor_id", s.anchor->anchor_id}});
      chain.excluded.push_back(s.anchor->anchor_id);
      continue;
    }
    signed_anchors.push_back(&*s.anchor);
  }
  if (signed_anchors.empty()) return chain;

  const std::string dir_text = dir.string();
  // One entry per id, looked up many times; what is listed from them is sorted by id.
  struct Node {
    const AnchorRecord* anchor;
    bool claimed = false;  // some anchor names it as its parent
    bool visited = false;  // reached walking back from the tip
  };
  std::unordered_map<std::string_view, Node> by_id;
  by_id.reserve(signed_anchors.size());
  for (const AnchorRecord* a : signed_anchors) {
    if (!by_id.emplace(a->anchor_id, Node{a}).second) {
      return std::unexpected(tamper("two signed anchor files in " + dir_text + " claim the same anchor id '" +
                                    a->anchor_id + "'."));
    }
  }
  std::vector<std::string> dangling;
  for (const AnchorRecord* a : signed_anchors) {
    if (!a->parent_anchor_id) continue;
    auto parent = by_id.find(*a->parent_anchor_id);
    if (parent == by_id.end()) {
      dangling.push_back(a->anchor_id + " -> " + *a->parent_anchor_id);
    } else {
      parent->second.claimed = true;
    }
  }
  auto sorted_ids = [&](auto&& keep) {
    std::vector<std::string> ids;
    for (const auto& [id, node] : by_id) {
      if (keep(node)) ids.emplace_back(id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  std::vector<std::string> heads = sorted_ids([](const Node& n) { return !n.claimed; });
  const std::string count = std::to_string(signed_anchors.size());
  if (heads.empty()) {
    return std::unexpected(tamper(
        "every signed anchor in " + dir_text +
        " is claimed as a parent by another anchor, so the chain has no tip \u2014 the parent links form a cycle. "
        "This happens when two different operations minted the same anchor id and the second write overwrote "
        "the first (" +
        count + " signed anchors)."));
  }
  if (heads.size() > 1) {
    return std::unexpected(tamper("the signed anchors in " + dir_text + " do not form one chain: " +
                                  std::to_string(heads.size()) + " of them are claimed as a parent by no other anchor (" +
                                  join(heads) + "), so the tip is ambiguous. Anchors naming a parent that is not on "
                                  "disk: [" + join(dangling) + "]."));
  }
  const std::string& tip = heads.front();
  Node* current = &by_id.at(tip);
  current->visited = true;
  std::size_t visited = 1;
  while (current->anchor->parent_anchor_id) {
    auto parent = by_id.find(*current->anchor->parent_anchor_id);
    if (parent == by_id.end()) break;
    if (parent->second.visited) {
      return std::unexpected(tamper("the parent links in " + dir_text + " revisit anchor '" +
                                    std::string(parent->first) + "', so the chain is cyclic."));
    }
    parent->second.visited = true;
    ++visited;
    current = &parent->second;
  }
  if (visited < signed_anchors.size()) {
    std::vector<std::string> unvisited = sorted_ids([](const Node& n) { return !n.visited; });
    return std::unexpected(tamper(
        std::to_string(unvisited.size()) + " signed anchor(s) in " + dir_text +
        " are not reachable from the chain tip '" + tip + "' (" + join(unvisited) +
        "). The chain has a hole \u2014 an anchor was removed from the middle, or a second detached chain is "
        "present. Anchors naming a parent that is not on disk: [" +
        join(dangling) + "]."));
  }
  if (!dangling.empty()) {
    core::log_event(core::LogLevel::Warn, "trustdir::anchor_chain",
                    "the audit chain starts at an anchor whose parent is not on disk \u2014 older history has been "
                    "archived or removed. The tip is unambiguous, so the project loads.",
                    {{"anchors_dir", dir_text}, {"dangling", join(dangling)}});
  }
  chain.tip = tip;
  chain.chain_len = signed_anchors.size();
  return chain;
}

}  // namespace rudivir::trust_directory
