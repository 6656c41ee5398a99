// What the alert nodes share: their creation settings (egress permission, retry
// count), the process-wide delivery clients, the delivery loop with its back-off,
// the text forms of metadata values, identifiers and timestamps.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/node.h"
#include "core/value.h"
#include "http/client.h"

namespace rudivir::nodes {

// Each request of a delivery is bounded by this; a hung receiver never holds a run.
inline constexpr std::chrono::milliseconds kAlertRequestTimeout{10'000};
// The back-off doubles from 100 ms and stops growing here.
inline constexpr std::chrono::milliseconds kMaxAlertRetryWait{30'000};

struct AlertSettings {
  std::uint32_t max_retries = 3;
  bool allow_private_targets = true;
};

// `max_retries`: absent or not an integer gives 3, negative fails, above the 32-bit
// range is held at its maximum.
std::expected<std::uint32_t, core::NodeError> read_max_retries(const core::ValueMap& config);

// The egress permission (under the process posture) first, then `max_retries`.
std::expected<AlertSettings, core::NodeError> read_alert_settings(const core::ValueMap& config);

// 0 for the first attempt, then 100 ms x 2^(attempt-1), saturating at the maximum wait.
std::chrono::milliseconds alert_retry_wait(std::uint32_t attempt) noexcept;

// The process-wide client of the chat and paging nodes. Without the permission for
// internal destinations, names are resolved once and internal answers refused when
// connecting; the two kinds are separate clients.
// Built once per kind; a kind that could not be built fails every use with Internal.
std::expected<const http::Client*, core::NodeError> alert_delivery_client(bool allow_private_targets);

struct AlertWarnings {
  std::string_view target;
  std::string_view redirect_refused;
  std::string_view delivery_failed;
};

struct AlertDelivery {
  bool sent = false;
  std::int64_t response_status = 0;
};

// Posts `body` as JSON up to max_retries + 1 times. 2xx ends with success; 5xx (and
// 429 when `retry_too_many` is set) is tried again; any other status ends the
// delivery. Transport errors are logged without the URL and tried again, except a
// refused redirect, which ends the delivery. Never fails.
AlertDelivery deliver_alert(const http::Client& client, std::string_view url, const std::string& body,
                            std::uint32_t max_retries, const AlertWarnings& warnings, bool retry_too_many = true);

// A text with every http(s) URL in it replaced by "<url>".
std::string without_urls(std::string_view text);

// A fresh random version-4 UUID, hyphenated lower case.
std::expected<std::string, core::NodeError> new_alert_id();
std::int64_t unix_seconds_now();
// Now, in RFC 3339 with only the fraction digits needed and "+00:00".
std::string rfc3339_now();

// Metadata entries in key order with their texts: strings as they are, integers in
// decimal, floats in shortest plain form, booleans true/false; other kinds skipped.
std::vector<std::pair<std::string_view, std::string>> metadata_texts(const core::ValueMap& metadata);

}  // namespace rudivir::nodes
