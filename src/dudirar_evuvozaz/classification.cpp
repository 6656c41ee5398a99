/*
 * Decides how sensitive each field is, what the current caller may see, and how a hidden value is
 * rewritten. A field's level comes from effective_field_level and is compared either with a policy
 * threshold, for whole records, or with the rank of the caller's verdict, for query rows. Values
 * that fail the comparison go through mask_value_with_strategy. The verdict is per thread: an
 * installed verifier answers first, then the plain clearance slot. Record masking also logs
 * warnings, once per process for each model and field.
 */
#include "dudirar_evuvozaz/classification.h"

#include <cmath>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/float_format.h"
#include "core/log.h"
#include "core/value_display.h"
#include "crypto/hmac.h"
#include "crypto/sha.h"

namespace rudivir::dudirar_evuvozaz {

std::string_view masking_strategy_name(MaskingStrategy strategy) noexcept {
  switch (strategy) {
    case MaskingStrategy::None: return "None";
    case MaskingStrategy::Hash: return "Hash";
    case MaskingStrategy::Redact: return "Redact";
    case MaskingStrategy::LastFour: return "LastFour";
    case MaskingStrategy::Encrypt: return "Encrypt";
  }
  return "Encrypt";
}

// Bytes 0 to 4 map directly to a strategy. Anything larger, such as 9, becomes Encrypt, whose
// fixed placeholder shows nothing of the text, so an unknown byte cannot turn masking off.
MaskingStrategy masking_strategy_from_byte(std::uint8_t byte) noexcept {
  return byte > 4 ? MaskingStrategy::Encrypt : static_cast<MaskingStrategy>(byte);
}

// Ranks above 5 give no level, leaving the choice of a fallback to the caller.
std::optional<DataClassification> classification_from_rank(std::uint8_t rank) noexcept {
  if (rank > 5) return std::nullopt;
  return static_cast<DataClassification>(rank);
}

std::string hex_encode_digest(std::span<const std::uint8_t, 32> digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < 32; ++i) {
    // The high half of each byte comes first, so 0x3a becomes "3a".
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  return out;
}

namespace {

std::string last_four(std::string_view text) {
  // Characters are Unicode scalar values: count lead bytes, never continuation bytes.
  auto is_lead = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; };
  std::size_t count = 0;
  for (char c : text) count += is_lead(c) ? 1 : 0;
  if (count <= 4) return std::string(text);
  std::size_t tail = text.size();
  // Steps back from the end until four lead bytes are seen, so the cut never falls inside a
  // multi-byte character. The early return guarantees more than four characters, which keeps tail
  // from running below zero. For "12345678" the count is 8, tail stops at 4 and the result is
  // "****5678".
  for (std::size_t seen = 0; seen < 4;) {
    --tail;
    if (is_lead(text[tail])) ++seen;
  }
  std::string out(count - 4, '*');
  out.append(text.substr(tail));
  return out;
}

}  // namespace

std::string apply_masking_unsalted(MaskingStrategy strategy, std::string_view text) {
  switch (strategy) {
    case MaskingStrategy::None: return std::string(text);
    case MaskingStrategy::Hash: return hex_encode_digest(crypto::sha256(text));
    case MaskingStrategy::Redact: return "[REDACTED]";
    case MaskingStrategy::LastFour: return last_four(text);
    // Leaves the switch for the placeholder below, which also serves values outside the enum; no
    // encryption takes place.
    case MaskingStrategy::Encrypt: break;
  }
  return "[ENCRYPTED]";
}

std::string apply_masking(MaskingStrategy strategy, std::string_view text, std::optional<std::string_view> salt) {
  // The salt matters to Hash alone; other strategies ignore it, and Hash without one is plain
  // SHA-256.
  if (strategy == MaskingStrategy::Hash && salt) return hex_encode_digest(crypto::hmac_sha256(*salt, text));
  return apply_masking_unsalted(strategy, text);
}

// JSON has no numbers for NaN and the infinities, so they are spelled out. Hash digests this text
// for non-string values, so changing a spelling here changes their masked results.
std::string value_display_form(const core::Value& value) {
  std::string out;
  core::append_value_display(out, value, [](std::string& text, double f) {
    if (std::isnan(f)) {
      text.append("NaN");
    } else if (std::isinf(f)) {
      text.append(f > 0 ? "Infinity" : "-Infinity");
    } else {
      core::append_json_float(text, f);
    }
  });
  return out;
}

