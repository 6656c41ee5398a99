/*
 * Checks and mends a project directory on disk. The repair pass works on a loaded project's
 * in-memory manifest and mends directories and counters but only reports orphaned anchors, while
 * migration starts from a path and reads the manifest file itself. Both list anchors through one
 * sorted helper, so their results do not depend on directory order. Migration changes files step
 * by step under the project lock and sets its mark last, so a run that stops early is taken up
 * again by the next call.
 */
#include "trust_directory/maintenance.h"

#include <algorithm>
#include <mutex>

#include "core/json_writer.h"
#include "crypto/hex.h"
#include "trust_directory/anchor_chain.h"
#include "trust_directory/keys.h"
#include "trust_directory/project.h"
#include "trust_directory/records.h"

namespace rudivir::trust_directory {
namespace {

// A metadata query succeeds.
bool present(const fs::path& p) {
  // Status follows links, so a link whose target is gone counts as absent.
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

// The ".json" entries of a directory, sorted by name; Io when it cannot be listed.
std::expected<std::vector<fs::path>, TrustDirError> json_entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(TrustDirError::io(ec));
  std::vector<fs::path> out;
  // A failed increment turns the iterator into the end iterator, so the loop stops and the check
  // after it reports the error.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(TrustDirError::io(ec));
    if (has_json_extension(it->path().filename().string())) out.push_back(it->path());
  }
  if (ec) return std::unexpected(TrustDirError::io(ec));
  std::sort(out.begin(), out.end());
  return out;
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Ties a record directory to the manifest counter it must match; the member pointer lets one loop
// read and set different fields.
struct Counter {
  std::string_view dir;
  std::string_view name;
  std::uint64_t ProjectManifest::*field;
};

}  // namespace

std::expected<RepairReport, TrustDirError> TrustProject::repair(bool dry_run) {
  std::lock_guard lock(*mutex_);
  RepairReport report;
  // Counts a line as found and, if asked, as fixed, so issues_fixed never exceeds issues_found.
  auto finding = [&](std::string line, bool fixed) {
    report.details.push_back(std::move(line));
    ++report.issues_found;
    if (fixed) ++report.issues_fixed;
  };
  for (std::string_view name : kRecordDirectories) {
    const fs::path path = dir_ / name;
    if (present(path)) continue;
    if (dry_run) {
      finding("missing directory: " + std::string(name), false);
      continue;
    }
    std::error_code ec;
    // Names such as "mirror/execution" need their parent too, so the whole path is created.
    fs::create_directories(path, ec);
    if (ec) return std::unexpected(TrustDirError::io(ec));
    finding("recreated missing directory: " + std::string(name), true);
  }
  static constexpr Counter counters[] = {
      {"decisions", "decision_count", &ProjectManifest::decision_count},
      {"milestones", "milestone_count", &ProjectManifest::milestone_count},
      {"anchors", "anchor_count", &ProjectManifest::anchor_count},
  };
  // With 5 in the manifest and 7 files in decisions, the line reads "decision_count mismatch:
  // manifest says 5, actual files 7", and outside a dry run the counter becomes 7 and " -- fixed"
  // is appended.
  for (const auto& c : counters) {
    const std::uint64_t actual = count_json_files(dir_ / c.dir);
    const std::uint64_t recorded = manifest_.*c.field;
    if (actual == recorded) continue;
    std::string line = std::string(c.name) + " mismatch: manifest says " + std::to_string(recorded) +
                       ", actual files " + std::to_string(actual);
    if (dry_run) {
      finding(std::move(line), false);
    } else {
      // Changes only the loaded manifest; the file is written once, after all checks.
      manifest_.*c.field = actual;
      finding(line + " -- fixed", true);
    }
  }
  const fs::path anchors = dir_ / "anchors";
  if (is_dir(anchors)) {
    auto entries = json_entries(anchors);
    if (!entries) return std::unexpected(std::move(entries.error()));
    for (const auto& path : *entries) {
      auto anchor = read_json_file<AnchorRecord>(path);
      // Without a parsed type and record id there is nothing to look up, so no finding is made.
      if (!anchor) continue;
      std::string_view record_dir;
      if (anchor->anchor_type == "decision") {
        record_dir = "decisions";
      } else if (anchor->anchor_type == "milestone") {
        record_dir = "milestones";
      } else {
        continue;
      }
      // An id that is no safe file name names nothing inside the record directory.
      const bool safe = safe_record_path(anchor->record_id, "").has_value();
      // The safety result is tested first, so no path is built from an id that failed it; such an
      // anchor is reported as orphaned.
      if (safe && present(dir_ / record_dir / (anchor->record_id + ".json"))) continue;
      finding("orphaned anchor: " + anchor->anchor_id + " references missing " + anchor->anchor_type + " record " +
                  anchor->record_id,
              false);
    }
  }
  // A recreated directory counts as a fix and so refreshes updated_at too, while orphaned anchors
  // alone leave the manifest file untouched.
  if (!dry_run && report.issues_fixed > 0) {
    manifest_.updated_at = core::Timestamp::now();
    if (auto w = write_json_file(dir_ / "manifest.json", manifest_); !w) return std::unexpected(std::move(w.error()));
  }
  return report;
}

namespace {

// Yields none for an unreadable genesis file or a malformed key alike, which the caller takes as
// "not one chain".
std::optional<crypto::Ed25519PublicKey> genesis_key(const fs::path& genesis_file) {
  auto genesis = read_json_file<qorv::GenesisBlock>(genesis_file);
  if (!genesis) return std::nullopt;
  auto bytes = crypto::hex_decode(trim(genesis->public_key_hex));
  // The length must be checked before the copy: more than 32 bytes would run past the key, fewer
  // would leave its tail zero.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  crypto::Ed25519PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// A current project: every parsed anchor is signed by the genesis key and they
// derive as one chain, so relinking would only break what verifies.
bool already_one_chain(const fs::path& anchors, const fs::path& genesis_file, std::size_t parsed) {
  auto key = genesis_key(genesis_file);
  if (!key) return false;
  auto chain = AnchorChain::derive(anchors, *key);
  // With 5 parsed anchors, a derived chain of 4 gives false and the anchors are relinked.
  return chain && chain->chain_len == parsed;
}

}  // namespace

std::expected<MigrationReport, TrustDirError> migrate_project(const fs::path& dir) {
  auto manifest = read_json_file<ProjectManifest>(dir / "manifest.json");
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  MigrationReport report;
  // The mark makes a repeated call harmless to the files: it returns before taking the lock, with
  // was_needed still false.
  if (manifest->metadata.contains("migrated_at")) {
    report.was_successful = true;
    return report;
  }
  report.was_needed = true;
  const fs::path genesis = dir / "genesis.json";
  if (!present(genesis)) {
    return std::unexpected(TrustDirError::of(TrustDirError::Kind::Migration, "genesis.json not found in project directory"));
  }
  // Held from the genesis copy to the manifest write, so no writer interleaves.
  auto lock = acquire_lock(dir / ".lock", kProjectLockTimeout);
  if (!lock) return std::unexpected(std::move(lock.error()));
  {
    std::error_code ec;
    fs::create_directories(dir / "chains", ec);
    if (ec) return std::unexpected(TrustDirError::io(ec));
  }
  // A copy that already exists is kept, so a rerun after an interrupted migration does not replace
  // it.
  if (!present(dir / "chains/genesis.json")) {
    auto bytes = read_file_nofollow(genesis);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (auto w = atomic_write(dir / "chains/genesis.json", *bytes); !w) return std::unexpected(std::move(w.error()));
  }
  const fs::path anchors = dir / "anchors";
  if (is_dir(anchors)) {
    auto entries = json_entries(anchors);
    if (!entries) return std::unexpected(std::move(entries.error()));
    std::vector<std::pair<AnchorRecord, fs::path>> list;
    for (const auto& path : *entries) {
      auto anchor = read_json_file<AnchorRecord>(path);
      // One bad anchor does not stop the migration; it is listed in errors and left out of the
      // chain.
      if (!anchor) {
        report.errors.push_back("cannot parse anchor " + path.string() + ": " + anchor.error().to_string());
        continue;
      }
      list.emplace_back(std::move(*anchor), path);
    }
    report.anchors_migrated = list.size();
    if (!already_one_chain(anchors, genesis, list.size())) {
      // Entries arrive sorted by file name and the sort is stable, so anchors with equal times
      // keep name order and link the same way each time.
      std::stable_sort(list.begin(), list.end(),
                       [](const auto& a, const auto& b) { return a.first.created_at < b.first.created_at; });
      // Starts empty, so the earliest anchor gets no parent. Anchors A, B, C in time order end
      // with parents none, A, B; if C already names B, its file is not rewritten.
      std::optional<std::string> previous;
      for (auto& [anchor, path] : list) {
        if (anchor.parent_anchor_id != previous) {
          anchor.parent_anchor_id = previous;
          if (auto w = write_json_file(path, anchor); !w) return std::unexpected(std::move(w.error()));
          report.parent_chain_reconstructed = true;
        }
        previous = anchor.anchor_id;
      }
    }
  }
  // Read again because the first read came before the lock; writing that older copy back could
  // undo a change made in between.
  auto current = read_json_file<ProjectManifest>(dir / "manifest.json");
  if (!current) return std::unexpected(std::move(current.error()));
  current->metadata["migrated_at"] = core::Value(std::string_view(core::format_rfc3339(core::Timestamp::now())));
  current->updated_at = core::Timestamp::now();
  if (auto w = write_json_file(dir / "manifest.json", *current); !w) return std::unexpected(std::move(w.error()));
  // Only unparsable anchors reach this point as errors; failed reads or writes elsewhere have
  // already returned.
  report.was_successful = report.errors.empty();
  return report;
}

std::string migration_report_to_json(const MigrationReport& report) {
  std::string out;
  core::JsonWriter w(out, true);
  w.begin_object();
  w.key("was_needed");
  w.boolean(report.was_needed);
  w.key("was_successful");
  w.boolean(report.was_successful);
  w.key("anchors_migrated");
  w.u64(report.anchors_migrated);
  w.key("parent_chain_reconstructed");
  w.boolean(report.parent_chain_reconstructed);
  w.key("errors");
  // The array is written even without errors, so the key is present in each report.
  w.begin_array();
  for (const auto& e : report.errors) w.string(e);
  w.end_array();
  w.end_object();
  return out;
}

}  // namespace rudivir::trust_directory
