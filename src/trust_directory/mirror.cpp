/*
 * Builds mirror records with ids derived from their own content, stores them as JSON files, reads
 * them back and condenses them into a competency map. The create functions go through one template
 * that sets the id, and the record functions through another that checks it and writes the file.
 * Loading fills one vector per kind, which build_competency_map then counts without touching the
 * disk.
 */
#include "trust_directory/mirror.h"

#include <algorithm>
#include <cstdio>

#include "trust_directory/canonical.h"
#include "trust_directory/records.h"

namespace rudivir::trust_directory {
namespace {

template <class T>
std::expected<std::string, TrustDirError> write_mirror(const fs::path& trust_dir, std::string_view sub,
                                                       std::string_view prefix, const T& record) {
  // The id becomes a file name below, so it has to pass this check before any directory or path is
  // made from it.
  if (auto ok = safe_record_path(record.id, prefix); !ok) return std::unexpected(std::move(ok.error()));
  const fs::path dir = trust_dir / "mirror" / sub;
  std::error_code ec;
  // Creates the kind's directory on first use, so a project without a mirror tree can still be
  // written to.
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(TrustDirError::io(ec));
  if (auto w = write_json_file(dir / (record.id + ".json"), record); !w) return std::unexpected(std::move(w.error()));
  return record.id;
}

template <class T>
void load_dir(const fs::path& dir, std::vector<T>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A directory that is missing or cannot be opened yields no records and no message.
  if (ec) return;
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // If listing fails partway, the files gathered so far are still loaded.
    if (ec) break;
    if (has_json_extension(it->path().filename().string())) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    auto record = read_json_file<T>(file);
    if (!record) {
      std::fprintf(stderr, "warning: skipping corrupt mirror record %s: %s\n", file.c_str(),
                   record.error().to_string().c_str());
      continue;
    }
    out.push_back(std::move(*record));
  }
}

// Empties the id before hashing so that the hash cannot depend on it. Records equal in all other
// fields therefore get the same id, and with it the same file name.
template <class T>
T with_id(T record, std::string_view prefix) {
  record.id.clear();
  record.id = derived_id(prefix, record.content_hash());
  return record;
}

}  // namespace

ExecutionRecord ExecutionRecord::create(std::string action, std::string outcome, CompetencyCategory category,
                                        std::optional<std::string> notes, core::Timestamp created_at) {
  return with_id(ExecutionRecord{{}, std::move(action), std::move(outcome), category, std::move(notes), created_at},
                 kExecutionPrefix);
}
std::string ExecutionRecord::content_hash() const { return content_hash_of(*this); }

EscalationRecord EscalationRecord::create(std::string reason, std::optional<std::string> resolution,
                                          std::string escalated_to, core::Timestamp created_at) {
  return with_id(EscalationRecord{{}, std::move(reason), std::move(resolution), std::move(escalated_to), created_at},
                 kEscalationPrefix);
}
std::string EscalationRecord::content_hash() const { return content_hash_of(*this); }

InterventionRecord InterventionRecord::create(std::string action_taken, std::string context,
                                              std::optional<std::string> outcome, CompetencyCategory category,
                                              core::Timestamp created_at) {
  return with_id(InterventionRecord{{}, std::move(action_taken), std::move(context), std::move(outcome), category,
                                    created_at},
                 kInterventionPrefix);
}
std::string InterventionRecord::content_hash() const { return content_hash_of(*this); }

std::expected<std::string, TrustDirError> MirrorManager::record_execution(ExecutionRecord record) const {
  return write_mirror(dir_, "execution", kExecutionPrefix, record);
}
std::expected<std::string, TrustDirError> MirrorManager::record_escalation(EscalationRecord record) const {
  return write_mirror(dir_, "escalation", kEscalationPrefix, record);
}
std::expected<std::string, TrustDirError> MirrorManager::record_intervention(InterventionRecord record) const {
  return write_mirror(dir_, "intervention", kInterventionPrefix, record);
}

MirrorRecords MirrorManager::load_all(const fs::path& trust_dir) {
  MirrorRecords out;
  load_dir(trust_dir / "mirror/execution", out.executions);
  load_dir(trust_dir / "mirror/escalation", out.escalations);
  load_dir(trust_dir / "mirror/intervention", out.interventions);
  return out;
}

CompetencyMap build_competency_map(const MirrorRecords& records) {
  CompetencyMap map;
  // The index operator inserts a zero on first sight, so only categories that occur have an entry.
  for (const auto& r : records.executions) ++map.counts[r.competency_category];
  for (const auto& r : records.interventions) ++map.counts[r.competency_category];
  // Escalations have no category, so they count here but not in counts. With 3 executions, 1
  // escalation and 1 intervention the rate is 3 / 5 = 0.6.
  map.total_records = records.executions.size() + records.escalations.size() + records.interventions.size();
  // Guards the division: without records the rate stays 0.
  if (map.total_records > 0) {
    map.autonomy_rate = static_cast<double>(records.executions.size()) / static_cast<double>(map.total_records);
  }
  std::uint64_t best = 0;
  bool tied = false;
  // Finds the highest count in one pass. Counts 2, 2, 3 set tied at the second entry and clear it
  // at the third, which wins; 3, 1, 1 never sets it, as 1 does not equal the best.
  for (const auto& [category, count] : map.counts) {
    if (count > best) {
      best = count;
      map.dominant = category;
      tied = false;
    } else if (count == best) {
      tied = true;
    }
  }
  // Two categories sharing the top count leave no dominant one, rather than the first in enum
  // order.
  if (tied) map.dominant.reset();
  return map;
}

}  // namespace rudivir::trust_directory
