// Field classification at read time: masking strategies and what they produce, the
// level a field is masked at, record masking for a policy or a caller's clearance, and
// the clearance verdict in force on a thread. Everything here fails closed: a thread
// with nothing installed reads as Public, a field that declares nothing as
// HighlyConfidential.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "core/value.h"
#include "dudirar_evuvozaz/error.h"
#include "dudirar_evuvozaz/model.h"

namespace rudivir::dudirar_evuvozaz {

// The byte that stands for "none" where a level or strategy is optional.
inline constexpr std::uint8_t kNoLevel = 255;

// "None", "Hash", "Redact", "LastFour", "Encrypt".
std::string_view masking_strategy_name(MaskingStrategy strategy) noexcept;
// A strategy from its byte; anything above 4 behaves as Encrypt.
MaskingStrategy masking_strategy_from_byte(std::uint8_t byte) noexcept;
// A level from its rank; none above 5.
std::optional<DataClassification> classification_from_rank(std::uint8_t rank) noexcept;

// 64 lower-case hexadecimal characters, high nibble first.
std::string hex_encode_digest(std::span<const std::uint8_t, 32> digest);

// The strategy applied to a text: None keeps it, Hash gives the SHA-256 hex digest,
// Redact "[REDACTED]", LastFour stars all but the last four characters, Encrypt the
// fixed marker "[ENCRYPTED]".
std::string apply_masking_unsalted(MaskingStrategy strategy, std::string_view text);
// Hash with a salt (an empty one counts) is HMAC-SHA256 keyed by the salt; every other
// case ignores the salt.
std::string apply_masking(MaskingStrategy strategy, std::string_view text, std::optional<std::string_view> salt);

// The display form of a value as masking renders it: null, true, 42, 1.0, NaN,
// Infinity, <3 bytes>, [1, "a"], {"k": 1}.
std::string value_display_form(const core::Value& value);

// None keeps the value; any other strategy gives a String of the strategy applied to
// the value's text (a string's own text, any other value's display form).
core::Value mask_value_with_strategy(MaskingStrategy strategy, const core::Value& value);

// The level a field is masked at: deployment level, declared level, Public for key,
// timestamp, soft-delete and migration-window fields, else HighlyConfidential.
DataClassification effective_field_level(const FieldDef& field) noexcept;

struct DataClassificationPolicy {
  bool audit_access = false;
  DataClassification mask_threshold = DataClassification::Public;
};
bool sensitivity_requires_masking(DataClassification level, const DataClassificationPolicy& policy) noexcept;

// A new record: every field at or above the threshold masked with its strategy (an
// unset or None strategy masks as Redact); keys that name no field pass unchanged.
// Warns once per model and field for fail-closed defaults and type changes.
core::ValueMap mask_record_with_policy(std::string_view model, std::span<const FieldDef> fields,
                                       const core::ValueMap& record, const DataClassificationPolicy& policy);
// Masks every field strictly above the clearance; a clearance of 5 or more returns the
// record as it is, and kNoLevel (no clearance) counts as Public.
core::ValueMap mask_record_for_clearance(std::string_view model, std::span<const FieldDef> fields,
                                         core::ValueMap record, std::uint8_t clearance);

// A record read from a model masked for an explicit clearance (5 or more: unchanged).
inline core::ValueMap mask_row_at_clearance(core::ValueMap row, std::string_view model,
                                            std::span<const FieldDef> fields, std::uint8_t clearance) {
  return mask_record_for_clearance(model, fields, std::move(row), clearance);
}

// The models whose undeclared fields are disclosed until the window closes; the set is
// what the engine configuration takes.
class ClassificationMigrationWindow {
 public:
  static ClassificationMigrationWindow closed() { return {}; }
  ClassificationMigrationWindow disclose_undeclared_fields_until_4_49_0(std::string model) const {
    ClassificationMigrationWindow next = *this;
    next.models_.insert(std::move(model));
    return next;
  }
  bool covers(std::string_view model) const { return models_.contains(std::string(model)); }
  bool is_closed() const noexcept { return models_.empty(); }
  const std::set<std::string>& models() const noexcept { return models_; }

