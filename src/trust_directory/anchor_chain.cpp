#include "trust_directory/anchor_chain.h"

#include <algorithm>
#include <set>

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

std::expected<AnchorChain, TrustDirError> AnchorChain::derive(const std::filesystem::path& dir,
                                                              const crypto::Ed25519PublicKey& key,
                                                              SignatureMemo* memo) {
  AnchorChain chain;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return chain;
  // Sorted by name: stable results whatever the file system's order.
  auto names = list_json_names(dir);
  if (!names) return std::unexpected(std::move(names.error()));
  std::vector<std::filesystem::path> files;
  files.reserve(names->size());
  for (const auto& name : *names) files.push_back(dir / name);

  struct Scanned {
    std::optional<AnchorRecord> anchor;
    std::string error;
    bool valid = false;
  };
  auto scanned = map_in_order<std::filesystem::path, Scanned>(files, [&](const std::filesystem::path& path) {
    Scanned out;
    auto anchor = read_json_file<AnchorRecord>(path);
    if (!anchor) {
      out.error = anchor.error().to_string();
      return out;
    }
    std::optional<bool> known = memo ? memo->find(anchor->record_hash, anchor->signature) : std::nullopt;
    out.valid = known ? *known : anchor_signature_valid(key, anchor->record_hash, anchor->signature);
    if (memo && !known) memo->store(anchor->record_hash, anchor->signature, out.valid);
    out.anchor = std::move(*anchor);
    return out;
  });
  std::vector<AnchorRecord> signed_anchors;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& path = files[i];
    Scanned& s = scanned[i];
    if (!s.anchor) {
      core::log_event(core::LogLevel::Warn, kTarget,
                      "anchor file does not parse; excluded from the audit chain. `verify` reports it as a parse "
                      "error.",
                      {{"path", path.string()}, {"error", s.error}});
      chain.excluded.push_back(path.string());
      continue;
    }
    if (!s.valid) {
      core::log_event(core::LogLevel::Warn, kTarget,
                      "anchor is not signed by this project's operational key; excluded from the audit chain. It "
                      "cannot re-point the chain tip. `verify` reports it as an invalid signature.",
                      {{"path", path.string()}, {"anchor_id", s.anchor->anchor_id}});
      chain.excluded.push_back(s.anchor->anchor_id);
      continue;
    }
    signed_anchors.push_back(std::move(*s.anchor));
  }
  if (signed_anchors.empty()) return chain;

  const std::string dir_text = dir.string();
  std::map<std::string, const AnchorRecord*> by_id;
  for (const auto& a : signed_anchors) {
    if (!by_id.emplace(a.anchor_id, &a).second) {
      return std::unexpected(tamper("two signed anchor files in " + dir_text + " claim the same anchor id '" +
                                    a.anchor_id + "'."));
    }
  }
  std::set<std::string> claimed;
  for (const auto& a : signed_anchors) {
    if (a.parent_anchor_id) claimed.insert(*a.parent_anchor_id);
  }
  std::vector<std::string> heads;
  for (const auto& [id, a] : by_id) {
    if (!claimed.contains(id)) heads.push_back(id);
  }
  std::vector<std::string> dangling;
  for (const auto& a : signed_anchors) {
    if (a.parent_anchor_id && !by_id.contains(*a.parent_anchor_id)) {
      dangling.push_back(a.anchor_id + " -> " + *a.parent_anchor_id);
    }
  }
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
  std::set<std::string> visited{tip};
  const AnchorRecord* current = by_id.at(tip);
  while (current->parent_anchor_id) {
    auto parent = by_id.find(*current->parent_anchor_id);
    if (parent == by_id.end()) break;
    if (!visited.insert(parent->first).second) {
      return std::unexpected(tamper("the parent links in " + dir_text + " revisit anchor '" + parent->first +
                                    "', so the chain is cyclic."));
    }
    current = parent->second;
  }
  if (visited.size() < signed_anchors.size()) {
    std::vector<std::string> unvisited;
    for (const auto& [id, a] : by_id) {
      if (!visited.contains(id)) unvisited.push_back(id);
    }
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
