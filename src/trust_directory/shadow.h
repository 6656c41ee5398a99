// Shadow evaluation: a candidate envelope checked beside the production envelope on
// every action, with a bounded buffer of the paired verdicts, lifetime counters and a
// report that recommends promoting, keeping or reverting the candidate. The
// production verdict is always the one returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.h"
#include "core/record_codecs.h"
#include "core/timestamp.h"
#include "trust_directory/enforcer.h"
#include "trust_directory/envelope.h"
#include "trust_directory/error.h"
#include "trust_directory/records.h"
#include "trust_directory/store_io.h"

namespace rudivir::trust_directory {

// Caps how many records one enforcer may hold in memory; build enforces it.
inline constexpr std::uint64_t kShadowMaxRecordsLimit = 1000000;

// A plain set of values that can hold out-of-range settings. A file that reads without error may
// still be refused when ShadowEnforcer::build checks it.
struct ShadowConfig {
  std::uint64_t max_records = 10000;
  bool persist_records = true;
  // Compared with the number of buffered records, not lifetime evaluations, so clearing the buffer
  // starts the count afresh.
  std::uint64_t min_samples_for_recommend = 100;
  // A divergence rate strictly below this suggests Promote; it must be less than revert_threshold.
  double promote_threshold = 0.05;
  // A divergence rate strictly above this suggests Revert.
  double revert_threshold = 0.20;
};

// The config file: pretty JSON, no final line feed.
std::string shadow_config_to_json(const ShadowConfig& config);
Status write_shadow_config(const fs::path& path, const ShadowConfig& config);
// Io for an unreadable file, Serialization for a parse failure; values are not checked.
std::expected<ShadowConfig, TrustDirError> read_shadow_config(const fs::path& path);

// One evaluated action with the verdicts of both envelopes, timestamped after both checks have
// run.
struct ShadowRecord {
  core::Timestamp timestamp;
  std::string action;
  Verdict production_verdict = Verdict::AutoApproved;
  Verdict candidate_verdict = Verdict::AutoApproved;
  // Set by evaluate when the two verdicts differ. The report trusts this flag and does not compare
  // the verdicts again to count divergences.
  bool divergent = false;
};

std::string shadow_records_to_json(const std::vector<ShadowRecord>& records);
Status write_shadow_records(const fs::path& path, const std::vector<ShadowRecord>& records);

enum class ShadowRecommendation : std::uint8_t { Promote, Keep, Revert };
// "Promote", "Keep", "Revert".
std::string_view recommendation_display(ShadowRecommendation r);

// The first five figures and the recommendation describe the buffered records only; the lifetime
// figures run from construction. The defaults are what an empty buffer reports.
struct ShadowReport {
  std::uint64_t total_evaluated = 0;
  std::uint64_t divergent_count = 0;
  double divergence_rate = 0;
  // Share of divergent records in which the candidate's verdict ranks below production's.
  double false_positive_increase = 0;
  // Share of divergent records in which the candidate's verdict ranks above production's. It and
  // the share above add up to 1 when there is a divergence, apart from rounding, and are both 0
  // otherwise.
  double false_negative_decrease = 0;
  std::uint64_t lifetime_evaluations = 0;
  std::uint64_t lifetime_divergences = 0;
  double lifetime_divergence_rate = 0;
  ShadowRecommendation recommendation = ShadowRecommendation::Keep;
};

// Holds the two compiled enforcers, a configuration fixed at construction, and the shared record
// buffer. Writers to the buffer take the mutex exclusively and readers share it; the counters are
// atomic and need no lock.
class ShadowEnforcer {
 public:
  // Checks the configuration (ConstraintViolation) and compiles both envelopes.
  static std::expected<std::shared_ptr<ShadowEnforcer>, TrustDirError> build(ConstraintEnvelope production,
                                                                              ConstraintEnvelope candidate,
                                                                              const ShadowConfig& config);

  // The production verdict; the pair is recorded.
  Verdict evaluate(std::string_view action, const EnforcementContext& context);
  ShadowReport report() const;
  std::vector<ShadowRecord> records() const;
  // Leaves the lifetime counters as they are, so only the buffered figures restart.
  void clear_records();
  // The reference is valid only while the enforcer lives.
  const ShadowConfig& config() const { return config_; }

  // Public because make_shared in build has to reach it. It performs none of build's checks, so
  // construct through build.
  ShadowEnforcer(std::shared_ptr<StrictEnforcer> production, std::shared_ptr<StrictEnforcer> candidate,
                 const ShadowConfig& config)
      : production_(std::move(production)), candidate_(std::move(candidate)), config_(config) {}

 private:
  std::shared_ptr<StrictEnforcer> production_;
  std::shared_ptr<StrictEnforcer> candidate_;
  ShadowConfig config_;
  // Mutable so that the const methods report and records can lock it.
  mutable std::shared_mutex buffer_mutex_;
  // A deque gives cheap removal at the front and insertion at the back, which eviction needs. Its
  // size never exceeds max_records.
  std::deque<ShadowRecord> buffer_;
  std::atomic<std::uint64_t> lifetime_evaluations_{0};
  std::atomic<std::uint64_t> lifetime_divergences_{0};
};

}  // namespace rudivir::trust_directory

// Gives verdicts their JSON text inside ShadowRecord. The strings match those of verdict_name, so
// change both together.
template <>
struct rudivir::core::EnumTraits<rudivir::trust_directory::Verdict> {
  using E = rudivir::trust_directory::Verdict;
  static constexpr std::string_view name = "Verdict";
  static constexpr std::array variants{
      std::pair{E::AutoApproved, std::string_view("auto_approved")}, std::pair{E::Flagged, std::string_view("flagged")},
      std::pair{E::Held, std::string_view("held")}, std::pair{E::Blocked, std::string_view("blocked")}};
};

template <>
struct rudivir::core::EnumTraits<rudivir::trust_directory::ShadowRecommendation> {
  using E = rudivir::trust_directory::ShadowRecommendation;
  static constexpr std::string_view name = "ShadowRecommendation";
  // The JSON names are lower case, unlike the capitalised names from recommendation_display.
  static constexpr std::array variants{std::pair{E::Promote, std::string_view("promote")},
                                       std::pair{E::Keep, std::string_view("keep")},
                                       std::pair{E::Revert, std::string_view("revert")}};
};

template <>
struct rudivir::core::RecordTraits<rudivir::trust_directory::ShadowConfig> {
  using T = rudivir::trust_directory::ShadowConfig;
  static constexpr std::string_view name = "ShadowConfig";
  // Keys are written to the file in this order.
  static constexpr auto fields = std::make_tuple(
      field("max_records", &T::max_records), field("persist_records", &T::persist_records),
      field_default("min_samples_for_recommend", &T::min_samples_for_recommend),
      field_default("promote_threshold", &T::promote_threshold), field_default("revert_threshold", &T::revert_threshold));
};

template <>
struct rudivir::core::RecordTraits<rudivir::trust_directory::ShadowRecord> {
  using T = rudivir::trust_directory::ShadowRecord;
  static constexpr std::string_view name = "ShadowRecord";
  static constexpr auto fields = std::make_tuple(
      field_with<rudivir::core::Rfc3339Text>("timestamp", &T::timestamp), field("action", &T::action),
      field("production_verdict", &T::production_verdict), field("candidate_verdict", &T::candidate_verdict),
      field("divergent", &T::divergent));
};
