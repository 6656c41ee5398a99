/*
 * Converts constraint envelopes to and from JSON and builds the canonical text from which their
 * hash is taken. Reading is driven by the RecordTraits tables, writing by write_envelope, and the
 * hash text by hash_preimage, which spells out its own key order. The three are independent, so a
 * new constraint has to be added to each of them: left out of hash_preimage, it could change
 * without changing the hash. The signature fields are read and written but kept out of the hash,
 * so filling them in does not alter it.
 */
#include "trust_directory/envelope.h"

#include <cmath>
#include <string>
#include <utility>

#include "core/record.h"
#include "core/record_codecs.h"
#include "trust_directory/canonical.h"
#include "trust_directory/envelope_json.h"
#include "trust_sign/canonical.h"

namespace rudivir::trust_directory {
namespace {

// Used for both a value that is not an array and an array that is too short, so the two errors
// name the same expectation.
constexpr std::string_view kWindowExpected = "a tuple of size 2";

// signed_at: null or absent is unsigned; a text must be an RFC 3339 timestamp
// (any offset, kept in UTC).
using OptionalTimestampText = core::NullOr<core::Rfc3339Text>;

}  // namespace
}  // namespace rudivir::trust_directory

// A window is a two-element array [start, end] of integers 0 to 255.
template <>
struct rudivir::core::JsonCodec<rudivir::trust_directory::HourWindow> {
  // Gathers both hours in a local array and assigns out only at the end, so a failed read leaves
  // out as it was. The numbers are not limited to hours of the day: [0,24] reads, and the enforcer
  // takes it as the whole day.
  static JsonResult read(JsonReader& r, rudivir::trust_directory::HourWindow& out) {
    using rudivir::trust_directory::kWindowExpected;
    if (auto res = internal::expect_array(r, kWindowExpected); !res) return res;
    bool first = true;
    std::uint8_t hours[2] = {0, 0};
    for (std::size_t i = 0; i < 2; ++i) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      // The array ended early. For "[9]" this happens at i = 1, and the message reports a length
      // of 1.
      if (!*more) {
        r.bump();  // the closing bracket
        r.leave();
        return std::unexpected(r.data_error(invalid_length_message(i, kWindowExpected)));
      }
      if (auto res = JsonCodec<std::uint8_t>::read(r, hours[i]); !res) return res;
    }
    // Nothing above looks past the second element; what follows it is left to end_seq.
    r.leave();
    if (auto res = r.end_seq(); !res) return res;
    out = {hours[0], hours[1]};
    return {};
  }
  // Writes the same two-element shape that read demands, start first.
  static void write(JsonWriter& w, const rudivir::trust_directory::HourWindow& v) {
    w.begin_array();
    w.u64(v.start);
    w.u64(v.end);
    w.end_array();
  }
};

// An absent allowed_actions restricts nothing, while an empty list allows no action at all; the
// optional type keeps the two apart. blocked_actions needs no such distinction, since an empty
// list already blocks nothing, and may be left out of the text.
template <>
struct rudivir::core::RecordTraits<rudivir::trust_directory::OperationalConstraints> {
  using R = rudivir::trust_directory::OperationalConstraints;
  static constexpr std::string_view name = "OperationalConstraints";
  static constexpr auto fields =
      std::make_tuple(field("allowed_actions", &R::allowed_actions),
                      field_default("blocked_actions", &R::blocked_actions));
};

// As with actions, only the two allowlists are optional values: absent means unrestricted, empty
// means no path is admitted. The blocked lists fall back to empty.
template <>
struct rudivir::core::RecordTraits<rudivir::trust_directory::DataAccessConstraints> {
  using R = rudivir::trust_directory::DataAccessConstraints;
  static constexpr std::string_view name = "DataAccessConstraints";
  static constexpr auto fields = std::make_tuple(
      field("read_paths", &R::read_paths), field("write_paths", &R::write_paths),
      field_default("blocked_paths", &R::blocked_paths), field_default("blocked_patterns", &R::blocked_patterns));
};

// A limit without a value is no limit, which differs from 0: a limit of 0 stops every action that
// has a cost above 0.
template <>
struct rudivir::core::RecordTraits<rudivir::trust_directory::FinancialConstraints> {
  using R = rudivir::trust_directory::FinancialConstraints;
  static constexpr std::string_view name = "FinancialConstraints";
  static constexpr auto fields =
      std::make_tuple(field("max_cost_per_session", &R::max_cost_per_session),
                      field("max_cost_per_action", &R::max_cost_per_action),
                      field_default("budget_tracking", &R::budget_tracking));
};

// allowed_hours holds the windows read by the codec above. Without a value every hour is admitted;
// an empty list admits none.
template <>
struct rudivir::core::RecordTraits<rudivir::trust_directory::TemporalConstraints> {
  using R = rudivir::trust_directory::TemporalConstraints;
  static constexpr std::string_view name = "TemporalConstraints";
  static constexpr auto fields =
      std::make_tuple(field("max_session_hours", &R::max_session_hours), field("allowed_hours", &R::allowed_hours),
                      field("cooldown_minutes", &R::cooldown_minutes));
};

