#include "trust_directory/verify.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/debug_text.h"
#include "trust_directory/canonical.h"
#include "trust_directory/parallel.h"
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
  auto names = list_json_names(dir);
  if (!names) return std::unexpected(std::move(names.error()));
  out.reserve(names->size());
  for (const auto& name : *names) out.push_back(dir / name);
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

// One record file as the checks need it: the parsed record and its content hash, or
// the read or parse failure. Computed for many files at once.
template <class R>
struct CheckedRecord {
  std::expected<R, TrustDirError> record = std::unexpected(TrustDirError{});
  std::string hash;
};

template <class R>
std::vector<CheckedRecord<R>> read_records(const std::vector<fs::path>& paths, bool with_hash) {
  return map_in_order<fs::path, CheckedRecord<R>>(paths, [with_hash](const fs::path& path) {
    CheckedRecord<R> out;
    out.record = read_record<R>(path);
    if (with_hash && out.record) out.hash = out.record->content_hash();
    return out;
  });
}

struct CheckedAnchor {
  std::expected<AnchorRecord, TrustDirError> anchor = std::unexpected(TrustDirError{});
  std::optional<std::string> signature_error;  // the decoding error's text
  bool valid = false;
};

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
    auto checked = read_records<R>(*entries, true);
    for (std::size_t i = 0; i < entries->size(); ++i) {
      const fs::path& path = (*entries)[i];
      ++count;
      auto& record = checked[i].record;
      if (!record) {
        add("parse_error", Severity::High,
            "cannot parse " + std::string(kind) + " file: " + record.error().to_string(), path.string());
        continue;
      }
      const std::string& hash = checked[i].hash;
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
  // Read, parsed and signature-checked on a few threads (verdicts already in the
  // handle's memo are not checked again); the issues follow in listing order.
  auto checked = map_in_order<fs::path, CheckedAnchor>(*anchor_files, [this](const fs::path& path) {
    CheckedAnchor out;
    out.anchor = read_json_file<AnchorRecord>(path);
    if (!out.anchor) return out;
    auto signature = trust_sign::signature_from_hex(out.anchor->signature);
    if (!signature) {
      out.signature_error = signature.error();
    } else if (auto memo = memo_->find(out.anchor->record_hash, out.anchor->signature)) {
      out.valid = *memo;
    } else {
      out.valid = crypto::ed25519_verify(operational_public_, out.anchor->record_hash, *signature).has_value();
      memo_->store(out.anchor->record_hash, out.anchor->signature, out.valid);
    }
    return out;
  });
  for (std::size_t i = 0; i < anchor_files->size(); ++i) {
    const fs::path& path = (*anchor_files)[i];
    ++report.anchors_checked;
    auto& anchor = checked[i].anchor;
    if (!anchor) {
      add("parse_error", Severity::High, "cannot parse anchor file: " + anchor.error().to_string(), path.string());
      continue;
    }
    known.insert(anchor->anchor_id);
    anchored_records.insert(anchor->record_id);
    const bool valid = checked[i].valid;
    const bool decoded = !checked[i].signature_error;
    if (!decoded) {
      add("signature_parse_error", Severity::Critical,
          "anchor " + anchor->anchor_id + " has unparseable signature: " + *checked[i].signature_error,
          path.string());
    }
    if (decoded && !valid) {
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
    auto again = read_records<R>(*entries, false);
    for (std::size_t i = 0; i < entries->size(); ++i) {
      const fs::path& path = (*entries)[i];
      const auto& record = again[i].record;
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
