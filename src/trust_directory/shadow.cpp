/*
 * Compiles two envelopes into enforcers, asks both about each action and keeps the paired verdicts
 * in a first-in, first-out buffer. The configuration is checked before either envelope is
 * compiled, and later calls rely on those checks. Reports compute rates and a recommendation from
 * the buffer alone, while the lifetime counters sit outside its lock and keep counting when
 * records are evicted or cleared. The remaining functions convert the configuration and records to
 * JSON and move them to or from files.
 */
#include "trust_directory/shadow.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "core/float_format.h"
#include "core/log.h"

namespace rudivir::trust_directory {
namespace {

constexpr std::string_view kShadowTarget = "trustdir::shadow";

TrustDirError violation(std::string text) {
  return TrustDirError::of(TrustDirError::Kind::ConstraintViolation, std::move(text));
}

// Both ends are included, so thresholds of exactly 0.0 and 1.0 pass.
bool unit_interval(double v) { return v >= 0.0 && v <= 1.0; }  // false for NaN

}  // namespace

std::string shadow_config_to_json(const ShadowConfig& config) { return core::record_to_json_pretty(config); }

Status write_shadow_config(const fs::path& path, const ShadowConfig& config) {
  return atomic_write(path, shadow_config_to_json(config));
}

std::expected<ShadowConfig, TrustDirError> read_shadow_config(const fs::path& path) {
  return read_json_file<ShadowConfig>(path);
}

std::string shadow_records_to_json(const std::vector<ShadowRecord>& records) {
  return core::record_to_json_pretty(records);
}

Status write_shadow_records(const fs::path& path, const std::vector<ShadowRecord>& records) {
  return atomic_write(path, shadow_records_to_json(records));
}

std::string_view recommendation_display(ShadowRecommendation r) {
  switch (r) {
    case ShadowRecommendation::Promote: return "Promote";
    case ShadowRecommendation::Keep: return "Keep";
    case ShadowRecommendation::Revert: return "Revert";
  }
  return "Keep";
}

std::expected<std::shared_ptr<ShadowEnforcer>, TrustDirError> ShadowEnforcer::build(ConstraintEnvelope production,
                                                                                     ConstraintEnvelope candidate,
                                                                                     const ShadowConfig& config) {
  // A zero capacity would make evaluate call pop_front on an empty deque, which is undefined
  // behaviour.
  if (config.max_records == 0) return std::unexpected(violation("max_records must be greater than zero"));
  // The limit itself is accepted: 1000000 passes and 1000001 is refused.
  if (config.max_records > kShadowMaxRecordsLimit) {
    return std::unexpected(violation("max_records (" + std::to_string(config.max_records) + ") exceeds limit (" +
                                     std::to_string(kShadowMaxRecordsLimit) + ")"));
  }
  if (!unit_interval(config.promote_threshold)) {
    return std::unexpected(violation("promote_threshold (" + core::display_float(config.promote_threshold) +
                                     ") must be between 0.0 and 1.0"));
  }
  if (!unit_interval(config.revert_threshold)) {
    return std::unexpected(violation("revert_threshold (" + core::display_float(config.revert_threshold) +
                                     ") must be between 0.0 and 1.0"));
  }
  // Equal thresholds are refused too, so a band for Keep lies between them. With 0.05 and 0.20, a
  // divergence rate of 0.10 gives Keep.
  if (config.promote_threshold >= config.revert_threshold) {
    return std::unexpected(violation("promote_threshold (" + core::display_float(config.promote_threshold) +
                                     ") must be less than revert_threshold (" +
                                     core::display_float(config.revert_threshold) + ")"));
  }
  // Zero is allowed with a warning, because the sample test in report then holds back no result.
  if (config.min_samples_for_recommend == 0) {
    core::log_event(core::LogLevel::Warn, kShadowTarget,
                    "min_samples_for_recommend is 0: recommendations will be made from the first evaluation");
  }
  // Production is compiled first, so its error is the one returned when both envelopes fail.
  auto prod = StrictEnforcer::build(std::move(production));
  if (!prod) return std::unexpected(std::move(prod.error()));
  auto cand = StrictEnforcer::build(std::move(candidate));
  if (!cand) return std::unexpected(std::move(cand.error()));
  auto shadow = std::make_shared<ShadowEnforcer>(std::move(*prod), std::move(*cand), config);
  return shadow;
}

Verdict ShadowEnforcer::evaluate(std::string_view action, const EnforcementContext& context) {
  // Both checks finish before the buffer lock is taken, so other callers wait only for the short
  // append.
  const Verdict production = production_->check_verdict(action, context);
  const Verdict candidate = candidate_->check_verdict(action, context);
  ShadowRecord record{core::Timestamp::now(), std::string(action), production, candidate, production != candidate};
  // Relaxed order is enough for plain counts, since no other data is published through them.
  lifetime_evaluations_.fetch_add(1, std::memory_order_relaxed);
  if (record.divergent) lifetime_divergences_.fetch_add(1, std::memory_order_relaxed);
  {
    std::unique_lock lock(buffer_mutex_);
    // Drops the oldest record to make room: with a capacity of 3, adding d to a, b, c leaves b, c,
    // d. One removal suffices because each call adds one record.
    if (buffer_.size() >= config_.max_records) buffer_.pop_front();
    buffer_.push_back(std::move(record));
  }
  return production;
}

ShadowReport ShadowEnforcer::report() const {
  std::shared_lock lock(buffer_mutex_);
  ShadowReport r;
  r.lifetime_evaluations = lifetime_evaluations_.load(std::memory_order_relaxed);
  r.lifetime_divergences = lifetime_divergences_.load(std::memory_order_relaxed);
  r.lifetime_divergence_rate = r.lifetime_evaluations == 0 ? 0.0
                                                            : static_cast<double>(r.lifetime_divergences) /
                                                                  static_cast<double>(r.lifetime_evaluations);
  const std::uint64_t n = buffer_.size();
  // An empty buffer returns here with the lifetime figures filled in and Keep as the default,
  // which also avoids dividing by zero below.
  if (n == 0) return r;
  std::uint64_t d = 0, permissive = 0, restrictive = 0;
  for (const auto& rec : buffer_) {
    if (!rec.divergent) continue;
    ++d;
    // Relies on Verdict being declared from AutoApproved up to Blocked. Production Held with
    // candidate Flagged compares as 1 < 2 and counts as permissive.
    if (rec.candidate_verdict < rec.production_verdict) ++permissive;
    if (rec.candidate_verdict > rec.production_verdict) ++restrictive;
  }
  r.total_evaluated = n;
  r.divergent_count = d;
  r.divergence_rate = static_cast<double>(d) / static_cast<double>(n);
  // These are shares of the divergent records, not of the whole buffer. With 100 records, 10
  // divergent and 4 of those permissive, the rate is 0.10 and the shares are 0.4 and 0.6.
  if (d > 0) {
    r.false_positive_increase = static_cast<double>(permissive) / static_cast<double>(d);
    r.false_negative_decrease = static_cast<double>(restrictive) / static_cast<double>(d);
  }
  ShadowRecommendation raw = ShadowRecommendation::Keep;
  // Both comparisons are strict, so a rate equal to either threshold stays at Keep.
  if (r.divergence_rate < config_.promote_threshold) {
    raw = ShadowRecommendation::Promote;
  } else if (r.divergence_rate > config_.revert_threshold) {
    raw = ShadowRecommendation::Revert;
  }
  // With the default minimum of 100, 99 buffered records give Keep whatever the rate, and the
  // hundredth lets the raw result through.
  r.recommendation = n < config_.min_samples_for_recommend ? ShadowRecommendation::Keep : raw;
  return r;
}

std::vector<ShadowRecord> ShadowEnforcer::records() const {
  std::shared_lock lock(buffer_mutex_);
  // Returns a copy, oldest first, that later evaluations do not change.
  return {buffer_.begin(), buffer_.end()};
}

void ShadowEnforcer::clear_records() {
  std::unique_lock lock(buffer_mutex_);
  buffer_.clear();
  // Clearing alone may keep the deque's storage; this asks for it to be released, though the
  // library need not comply.
  buffer_.shrink_to_fit();
}

}  // namespace rudivir::trust_directory
