// Maintenance of a trust directory: repair of a loaded project (missing record
// directories, manifest counters, anchors whose record is gone) and migration of an
// older layout (genesis copy under chains/, one parent-linked anchor chain in time
// order, the "migrated_at" mark). Neither signs anything nor touches record content.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "trust_directory/error.h"
#include "trust_directory/store_io.h"

namespace rudivir::trust_directory {

// The record directories of a project, in creation order.
inline constexpr std::array<std::string_view, 10> kRecordDirectories = {
    "decisions", "milestones", "anchors", "chains", "delegates", "holds", "mirror/execution",
    "mirror/escalation", "mirror/intervention", "keys"};

struct RepairReport {
  std::vector<std::string> details;
  std::uint64_t issues_found = 0;
  std::uint64_t issues_fixed = 0;
};

struct MigrationReport {
  std::vector<std::string> errors;
  std::uint64_t anchors_migrated = 0;
  bool was_needed = false;
  bool was_successful = false;
  bool parent_chain_reconstructed = false;
};

// Holds the project lock from the genesis copy to the manifest write; relinks the
// anchors only when they do not already form one chain signed by the genesis key.
std::expected<MigrationReport, TrustDirError> migrate_project(const fs::path& trust_dir);

// Pretty JSON with the keys was_needed, was_successful, anchors_migrated,
// parent_chain_reconstructed, errors.
std::string migration_report_to_json(const MigrationReport& report);

}  // namespace rudivir::trust_directory