 private:
  std::set<std::string> models_;
};

// True when any field of the model masks above Public (the read path then masks).
bool model_has_classified_fields(const ModelDefinition& model) noexcept;

// --- caller clearance ---

class ClearanceVerdict {
 public:
  enum class State : std::uint8_t { Absent = 0, Unverified = 1, Verified = 2 };

  static constexpr ClearanceVerdict absent() noexcept { return ClearanceVerdict(State::Absent, 0); }
  static constexpr ClearanceVerdict unverified() noexcept { return ClearanceVerdict(State::Unverified, 0); }
  static constexpr ClearanceVerdict verified(std::uint8_t rank) noexcept {
    return ClearanceVerdict(State::Verified, rank);
  }

  State state() const noexcept { return state_; }
  // "absent", "unverified", "verified".
  std::string_view state_text() const noexcept;
  // Only a verified verdict has a rank.
  std::optional<std::uint8_t> rank() const noexcept {
    return state_ == State::Verified ? std::optional<std::uint8_t>(rank_) : std::nullopt;
  }
  bool is_determined() const noexcept { return state_ == State::Verified; }
  // The floor every consumer enforces: the verified rank, else 0.
  std::uint8_t resolved_rank() const noexcept { return state_ == State::Verified ? rank_ : 0; }

  friend bool operator==(const ClearanceVerdict&, const ClearanceVerdict&) = default;

 private:
  constexpr ClearanceVerdict(State state, std::uint8_t rank) noexcept : state_(state), rank_(rank) {}
  State state_;
  std::uint8_t rank_;
};

class ClearanceVerifier {
 public:
  virtual ~ClearanceVerifier() = default;
  virtual ClearanceVerdict verdict() const = 0;
};

// Carries a captured verdict to the thread that runs the work.
class PinnedClearanceVerdict final : public ClearanceVerifier {
 public:
  explicit PinnedClearanceVerdict(ClearanceVerdict verdict) noexcept : verdict_(verdict) {}
  ClearanceVerdict verdict() const override { return verdict_; }

 private:
  ClearanceVerdict verdict_;
};

// The verifier installed on this thread wins; otherwise the caller-clearance slot: 255
// is absent, any other byte verified at that rank. No lock, no allocation.
ClearanceVerdict current_clearance_verdict() noexcept;

// This thread's caller-clearance slot (255 = nothing installed).
std::uint8_t caller_clearance_slot() noexcept;
void set_caller_clearance_slot(std::uint8_t level) noexcept;

// Installs a verifier on this thread for a scope and puts back what was there before,
// so installations nest.
class ScopedClearanceVerifier {
 public:
  explicit ScopedClearanceVerifier(std::shared_ptr<const ClearanceVerifier> verifier) noexcept;
  ~ScopedClearanceVerifier();
  ScopedClearanceVerifier(const ScopedClearanceVerifier&) = delete;
  ScopedClearanceVerifier& operator=(const ScopedClearanceVerifier&) = delete;

 private:
  std::shared_ptr<const ClearanceVerifier> previous_;
};

// Runs work on this thread under a verdict captured elsewhere; the seam is restored
// whether the work returns or throws.
template <typename F>
decltype(auto) run_under_verdict(ClearanceVerdict verdict, F&& work) {
  ScopedClearanceVerifier pin(std::make_shared<const PinnedClearanceVerdict>(verdict));
  return std::forward<F>(work)();
}

// Masks the members of a grouped aggregate row by the classification of the column they
// came from. Alias pairs map an output name to its source field.
core::ValueMap mask_row_for_caller(const ModelDefinition& model, core::ValueMap row,
                                   std::span<const std::pair<std::string, std::string>> alias_to_field);

}  // namespace rudivir::dudirar_evuvozaz