// requires_review bears only on actions that name a channel, which the enforcer then flags unless
// a stricter rule applies first.
template <>
struct rudivir::core::RecordTraits<rudivir::trust_directory::CommunicationConstraints> {
  using R = rudivir::trust_directory::CommunicationConstraints;
  static constexpr std::string_view name = "CommunicationConstraints";
  static constexpr auto fields =
      std::make_tuple(field("allowed_channels", &R::allowed_channels),
                      field_default("blocked_channels", &R::blocked_channels),
                      field_default("requires_review", &R::requires_review));
};

// Reading only (writing writes every key, absent values as null). The first two
// dimensions are required; the other three were added later and default to
// unrestricted so that older envelope texts still read.
template <>
struct rudivir::core::RecordTraits<rudivir::trust_directory::ConstraintEnvelope> {
  using R = rudivir::trust_directory::ConstraintEnvelope;
  static constexpr std::string_view name = "ConstraintEnvelope";
  // signed_at names its codec explicitly; it has to be the one write_envelope uses, or written
  // envelopes would not read back.
  static constexpr auto fields = std::make_tuple(
      field("operational", &R::operational), field("data_access", &R::data_access),
      field_default("financial", &R::financial), field_default("temporal", &R::temporal),
      field_default("communication", &R::communication), field("signed_by", &R::signed_by),
      field_with<rudivir::trust_directory::OptionalTimestampText>("signed_at", &R::signed_at));
};

