// The caller's clearance slot of this operating-system thread as the Python boundary
// uses it (the slot itself and the verdict live in classification.h), and the masking of
// one text at a strategy. A thread starts with no clearance (kNoClearance), which every
// read resolves to the floor, Public.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dudirar_evuvozaz/classification.h"
#include "dudirar_evuvozaz/error.h"
#include "dudirar_evuvozaz/model.h"

namespace rudivir::dudirar_evuvozaz {

inline constexpr std::uint8_t kNoClearance = kNoLevel;

// The raw per-thread slot (the one the read path masks against): 0 to 5 for a level,
// kNoClearance for none. The verdict in force is current_clearance_verdict().
inline std::uint8_t thread_clearance() noexcept { return caller_clearance_slot(); }
inline void set_thread_clearance(std::uint8_t level) noexcept { set_caller_clearance_slot(level); }

// Installs a slot value for a scope and puts the earlier one back on every way out.
class ScopedThreadClearance {
 public:
  explicit ScopedThreadClearance(std::uint8_t level) noexcept : prior_(thread_clearance()) {
    set_thread_clearance(level);
  }
  ~ScopedThreadClearance() { set_thread_clearance(prior_); }
  ScopedThreadClearance(const ScopedThreadClearance&) = delete;
  ScopedThreadClearance& operator=(const ScopedThreadClearance&) = delete;

 private:
  std::uint8_t prior_;
};

// One text masked at a strategy: Hash is SHA-256 in lowercase hex, or HMAC-SHA256 keyed
// with `salt` when one is given; Redact "[REDACTED]"; LastFour one "*" per code point
// but the last four (texts of at most four code points unchanged); Encrypt the fixed
// placeholder "[ENCRYPTED]"; None the text itself.
std::string mask_text(std::string_view text, MaskingStrategy strategy,
                      std::optional<std::string_view> salt = std::nullopt);

// A value masked at a strategy when its level is above the clearance; strings mask
// their own text, other values their display text. None keeps the value as it is.
core::Value mask_value_at_level(const core::Value& value, DataClassification level, MaskingStrategy strategy,
                                std::uint8_t clearance);

// A record masked against a model's field levels (undeclared fields resolve through
// ModelDefinition::effective_classification); keys that name no field pass.
core::ValueMap mask_record_for_clearance(const ModelDefinition& model, const core::ValueMap& record,
                                         std::uint8_t clearance);

// A record's key for events and messages: "<missing>" when absent, the integer in
// decimal, a string itself when the key field is Public or unknown, else "sha256:" and
// eight hex digits; other values by their display text.
std::string format_record_id_for_event(const ModelDefinition& model, const std::optional<core::Value>& record_id);

}  // namespace rudivir::dudirar_evuvozaz
