/*
 * Decides whether a failed attempt is followed by another and how long the wait is, and describes
 * the policy types to the JSON code. should_retry weighs the attempt number against the limit and
 * then asks retry_filter_admits about the error text, while delay_for computes the wait from the
 * same attempt number. Both dispatch on a variant with std::visit and change no state. The trait
 * specializations supply the names that to_json and from_json work with, so renaming a field or
 * tag string changes the stored format.
 */
#include "core/retry_policy.h"

#include <algorithm>

#include "core/record.h"

namespace rudivir::core {

template <>
struct RecordTraits<BackoffFixed> {
  static constexpr std::string_view name = "Backoff::Fixed";
  static constexpr auto fields = std::make_tuple(field("delay", &BackoffFixed::delay));
};
template <>
struct RecordTraits<BackoffExponential> {
  static constexpr std::string_view name = "Backoff::Exponential";
  static constexpr auto fields = std::make_tuple(field("base", &BackoffExponential::base),
                                                 field("cap", &BackoffExponential::cap));
};
template <>
struct RecordTraits<BackoffLinear> {
  static constexpr std::string_view name = "Backoff::Linear";
  static constexpr auto fields = std::make_tuple(field("increment", &BackoffLinear::increment),
                                                 field("cap", &BackoffLinear::cap));
};
template <>
struct TaggedTraits<Backoff> {
  static constexpr std::string_view name = "Backoff";
  static constexpr std::string_view tag = "kind";
  // Both arrays follow the order of the alternatives in the Backoff variant; a new alternative
  // needs its entry at the same position.
  static constexpr std::array<std::string_view, 3> tags{"fixed", "exponential", "linear"};
  static constexpr std::array<std::string_view, 3> variant_names{"Fixed", "Exponential", "Linear"};
};

template <>
struct RecordTraits<RetryFilterAny> {
  static constexpr std::string_view name = "RetryFilter::Any";
  static constexpr auto fields = std::make_tuple();
};
template <>
struct RecordTraits<RetryFilterNever> {
  static constexpr std::string_view name = "RetryFilter::Never";
  static constexpr auto fields = std::make_tuple();
};
template <>
struct RecordTraits<RetryFilterOnSubstring> {
  static constexpr std::string_view name = "RetryFilter::OnSubstring";
  static constexpr auto fields = std::make_tuple(field("needle", &RetryFilterOnSubstring::needle));
};
template <>
struct TaggedTraits<RetryFilter> {
  static constexpr std::string_view name = "RetryFilter";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 3> tags{"any", "never", "on_substring"};
  static constexpr std::array<std::string_view, 3> variant_names{"Any", "Never", "OnSubstring"};
};

template <>
struct RecordTraits<RetryPolicy> {
  static constexpr std::string_view name = "RetryPolicy";
  static constexpr auto fields = std::make_tuple(field("max_retries", &RetryPolicy::max_retries),
                                                 field("backoff", &RetryPolicy::backoff),
                                                 field("retry_on", &RetryPolicy::retry_on));
};

bool retry_filter_admits(const RetryFilter& filter, std::string_view error) noexcept {
  struct Admits {
    std::string_view error;
    bool operator()(const RetryFilterAny&) const noexcept { return true; }
    bool operator()(const RetryFilterNever&) const noexcept { return false; }
    bool operator()(const RetryFilterOnSubstring& f) const noexcept {
      return error.find(f.needle) != std::string_view::npos;
    }
  };
  return std::visit(Admits{error}, filter);
}

// The limit is inclusive because attempts count from 1: with max_retries 3, failures of attempts 1
// to 3 may be retried and attempt 4 is the last. With 0, a failed first attempt ends it. The error
// text is searched only while retries remain.
bool RetryPolicy::should_retry(std::uint32_t attempt, std::string_view error) const noexcept {
  return attempt <= max_retries && retry_filter_admits(retry_on, error);
}

Duration RetryPolicy::delay_for(std::uint32_t attempt) const noexcept {
  if (attempt == 0) return Duration::zero();
  struct Delay {
    // At least 1, since delay_for has already returned for 0; n - 1 below therefore cannot wrap.
    std::uint32_t n;
    // A duration is below 2^94 ns, so a factor up to 2^32 still fits in 128 bits.
    Duration operator()(const BackoffFixed& b) const noexcept { return b.delay; }
    Duration operator()(const BackoffExponential& b) const noexcept {
      // Doubles per attempt: base 1 s and cap 60 s give 1 s, 2 s, 4 s, and attempt 7 gives 64 s,
      // cut to 60 s. From attempt 32 on the factor stays at 2^31, which keeps the shift below the
      // width of the type however large n gets.
      const unsigned shift = std::min<std::uint32_t>(n - 1, 31);
      const unsigned __int128 wait = b.base.as_nanos() << shift;
      return Duration::from_nanos_u128(std::min(wait, b.cap.as_nanos()));
    }
    Duration operator()(const BackoffLinear& b) const noexcept {
      // Grows by one increment per attempt: 5 s with cap 12 s gives 5 s, 10 s, then 15 s cut to 12
      // s.
      const unsigned __int128 wait = b.increment.as_nanos() * n;
      return Duration::from_nanos_u128(std::min(wait, b.cap.as_nanos()));
    }
  };
  return std::visit(Delay{attempt}, backoff);
}

std::string RetryPolicy::to_json() const { return record_to_json(*this); }

std::expected<RetryPolicy, JsonError> RetryPolicy::from_json(std::string_view text) {
  return record_from_json<RetryPolicy>(text);
}

}  // namespace rudivir::core