namespace rudivir::trust_directory {
namespace {

// The codec follows from the member's type, so an optional member writes its null here without a
// branch at the call.
template <class T>
void write_member(core::JsonWriter& w, std::string_view key, const T& value) {
  w.key(key);
  core::JsonCodec<T>::write(w, value);
}

// Shared by to_json and the codec at the end, so an envelope looks the same alone and inside
// another record. The key order here is for the JSON text only and has no bearing on the hash,
// which orders its keys separately.
void write_envelope(core::JsonWriter& w, const ConstraintEnvelope& e) {
  w.begin_object();
  w.key("operational");
  w.begin_object();
  write_member(w, "allowed_actions", e.operational.allowed_actions);
  write_member(w, "blocked_actions", e.operational.blocked_actions);
  w.end_object();
  w.key("data_access");
  w.begin_object();
  write_member(w, "read_paths", e.data_access.read_paths);
  write_member(w, "write_paths", e.data_access.write_paths);
  write_member(w, "blocked_paths", e.data_access.blocked_paths);
  write_member(w, "blocked_patterns", e.data_access.blocked_patterns);
  w.end_object();
  w.key("financial");
  w.begin_object();
  write_member(w, "max_cost_per_session", e.financial.max_cost_per_session);
  write_member(w, "max_cost_per_action", e.financial.max_cost_per_action);
  write_member(w, "budget_tracking", e.financial.budget_tracking);
  w.end_object();
  w.key("temporal");
  w.begin_object();
  write_member(w, "max_session_hours", e.temporal.max_session_hours);
  write_member(w, "allowed_hours", e.temporal.allowed_hours);
  write_member(w, "cooldown_minutes", e.temporal.cooldown_minutes);
  w.end_object();
  w.key("communication");
  w.begin_object();
  write_member(w, "allowed_channels", e.communication.allowed_channels);
  write_member(w, "blocked_channels", e.communication.blocked_channels);
  write_member(w, "requires_review", e.communication.requires_review);
  w.end_object();
  // The signature fields follow the five dimensions at the top level. They are written even when
  // the envelope is unsigned, as null.
  w.key("signed_by");
  core::JsonCodec<std::optional<std::string>>::write(w, e.signed_by);
  w.key("signed_at");
  OptionalTimestampText::write(w, e.signed_at);
  w.end_object();
}

// ---- canonical pre-image -------------------------------------------------------
// The five dimension objects with their keys in byte order. Leaves go through the
// canonical writer; the object frames are fixed here so that the unsigned cooldown
// keeps its full 64-bit range (the shared value type holds signed integers only).

void append_canonical(std::string& out, const core::Value& value) {
  // Leaves are at most two levels deep: the canonical writer cannot fail on them.
  out += *trust_sign::canonicalize(value);
}

// Appends the separating comma, the quoted key and the colon. Pass first as true for the first key
// of each object, or the text starts with a stray comma. The key is not escaped, so it must hold
// no quote, backslash or control character.
void append_key(std::string& out, std::string_view key, bool first) {
  if (!first) out += ',';
  out += '"';
  out += key;  // fixed ASCII keys
  out += "\":";
}

// Items are handed over in list order with duplicates kept, so ["a","b"] and ["b","a"] give
// different hashes although they restrict the same things. The strings go through the canonical
// writer for their escaping.
void append_list(std::string& out, const TextList& list) {
  core::ValueArray items;
  items.reserve(list.size());
  for (const auto& s : list) items.emplace_back(std::string_view(s));
  append_canonical(out, core::Value(std::move(items)));
}

// Null and [] must stay different in the hash, since one means unrestricted and the other allows
// nothing.
void append_optional_list(std::string& out, const std::optional<TextList>& list) {
  if (list) {
    append_list(out, *list);
  } else {
    out += "null";
  }
}

// JSON has no infinity or NaN, so such a limit is written like a missing one. That agrees with the
// enforcer, whose "greater than" tests are never true against either value.
void append_limit(std::string& out, const std::optional<double>& limit) {
  if (limit && std::isfinite(*limit)) {
    append_canonical(out, core::Value(*limit));
  } else {
    out += "null";
  }
}

void append_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

}  // namespace

std::string ConstraintEnvelope::to_json() const {
  std::string out;
  core::JsonWriter w(out, true);
  write_envelope(w, *this);
  return out;
}

// Parses the text through the field tables only; a signed_by in it is taken as read, and checking
// a signature is a separate step, as in build_signed.
std::expected<ConstraintEnvelope, core::JsonError> ConstraintEnvelope::from_json(std::string_view text) {
  return core::record_from_json<ConstraintEnvelope>(text);
}

// Every byte counts: a changed key, order or number format gives existing envelopes a new hash.
// Objects and keys are in byte order, so communication comes first and temporal last, and
// max_cost_per_action precedes max_cost_per_session because "a" sorts before "s". No whitespace is
// written.
std::string ConstraintEnvelope::hash_preimage() const {
  std::string out;
  // Only a starting size to save reallocations; long lists grow the string beyond it.
  out.reserve(512);
  out += "{\"communication\":{";
  append_key(out, "allowed_channels", true);
  append_optional_list(out, communication.allowed_channels);
  append_key(out, "blocked_channels", false);
  append_list(out, communication.blocked_channels);
  append_key(out, "requires_review", false);
  append_bool(out, communication.requires_review);
  // Each of these pieces closes one dimension and opens the next, which is why the first key after
  // it is appended without a comma.
  out += "},\"data_access\":{";
  append_key(out, "blocked_paths", true);
  append_list(out, data_access.blocked_paths);
  append_key(out, "blocked_patterns", false);
  append_list(out, data_access.blocked_patterns);
  append_key(out, "read_paths", false);
  append_optional_list(out, data_access.read_paths);
  append_key(out, "write_paths", false);
  append_optional_list(out, data_access.write_paths);
  out += "},\"financial\":{";
  append_key(out, "budget_tracking", true);
  append_bool(out, financial.budget_tracking);
  append_key(out, "max_cost_per_action", false);
  append_limit(out, financial.max_cost_per_action);
  append_key(out, "max_cost_per_session", false);
  append_limit(out, financial.max_cost_per_session);
  out += "},\"operational\":{";
  append_key(out, "allowed_actions", true);
  append_optional_list(out, operational.allowed_actions);
  append_key(out, "blocked_actions", false);
  append_list(out, operational.blocked_actions);
  out += "},\"temporal\":{";
  append_key(out, "allowed_hours", true);
  // The windows 9 to 17 and 22 to 6 give [[9,17],[22,6]], in list order. An empty list gives [],
  // distinct from the null of an absent one.
  if (temporal.allowed_hours) {
    out += '[';
    bool first = true;
    for (const HourWindow& window : *temporal.allowed_hours) {
      if (!first) out += ',';
      first = false;
      out += '[';
      // start is an 8-bit integer; appended directly it would become a single character instead of
      // its digits.
      out += std::to_string(window.start);
      out += ',';
      out += std::to_string(window.end);
      out += ']';
    }
    out += ']';
  } else {
    out += "null";
  }
  append_key(out, "cooldown_minutes", false);
  // Written digit by digit from the unsigned value, bypassing the signed integers of core::Value,
  // so a cooldown above the signed 64-bit maximum keeps its value.
  out += temporal.cooldown_minutes ? std::to_string(*temporal.cooldown_minutes) : std::string("null");
  append_key(out, "max_session_hours", false);
  append_limit(out, temporal.max_session_hours);
  // Closes temporal and the outer object.
  out += "}}";
  return out;
}

// Computed anew on each call, so it follows any change to the members; nothing is cached that
// could go stale.
std::string ConstraintEnvelope::envelope_hash() const { return hash_canonical_text(hash_preimage()); }

}  // namespace rudivir::trust_directory

// Reads an envelope nested in another record, such as a delegate's constraint_subset, with the
// same tables as from_json. It is defined below the RecordTraits specialisations because those
// must be declared before the first use that needs them.
rudivir::core::JsonResult rudivir::core::JsonCodec<rudivir::trust_directory::ConstraintEnvelope>::read(
    JsonReader& r, rudivir::trust_directory::ConstraintEnvelope& out) {
  return read_record(r, out);
}

// Adds the envelope to a writer that is already in use, whereas to_json starts a text of its own.
void rudivir::core::JsonCodec<rudivir::trust_directory::ConstraintEnvelope>::write(
    JsonWriter& w, const rudivir::trust_directory::ConstraintEnvelope& v) {
  rudivir::trust_directory::write_envelope(w, v);
}
