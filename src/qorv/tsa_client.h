// The time-stamping authority client: asks a TSA to stamp a block's payload hash over
// HTTP and returns the token only after it passed every verification check. There is no
// way to obtain an unverified timestamp from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/timestamp.h"
#include "qorv/field_forms.h"
#include "qorv/ledger_entry.h"
#include "qorv/qorv_error.h"
#include "qorv/timestamp_request.h"

namespace rudivir::qorv {

struct TsaConfig {
  // Requests are POSTed to it exactly as given.
  std::string url;
  // DER of the one certificate tokens must be signed with; absent: the token's own.
  std::optional<std::vector<std::uint8_t>> pinned_cert;
  std::chrono::seconds gen_time_tolerance{300};
  std::chrono::milliseconds request_timeout{30'000};
  // DER content of the reqPolicy OID.
  std::optional<std::vector<std::uint8_t>> req_policy;
  bool use_nonce = true;
  // Extra CA bundle for TLS to the authority (private authorities and tests).
  std::string ca_file;
};

// The request for `payload_hash` under this configuration, with the nonce it carries.
std::expected<TimestampRequest, QorvError> build_timestamp_request(const TsaConfig& config, const Hash32& payload_hash);

// One exchange with the authority; the record carries the verified token. Rfc3161 errors
// for every failure, nothing retried.
boost::asio::awaitable<std::expected<Rfc3161Timestamp, QorvError>> request_timestamp(
    TsaConfig config, Hash32 payload_hash, core::Timestamp issued_at);

// The blocking form of the exchange, for callers already on a blocking thread.
std::expected<Rfc3161Timestamp, QorvError> request_timestamp_blocking(const TsaConfig& config,
                                                                      const Hash32& payload_hash,
                                                                      core::Timestamp issued_at);

}  // namespace rudivir::qorv
