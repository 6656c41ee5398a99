// The argument checks of the governance area: address texts, posture names, record
// addresses and the expiry arithmetic of vacancy designations.
#include <fmt/format.h>

#include <limits>

#include "core/unicode_case.h"
#include "governance_engine/governance_classes.h"

namespace rudivir::python::governance_engine {
namespace {

// Measured in bytes and inclusive: a text of 1024 bytes passes the length test and one of 1025 is
// refused.
constexpr std::size_t kAddressTextLimit = 1024;

// Bytes of 0x80 and above match none of the ranges, so a text with any non-ASCII character fails.
bool allowlisted(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
         c == '.' || c == '/' || c == '-';
}

// The instants a designation may expire at: those of a proleptic Gregorian calendar of
// years -262143 to 262142, the range every date-time text of the area can be read back in.
const std::int64_t kEarliestSecs = core::days_from_civil(-262143, 1, 1) * 86400;
// The added 86399 seconds reach 23:59:59 of the last day (23 * 3600 + 59 * 60 + 59), so that whole
// day still counts as in range.
const std::int64_t kLatestSecs = core::days_from_civil(262142, 12, 31) * 86400 + 86399;
// The largest duration, in seconds, an expiry may add (the millisecond range of i64).
constexpr std::int64_t kMaxExpirySecs = std::numeric_limits<std::int64_t>::max() / 1000;

// The message quotes the hours the caller passed, not the derived seconds. Being noreturn, it lets
// designation_expiry go on using its results right after each check.
[[noreturn]] void throw_unrepresentable(std::int64_t hours) {
  throw_python(PyExc_OverflowError,
               fmt::format("expiry_hours {} does not give a representable expiry time", hours));
}

}  // namespace

// Checks run from emptiness to NUL, length and characters, and the first failure decides the
// message. Only the character set is tested here, not whether the D/T/R segments form a valid
// address.
void validate_dtr_address(std::string_view name, std::string_view text) {
  if (text.empty()) throw_python(PyExc_ValueError, fmt::format("{}: D/T/R address must not be empty", name));
  // The NUL scan covers the whole text, before the length is looked at.
  if (text.find('\0') != std::string_view::npos)
    throw_python(PyExc_ValueError, fmt::format("{}: input contains NUL byte (rejected)", name));
  if (text.size() > kAddressTextLimit)
    throw_python(PyExc_ValueError,
                 fmt::format("{}: input exceeds {}-char limit (len={})", name, kAddressTextLimit, text.size()));
  // The error names the argument and the permitted set but does not echo the offending text.
  for (char c : text) {
    if (!allowlisted(static_cast<unsigned char>(c)))
      throw_python(PyExc_ValueError,
                   fmt::format("{}: D/T/R address contains characters outside the grammar allowlist "
                               "[A-Za-z0-9_:./-]",
                               name));
  }
}

// Matching ignores case but trims nothing: "Shared_Planning" is lowered to "shared_planning" and
// accepted, while "shared planning" is refused.
zelk::TrustPostureLevel parse_posture_level(std::string_view text) {
  using P = zelk::TrustPostureLevel;
  auto lowered = core::unicode_to_lower(text);
  // This is a view into lowered when that holds a value, so lowered has to stay alive through the
  // comparisons below. Without a value the text is compared as given.
  const std::string_view lower = lowered ? std::string_view(*lowered) : text;
  if (lower == "pseudo" || lower == "pseudoagent" || lower == "pseudo_agent") return P::PseudoAgent;
  if (lower == "supervised") return P::Supervised;
  if (lower == "sharedplanning" || lower == "shared_planning") return P::SharedPlanning;
  if (lower == "continuousinsight" || lower == "continuous_insight") return P::ContinuousInsight;
  if (lower == "delegated") return P::Delegated;
  throw_python(PyExc_ValueError, fmt::format("unknown posture level: '{}'", text));
}

// Turns both failure kinds, an empty text and a parse error, into a ValueError, so callers receive
// a usable address or an exception.
governance::Address record_address(std::string_view text) {
  if (text.empty()) throw_python(PyExc_ValueError, governance::AddressError::empty().message());
  auto address = governance::Address::parse(text);
  if (!address) throw_python(PyExc_ValueError, address.error().message());
  return std::move(*address);
}

// Hours may be negative, which gives an expiry before now. With hours = 24 the sum adds 24 * 3600
// = 86400 seconds, and the nanoseconds of now carry over unchanged.
core::Timestamp designation_expiry(core::Timestamp now, std::int64_t hours) {
  std::int64_t secs = 0;
  // The checks build on each other: the product must fit in 64 bits before its size is compared,
  // and the sum must fit before it is held against the calendar limits.
  if (__builtin_mul_overflow(hours, std::int64_t{3600}, &secs)) throw_unrepresentable(hours);
  if (secs > kMaxExpirySecs || secs < -kMaxExpirySecs) throw_unrepresentable(hours);
  std::int64_t at = 0;
  if (__builtin_add_overflow(now.secs, secs, &at) || at < kEarliestSecs || at > kLatestSecs)
    throw_unrepresentable(hours);
  return core::Timestamp{at, now.nanos};
}

zelk::ZelkVacancyDesignation designation_from_args(py::handle role_address, py::handle acting_occupant,
                                                   py::handle designated_by, py::handle expiry_hours) {
  // All arguments are converted before the address is parsed, so a wrong type in a later argument
  // is reported ahead of a malformed role_address.
  std::string_view address_text = argument("role_address", [&] { return extract_str(role_address); });
  std::string occupant = argument("acting_occupant", [&] { return extract_string(acting_occupant); });
  std::string by = argument("designated_by", [&] { return extract_string(designated_by); });
  std::int64_t hours = 24;
  // A null handle means the argument was not passed and keeps the 24 hour default. Python's None
  // is not a null handle, so it goes to extract_i64 like any other object.
  if (expiry_hours) hours = argument("expiry_hours", [&] { return extract_i64(expiry_hours); });
  governance::Address address = record_address(address_text);
  zelk::ZelkVacancyDesignation d;
  d.expires_at = designation_expiry(core::Timestamp::now(), hours);
  d.designated_at = core::Timestamp::now();
  d.role_address = std::move(address);
  d.acting_occupant = std::move(occupant);
  d.designated_by = std::move(by);
  return d;
}

// The shared text form for time properties, so that verified_at and exported_at read alike in
// Python.
std::string property_time(core::Timestamp t) {
  return core::format_rfc3339(t, core::Rfc3339Fraction::Auto, core::Rfc3339Zone::PlusZero);
}

}  // namespace rudivir::python::governance_engine
