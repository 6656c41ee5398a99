// RetryPolicy: whether a failed unit of work is tried again and how long to wait
// first. Stored with each queued task as JSON, so its JSON form is a stored format:
//
//   {"max_retries":3,"backoff":{"kind":"exponential","base":{"secs":1,"nanos":0},
//    "cap":{"secs":60,"nanos":0}},"retry_on":{"kind":"on_substring","needle":"timeout"}}
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "core/duration.h"
#include "core/json.h"

namespace rudivir::core {

// The wait before a retry grows by one of these.
struct BackoffFixed {
  Duration delay;
  friend bool operator==(const BackoffFixed&, const BackoffFixed&) = default;
};
struct BackoffExponential {
  Duration base;
  Duration cap;
  friend bool operator==(const BackoffExponential&, const BackoffExponential&) = default;
};
struct BackoffLinear {
  Duration increment;
  Duration cap;
  friend bool operator==(const BackoffLinear&, const BackoffLinear&) = default;
};
using Backoff = std::variant<BackoffFixed, BackoffExponential, BackoffLinear>;

// Which failures are retried.
struct RetryFilterAny {
  friend bool operator==(const RetryFilterAny&, const RetryFilterAny&) = default;
};
struct RetryFilterNever {
  friend bool operator==(const RetryFilterNever&, const RetryFilterNever&) = default;
};
// Failures whose error text contains `needle` (bytes, case-sensitive; empty admits all).
struct RetryFilterOnSubstring {
  std::string needle;
  friend bool operator==(const RetryFilterOnSubstring&, const RetryFilterOnSubstring&) = default;
};
using RetryFilter = std::variant<RetryFilterAny, RetryFilterNever, RetryFilterOnSubstring>;

struct RetryPolicy {
  // How many retries may follow the first attempt.
  std::uint32_t max_retries = 0;
  Backoff backoff = BackoffFixed{};
  RetryFilter retry_on = RetryFilterAny{};

  friend bool operator==(const RetryPolicy&, const RetryPolicy&) = default;

  // After attempt `attempt` (the first execution is 1) failed with `error`: whether
  // another attempt follows.
  bool should_retry(std::uint32_t attempt, std::string_view error) const noexcept;
  // The wait before attempt `attempt + 1`, computed exactly (no overflow); zero for 0.
  Duration delay_for(std::uint32_t attempt) const noexcept;

  std::string to_json() const;
  static std::expected<RetryPolicy, JsonError> from_json(std::string_view text);
};

bool retry_filter_admits(const RetryFilter& filter, std::string_view error) noexcept;

}  // namespace rudivir::core
