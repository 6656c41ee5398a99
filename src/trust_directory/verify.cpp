#include "trust_directory/verify.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/debug_text.h"
#include "trust_directory/canonical.h"
#include "trust_directory/project.h"
#include "trust_sign/signature.h"

namespace rudivir::trust_directory {

std::string_view severity_name(Severity s) {
  static constexpr std::string_view names[] = {"critical", "high", "medium", "low"};
  return names[static_cast<std::size_t>(s)];
}

namespace {

// The JSON entries of a directory sorted by name; none when it is absent.
std::expected<std::vector<fs::path>, TrustDirError> json_entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(TrustDirError::io(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(TrustDirError::io(ec));
    if (has_json_extension(it->path().filename().string())) out.push_back(it->path());
  }
  if (ec) return std::unexpected(TrustDirError::io(ec));
  std::sort(out.begin(), out.end());
  return out;
}

std::string debug_optional(const std::optional<std::string>& v) {
  if (!v) return "None";
  std::string out = "Some(";
  core::append_debug_str(out, *v);
  out += ')';
  return out;
}

template <class R>
std::expected<R, TrustDirError> read_record(const fs::path& path) {
  if constexpr (std::is_same_v<R, DecisionRecord>) {
    auto bytes = read_file_nofollow(path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto parsed = DecisionRecord::from_json(*bytes);
    if (!parsed) return std::unexpected(TrustDirError::serialization(parsed.error()));
    return std::move(*parsed);
  } else {
    return read_json_file<R>(path);
  }
}

}  // namespace

std::expected<VerificationReport, TrustDirError> TrustProject::verify() const {
  VerificationReport report;
  auto add = [&](std::string type, Severity severity, std::string description, std::optional<std::string> file) {
    report.issues.push_back({std::move(type), std::move(description), std::move(file), severity});
  };

  if (genesis_chain_) {
    if (auto ok = qorv::verify_chain(*genesis_chain_); !ok) {
      add("chain_integrity", Severity::Critical, "QORV chain verification failed: " + ok.error().to_string(),
          std::nullopt);
    }
  }

  // Records by id, for the anchors' record checks below.
  std::map<std::string, std::pair<std::string, fs::path>> record_hashes;  // id -> (content hash, file)
  auto check_records = [&]<class R>(std::string_view sub, std::string_view kind, std::string_view prefix,
                                    std::size_t& count) -> Status {
    auto entries = json_entries(dir_ / sub);
    if (!entries) return std::unexpected(std::move(entries.error()));
    for (const auto& path : *entries) {
      ++count;
      auto record = read_record<R>(path);
      if (!record) {
        add("parse_error", Severity::High,
            "cannot parse " + std::string(kind) + " file: " + record.error().to_string(), path.string());
        continue;
      }
      const std::string hash = record->content_hash();
      const std::string expected = derived_id(prefix, hash);
      if (record->id != expected) {
        add("content_hash_mismatch", Severity::High,
            std::string(kind) + " " + record->id + " has ID that doesn't match content hash (expected " + expected +
                ")",
            path.string());
      }
      record_hashes.emplace(record->id, std::pair{hash, path});
    }
    return {};
  };
  if (auto ok = check_records.operator()<DecisionRecord>("decisions", "decision", kDecisionPrefix,
                                                         report.decisions_checked);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = check_records.operator()<MilestoneRecord>("milestones", "milestone", kMilestonePrefix,
                                                          report.milestones_checked);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }

  auto anchor_files = json_entries(dir_ / "anchors");
  if (!anchor_files) return std::unexpected(std::move(anchor_files.error()));
  std::set<std::string> known;
  std::set<std::string> anchored_records;
  std::vector<AnchorRecord> parsed;
  for (const auto& path : *anchor_files) {
    ++report.anchors_checked;
    auto anchor = read_json_file<AnchorRecord>(path);
    if (!anchor) {
      add("parse_error", Severity::High, "cannot parse anchor file: " + anchor.error().to_string(), path.string());
      continue;
    }
    known.insert(anchor->anchor_id);
    anchored_records.insert(anchor->record_id);
    auto signature = trust_sign::signature_from_hex(anchor->signature);
    bool valid = false;
    if (!signature) {
      add("signature_parse_error", Severity::Critical,
          "anchor " + anchor->anchor_id + " has unparseable signature: " + signature.error(), path.string());
    } else if (auto memo = memo_->find(anchor->record_hash, anchor->signature)) {
      valid = *memo;
    } else {
      valid = crypto::ed25519_verify(operational_public_, anchor->record_hash, *signature).has_value();
      memo_->store(anchor->record_hash, anchor->signature, valid);
    }
    if (signature && !valid) {
      add("signature_invalid", Severity::Critical, "anchor " + anchor->anchor_id + " has invalid signature",
          path.string());
    }
    // A validly signed anchor must attest the record as it stands on disk.
    if (valid && (anchor->anchor_type == "decision" || anchor->anchor_type == "milestone")) {
      const std::string sub = anchor->anchor_type == "decision" ? "decisions" : "milestones";
      auto record = record_hashes.find(anchor->record_id);
      if (safe_record_path(anchor->record_id, "") && !fs::exists(dir_ / sub / (anchor->record_id + ".json"))) {
        add("anchored_record_missing", Severity::High,
            "anchor " + anchor->anchor_id + " attests " + anchor->anchor_type + " " + anchor->record_id +
                ", whose record file is missing",
            path.string());
      } else if (record != record_hashes.end() && record->second.first != anchor->record_hash) {
        add("record_hash_mismatch", Severity::High,
            anchor->anchor_type + " " + anchor->record_id + " does not match the record hash attested by anchor " +
                anchor->anchor_id,
            record->second.second.string());
      }
    }
    parsed.push_back(std::move(*anchor));
  }
  for (const auto& anchor : parsed) {
    if (anchor.parent_anchor_id && !known.contains(*anchor.parent_anchor_id)) {
      add("broken_parent_chain", Severity::High,
          "anchor " + anchor.anchor_id + " references missing parent anchor " + *anchor.parent_anchor_id, std::nullopt);
    }
  }
  auto chain = AnchorChain::derive(dir_ / "anchors", operational_public_, memo_.get());
  if (!chain) {
    add("anchor_chain_underivable", Severity::Critical,
        "cannot derive the audit chain tip: " + chain.error().to_string(), (dir_ / "anchors").string());
  } else if (chain->tip != manifest_.last_anchor_id) {
    add("manifest_tip_mismatch", Severity::High,
        "manifest.last_anchor_id (" + debug_optional(manifest_.last_anchor_id) +
            ") does not match the tip derived from the signed anchor set (" + debug_optional(chain->tip) +
            "). The derived tip is authoritative; the manifest value has been ignored.",
        (dir_ / "manifest.json").string());
  }
  auto unanchored = [&]<class R>(std::string_view sub, std::string_view kind) -> Status {
    auto entries = json_entries(dir_ / sub);
    if (!entries) return std::unexpected(std::move(entries.error()));
    for (const auto& path : *entries) {
      auto record = read_record<R>(path);
      if (record && !anchored_records.contains(record->id)) {
        add("missing_anchor", Severity::Medium, std::string(kind) + " " + record->id + " has no corresponding anchor",
            path.string());
      }
    }
    return {};
  };
  if (auto ok = unanchored.operator()<DecisionRecord>("decisions", "decision"); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = unanchored.operator()<MilestoneRecord>("milestones", "milestone"); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  report.is_valid = std::none_of(report.issues.begin(), report.issues.end(), [](const VerificationIssue& i) {
    return i.severity == Severity::Critical || i.severity == Severity::High;
  });
  return report;
}

}  // namespace rudivir::trust_directory
