// The HTTP face of the JSON-RPC binding: one request in, exactly one JSON-RPC
// response out, always HTTP 200 with application/json. It reads the A2A headers,
// parses and checks the envelope, negotiates the protocol version, looks the method
// up in the service's route table and writes what the handler answered.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "a2a/jsonrpc.h"
#include "a2a/request_headers.h"
#include "a2a/service.h"

namespace rudivir::a2a {

struct RequestHeaders {
  std::optional<std::string> a2a_version;
  std::optional<std::string> a2a_extensions;
  std::optional<std::string> content_type;
  std::optional<std::string> authorization;
};

// The first value of each header (names in any case); a value with a byte other
// than tab or 0x20 to 0x7E counts as absent.
RequestHeaders read_a2a_headers(const HeaderList& headers);

// A refused envelope: the id to echo (null when it is not a valid id) and the error.
struct EnvelopeRefusal {
  RpcId id;
  A2aError error;
};
std::expected<ParsedRequest, EnvelopeRefusal> parse_jsonrpc_request(const core::JsonText& body,
                                                                     const RequestHeaders& headers);

// application/json in any letter case, parameters ignored.
std::expected<void, A2aError> check_content_type(const std::optional<std::string>& content_type);
// Absent or blank means 0.3; only 1.0 (any patch) is served.
std::expected<ProtocolVersion, A2aError> negotiate_version(const std::optional<std::string>& a2a_version);
// "major.minor[.patch]", each an optional "+" and decimal digits within 32 bits.
std::expected<ProtocolVersion, A2aError> parse_protocol_version(std::string_view text);
// Split at ",", trimmed, empty pieces dropped, order and repeats kept.
std::vector<std::string> split_extension_list(const std::optional<std::string>& value);
// What the client sends with every call: A2A-Version, Content-Type, and
// A2A-Extensions when it requests any.
HeaderList client_request_headers(const ProtocolVersion& version, const std::vector<std::string>& extensions);

// An HTTP answer for the platform to write: status, headers and an optional body.
struct HttpAnswer {
  std::uint16_t status = 200;
  HeaderList headers;
  std::optional<std::string> body;
};

// Never fails: every outcome is one JSON-RPC response.
boost::asio::awaitable<HttpAnswer> handle_jsonrpc_request(std::shared_ptr<const A2aServiceCore> service,
                                                          const HeaderList& headers, std::string_view body);

}  // namespace rudivir::a2a
