/*
 * Cross-checks a trust project's records, anchors, signatures and manifest, and collects what
 * disagrees into one report. Records are read first, because the anchor pass needs their hashes
 * and the list of files present; the anchor pass in turn gathers the ids that the parent-link and
 * missing-anchor checks look up. Trouble with a single file becomes an issue and the run goes on,
 * while a directory that cannot be read as a whole ends it with an error. The lookup tables hold
 * views into the loaded records and anchors, so those must stay unmoved until the end. Validity is
 * worked out last, over the full list of issues.
 */
#include "trust_directory/verify.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/debug_text.h"
#include "trust_directory/anchor_chain.h"
#include "trust_directory/canonical.h"
#include "trust_directory/parallel.h"
#include "trust_directory/project.h"
#include "trust_sign/signature.h"

namespace rudivir::trust_directory {

std::string_view severity_name(Severity s) {
  // The order must follow the enumerators of Severity, since the value is the index: Medium is 2
  // and gives "medium". A new enumerator needs a name here, or the index runs past the table.
  static constexpr std::string_view names[] = {"critical", "high", "medium", "low"};
  return names[static_cast<std::size_t>(s)];
}

namespace {

// Keeps an absent value (None) apart from a present but empty one in the tip mismatch message.
std::string debug_optional(const std::optional<std::string>& v) {
  if (!v) return "None";
  std::string out = "Some(";
  core::append_debug_str(out, *v);
  out += ')';
  return out;
}

// One record file as the checks need it: its name, the parsed record and its content
// hash, or the read or parse failure.
template <class R>
struct CheckedRecord {
  // With its ".json" ending, which check_records cuts off.
  std::string name;
  // Starts as an error, so an entry that was never filled cannot pass for a good record.
  std::expected<R, TrustDirError> record = std::unexpected(TrustDirError{});
  // Stays empty when the record could not be read or parsed.
  std::string hash;
};

// Every JSON file of a record directory by name, read, parsed and hashed on a few
// threads; none when the directory is absent.
template <class R>
std::expected<std::vector<CheckedRecord<R>>, TrustDirError> read_records(const fs::path& dir) {
  std::error_code ec;
  // The error_code overload does not throw: a path whose status cannot be read counts as absent,
  // as does one that is not a directory.
  if (!fs::is_directory(dir, ec)) return std::vector<CheckedRecord<R>>{};
  auto files = RecordDir::open(dir);
  if (!files) return std::unexpected(std::move(files.error()));
  auto names = files->json_names();
  if (!names) return std::unexpected(std::move(names.error()));
  // The lambda runs on several threads and shares only `files` and the name list, so it must write
  // to nothing but its own `out`. A failure stays inside its entry and leaves the other entries
  // intact.
  return map_in_order<std::string, CheckedRecord<R>>(*names, [&](const std::string& name) {
    CheckedRecord<R> out;
    out.name = name;
    auto bytes = files->read(name);
    if (!bytes) {
      out.record = std::unexpected(std::move(bytes.error()));
      return out;
    }
    auto parsed = core::record_from_json<R>(*bytes);
    if (!parsed) {
      out.record = std::unexpected(TrustDirError::serialization(parsed.error()));
      return out;
    }
    out.record = std::move(*parsed);
    // Taken from the parsed record, not from the bytes of the file.
    out.hash = out.record->content_hash();
    return out;
  });
}

}  // namespace

std::expected<VerificationReport, TrustDirError> TrustProject::verify() const {
  VerificationReport report;
  // The braces fill VerificationIssue by position, in an order other than this lambda's
  // parameters. Type and description are both strings, so swapping those two fields in the struct
  // would still compile and mix them up.
  auto add = [&](std::string type, Severity severity, std::string description, std::optional<std::string> file) {
    report.issues.push_back({std::move(type), std::move(description), std::move(file), severity});
  };

  // A project without a genesis chain skips this check and gets no issue for it.
  if (genesis_chain_) {
    if (auto ok = qorv::verify_chain(*genesis_chain_); !ok) {
      add("chain_integrity", Severity::Critical, "QORV chain verification failed: " + ok.error().to_string(),
          std::nullopt);
    }
  }

  // Records by id, for the anchors' record checks below.
  struct RecordSeen {
    // Views the hash held in the CheckedRecord vectors below, which live until the function
    // returns.
    std::string_view hash;
    std::string_view sub;
    const std::string* name;
  };
  // Decisions and milestones share this map, keyed by the id inside the record rather than by file
  // name.
  std::unordered_map<std::string_view, RecordSeen> record_hashes;  // by id
  // The files listed in each record directory by name without ".json", and whether the
  // file could be read.
  using Listed = std::unordered_map<std::string_view, bool>;
  auto check_records = [&]<class R>(const std::vector<CheckedRecord<R>>& checked, std::string_view sub,
                                    std::string_view kind, std::string_view prefix, std::size_t& count,
                                    Listed& listed) {
    listed.reserve(checked.size());
    record_hashes.reserve(record_hashes.size() + checked.size());
    for (const auto& entry : checked) {
      // A lambda, so the path is joined only when an issue needs it.
      auto path = [&] { return (dir_ / sub / entry.name).string(); };
      ++count;
      const auto& record = entry.record;
      // Drops the five characters of ".json": "d1.json" has 7, so the first 2, "d1", remain. Done
      // before the parse check, so a broken file is still listed, with false.
      listed.emplace(std::string_view(entry.name).substr(0, entry.name.size() - 5), record.has_value());
      if (!record) {
        add("parse_error", Severity::High,
            "cannot parse " + std::string(kind) + " file: " + record.error().to_string(), path());
        continue;
      }
      const std::string& hash = entry.hash;
      const std::string expected = derived_id(prefix, hash);
      // An edit that changes the content hash but leaves the id alone shows up here.
      if (record->id != expected) {
        add("content_hash_mismatch", Severity::High,
            std::string(kind) + " " + record->id + " has ID that doesn't match content hash (expected " + expected +
                ")",
            path());
      }
      // Entered under the id the record claims even after a mismatch, so its anchor can still be
      // compared. With a duplicate id the first entry stays, and decisions come before milestones.
      record_hashes.emplace(record->id, RecordSeen{hash, sub, &entry.name});
    }
  };
  auto decisions = read_records<DecisionRecord>(dir_ / "decisions");
  if (!decisions) return std::unexpected(std::move(decisions.error()));
  Listed decision_files;
  check_records(*decisions, "decisions", "decision", kDecisionPrefix, report.decisions_checked, decision_files);
  auto milestones = read_records<MilestoneRecord>(dir_ / "milestones");
  if (!milestones) return std::unexpected(std::move(milestones.error()));
  Listed milestone_files;
  check_records(*milestones, "milestones", "milestone", kMilestonePrefix, report.milestones_checked,
                milestone_files);
  // Whether the record file an anchor names is on disk: a listed file that read is; one
  // that did not read is asked of the file system, which follows links.
  auto record_file_exists = [&](const Listed& listed, std::string_view sub, const std::string& id) {
    // The listing answers for most ids without touching the disk. A file with broken JSON is
    // listed as false yet exists, so it gets its parse_error but is not also called missing.
    auto it = listed.find(id);
    if (it == listed.end()) return false;
    if (it->second) return true;
    std::error_code ec;
    return fs::exists(dir_ / sub / (id + ".json"), ec);
  };

  const fs::path anchors_dir = dir_ / "anchors";
  auto anchors = scan_anchors(anchors_dir, operational_public_, memo_.get());
  if (!anchors) return std::unexpected(std::move(anchors.error()));
  // This set and the next view strings inside `anchors`; the second is still read by the
  // missing-anchor pass at the end.
  std::unordered_set<std::string_view> known;
  std::unordered_set<std::string_view> anchored_records;
  known.reserve(anchors->size());
  anchored_records.reserve(anchors->size());
  std::vector<const AnchorRecord*> parsed;
  parsed.reserve(anchors->size());
  for (const ScannedAnchor& entry : *anchors) {
    auto path = [&] { return (anchors_dir / entry.name).string(); };
    ++report.anchors_checked;
    const auto& anchor = entry.anchor;
    if (!anchor) {
      add("parse_error", Severity::High, "cannot parse anchor file: " + anchor.error().to_string(), path());
      continue;
    }
    // Both ids are noted before the signature is looked at. An anchor with a bad signature
    // therefore still counts as a parent and as its record's anchor, and the fault is reported
    // once, as a signature issue.
    known.insert(anchor->anchor_id);
    anchored_records.insert(anchor->record_id);
    const bool valid = entry.valid;
    const bool decoded = !entry.signature_error;
    if (!decoded) {
      add("signature_parse_error", Severity::Critical,
          "anchor " + anchor->anchor_id + " has unparseable signature: " + *entry.signature_error, path());
    }
    // A signature that did not decode is also not valid; testing `decoded` keeps it from being
    // reported twice.
    if (decoded && !valid) {
      add("signature_invalid", Severity::Critical, "anchor " + anchor->anchor_id + " has invalid signature", path());
    }
    // A validly signed anchor must attest the record as it stands on disk.
    const bool is_decision = anchor->anchor_type == "decision";
    // Without a valid signature the attested hash proves nothing, so the record is not compared.
    // Anchors of other types have no record directory here.
    if (valid && (is_decision || anchor->anchor_type == "milestone")) {
      const std::string_view sub = is_decision ? "decisions" : "milestones";
      auto record = record_hashes.find(anchor->record_id);
      // The id comes from the anchor file and would become part of a path, so safe_record_path
      // must accept it before the disk is asked.
      if (safe_record_path(anchor->record_id, "") &&
          !record_file_exists(is_decision ? decision_files : milestone_files, sub, anchor->record_id)) {
        add("anchored_record_missing", Severity::High,
            "anchor " + anchor->anchor_id + " attests " + anchor->anchor_type + " " + anchor->record_id +
                ", whose record file is missing",
            path());
      } else if (record != record_hashes.end() && record->second.hash != anchor->record_hash) {
        // Reported against the record's file, not the anchor's. The directory comes from the
        // record found, since the map spans both kinds. A record that failed to parse has no entry
        // under its file and no hash to compare.
        add("record_hash_mismatch", Severity::High,
            anchor->anchor_type + " " + anchor->record_id + " does not match the record hash attested by anchor " +
                anchor->anchor_id,
            (dir_ / record->second.sub / *record->second.name).string());
      }
    }
    parsed.push_back(&*anchor);
  }
  // Needs a pass of its own: an anchor may be scanned before its parent, so `known` has to be
  // complete before a parent can be called missing.
  for (const AnchorRecord* anchor : parsed) {
    if (anchor->parent_anchor_id && !known.contains(*anchor->parent_anchor_id)) {
      add("broken_parent_chain", Severity::High,
          "anchor " + anchor->anchor_id + " references missing parent anchor " + *anchor->parent_anchor_id,
          std::nullopt);
    }
  }
  // Derived from the same reading of the anchors as the checks above.
  auto chain = AnchorChain::derive_from(anchors_dir, *anchors);
  if (!chain) {
    add("anchor_chain_underivable", Severity::Critical,
        "cannot derive the audit chain tip: " + chain.error().to_string(), anchors_dir.string());
  } else if (chain->tip != manifest_.last_anchor_id) {
    add("manifest_tip_mismatch", Severity::High,
        "manifest.last_anchor_id (" + debug_optional(manifest_.last_anchor_id) +
            ") does not match the tip derived from the signed anchor set (" + debug_optional(chain->tip) +
            "). The derived tip is authoritative; the manifest value has been ignored.",
        (dir_ / "manifest.json").string());
  }
  auto unanchored = [&]<class R>(const std::vector<CheckedRecord<R>>& checked, std::string_view sub,
                                 std::string_view kind) {
    for (const auto& entry : checked) {
      const auto& record = entry.record;
      // Records that failed to parse are passed over, having been reported already.
      if (record && !anchored_records.contains(record->id)) {
        add("missing_anchor", Severity::Medium, std::string(kind) + " " + record->id + " has no corresponding anchor",
            (dir_ / sub / entry.name).string());
      }
    }
  };
  unanchored(*decisions, "decisions", "decision");
  unanchored(*milestones, "milestones", "milestone");
  // Medium and Low issues do not spoil validity: a report holding only missing_anchor issues is
  // valid, and a single parse_error makes it invalid.
  report.is_valid = std::none_of(report.issues.begin(), report.issues.end(), [](const VerificationIssue& i) {
    return i.severity == Severity::Critical || i.severity == Severity::High;
  });
  return report;
}

}  // namespace rudivir::trust_directory