core::Value mask_value_with_strategy(MaskingStrategy strategy, const core::Value& value) {
  if (strategy == MaskingStrategy::None) return value;
  // Except under None, the result is a string whatever type went in. A null is masked as well:
  // under Redact it becomes "[REDACTED]".
  if (const auto* s = value.as_string()) return core::Value(apply_masking_unsalted(strategy, s->view()));
  return core::Value(apply_masking_unsalted(strategy, value_display_form(value)));
}

// The first rule that applies wins: the policy's level, then the field's own, then Public for keys
// and bookkeeping fields. A field with none of these is HighlyConfidential, so forgetting to
// classify it hides it.
DataClassification effective_field_level(const FieldDef& f) noexcept {
  if (f.policy_classification) return *f.policy_classification;
  if (f.classification) return *f.classification;
  if (f.primary_key || f.auto_managed || f.soft_delete || f.migration_window) return DataClassification::Public;
  return DataClassification::HighlyConfidential;
}

bool sensitivity_requires_masking(DataClassification level, const DataClassificationPolicy& policy) noexcept {
  // The threshold itself is masked: at threshold 3, level 3 is hidden and level 2 is shown.
  return level >= policy.mask_threshold;
}

namespace {

// One process-wide set per warning kind: each warning appears once per model and field.
bool first_time(std::string_view kind, std::string_view model, std::string_view field) {
  // Records may be masked on several threads at once, so the mutex guards the set. Keys look like
  // "fail_closed|Person.email" and are never removed, so the set grows with the number of distinct
  // model and field names.
  static std::mutex mu;
  static std::set<std::string, std::less<>> seen;
  std::string key;
  key.reserve(kind.size() + model.size() + field.size() + 2);
  key.append(kind).append("|").append(model).append(".").append(field);
  std::lock_guard lock(mu);
  return seen.insert(std::move(key)).second;
}

// True exactly when effective_field_level falls through to its last line; a new rule there must be
// added here too, or the warning will misreport.
bool fails_closed(const FieldDef& f) noexcept {
  return !f.policy_classification && !f.classification && !f.primary_key && !f.auto_managed && !f.soft_delete &&
         !f.migration_window;
}

void warn_fail_closed_default(std::string_view model, std::string_view field) {
  if (!first_time("fail_closed", model, field)) return;
  RUDIVIR_LOG(core::LogLevel::Warn, "vuzuvozu.classification.fail_closed_default",
              fmt::format("model {} field {} has no explicit classification(); defaulting to HighlyConfidential. Add "
                          "`.classification(DataClassification::Public)` to silence this warning if the field truly "
                          "has no PII.",
                          model, field),
              {"model", model}, {"field", field}, {"default", "HighlyConfidential"});
}

void warn_type_change(std::string_view model, std::string_view field, std::string_view stored) {
  if (!first_time("type_change", model, field)) return;
  RUDIVIR_LOG(
      core::LogLevel::Warn, "vuzuvozu.classification.masking_type_change",
      fmt::format("model {} field {} is masked on read and the redaction sentinel CHANGES ITS TYPE from {} to string. "
                  "A consumer receives a string where a {} is declared, so truth-tests, `is` comparisons and "
                  "isinstance checks on this field are silently wrong in both directions. Install the caller "
                  "clearance the reader is entitled to via `with_caller_clearance`, or declare the field "
                  "`.classification(DataClassification::Public)` if it carries no sensitive data.",
                  model, field, stored, stored),
      {"model", model}, {"field", field}, {"stored_type", stored}, {"returned_type", "string"});
}

std::string_view value_type_name(core::ValueKind kind) noexcept {
  switch (kind) {
    case core::ValueKind::Null: return "null";
    case core::ValueKind::Bool: return "bool";
    case core::ValueKind::Integer: return "integer";
    case core::ValueKind::Float: return "float";
    case core::ValueKind::String: return "string";
    case core::ValueKind::Bytes: return "bytes";
    case core::ValueKind::Array: return "array";
    default: return "object";
  }
}

// Returns a pointer into the caller's span, valid only as long as that storage, or null when no
// field has the name.
const FieldDef* find_field(std::span<const FieldDef> fields, std::string_view name) noexcept {
  for (const auto& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

MaskingStrategy masking_for(const FieldDef& f) noexcept {
  // A field that must be masked is never returned as it is.
  if (!f.masking || *f.masking == MaskingStrategy::None) return MaskingStrategy::Redact;
  return *f.masking;
}

}  // namespace

core::ValueMap mask_record_with_policy(std::string_view model, std::span<const FieldDef> fields,
                                       const core::ValueMap& record, const DataClassificationPolicy& policy) {
  core::ValueMap out;
  for (const auto& [key, value] : record) {
    const FieldDef* f = find_field(fields, key.view());
    if (!f) {
      out.insert(key, value);
      continue;
    }
    const DataClassification level = effective_field_level(*f);
    // Runs before the threshold test, so the missing classification is reported even when this
    // reader may see the value.
    if (fails_closed(*f)) warn_fail_closed_default(model, f->name);
    if (!sensitivity_requires_masking(level, policy)) {
      out.insert(key, value);
      continue;
    }
    // Strings keep their type when masked, and nulls are left out of the warning though they are
    // masked too.
    if (!value.is_null() && !value.is_string()) warn_type_change(model, f->name, value_type_name(value.kind()));
    out.insert(key, mask_value_with_strategy(masking_for(*f), value));
  }
  return out;
}

core::ValueMap mask_record_for_clearance(std::string_view model, std::span<const FieldDef> fields,
                                         core::ValueMap record, std::uint8_t clearance) {
  // No clearance discloses nothing above Public.
  if (clearance == kNoLevel) clearance = 0;
  // The reset above must come first: the no-level byte lies outside 0 to 5, so it would pass this
  // test and return the record unmasked. Returning here also keeps clearance + 1 within the known
  // ranks; clearance 2 gives threshold 3, masking ranks 3 to 5.
  if (clearance >= 5) return record;
  return mask_record_with_policy(
      model, fields, record,
      {.audit_access = false, .mask_threshold = static_cast<DataClassification>(clearance + 1)});
}

bool model_has_classified_fields(const ModelDefinition& model) noexcept {
  for (const auto& f : model.fields()) {
    // Unclassified ordinary fields count too, because they resolve to HighlyConfidential.
    if (effective_field_level(f) > DataClassification::Public) return true;
  }
  return false;
}

// --- caller clearance ---

std::string_view ClearanceVerdict::state_text() const noexcept {
  switch (state_) {
    case State::Absent: return "absent";
    case State::Unverified: return "unverified";
    case State::Verified: return "verified";
  }
  return "absent";
}

namespace {
// Both are per thread, so work moved to another thread does not see them; engine_async captures
// the verdict beforehand for this reason.
thread_local std::uint8_t t_slot = kNoLevel;
thread_local std::shared_ptr<const ClearanceVerifier> t_seam;
}  // namespace

ClearanceVerdict current_clearance_verdict() noexcept {
  // An installed verifier overrides the slot, even when the slot holds a level.
  if (t_seam) return t_seam->verdict();
  return t_slot == kNoLevel ? ClearanceVerdict::absent() : ClearanceVerdict::verified(t_slot);
}

std::uint8_t caller_clearance_slot() noexcept { return t_slot; }
void set_caller_clearance_slot(std::uint8_t level) noexcept { t_slot = level; }

// Scopes must end on the thread that opened them, innermost first, for the right verifier to come
// back. Passing null hides an outer verifier, and the slot decides until the scope ends.
ScopedClearanceVerifier::ScopedClearanceVerifier(std::shared_ptr<const ClearanceVerifier> verifier) noexcept
    : previous_(std::exchange(t_seam, std::move(verifier))) {}
ScopedClearanceVerifier::~ScopedClearanceVerifier() { t_seam = std::move(previous_); }

core::ValueMap mask_row_for_caller(const ModelDefinition& model, core::ValueMap row,
                                   std::span<const std::pair<std::string, std::string>> alias_to_field) {
  // Resolved once, so every column of the row is judged by the same rank.
  const std::uint8_t rank = current_clearance_verdict().resolved_rank();
  for (auto& [key, value] : row) {
    const FieldDef* f = model.field_by_name(key.view());
    if (f && f->allow_query_reference) continue;
    if (!f) {
      // A renamed column is traced to its source field: with the pair ("mail", "email"), the
      // column "mail" is judged by the level of "email". The field's own name is tried first.
      for (const auto& [alias, source] : alias_to_field) {
        if (alias == key.view()) {
          f = model.field_by_name(source);
          break;
        }
      }
    }
    if (!f) continue;
    if (static_cast<std::uint8_t>(effective_field_level(*f)) <= rank) continue;
    value = mask_value_with_strategy(f->masking.value_or(MaskingStrategy::Redact), value);
  }
  return row;
}

}  // namespace rudivir::dudirar_evuvozaz
