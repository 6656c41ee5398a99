// What the edge and infrastructure nodes share: their input readers, the registered
// metadata shape of the family, the guarded HTTP client they call outside services
// through, path segments that cannot climb or start a query, and the number formats of
// their messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/node.h"
#include "core/value.h"
#include "http/client.h"

namespace rudivir::nodes::edge {

inline constexpr std::string_view kEdgeCategory = "edge";

// The text of a String input; absent or another kind is MissingInput naming the key.
std::expected<std::string_view, core::NodeError> require_string_input(const core::ValueMap& inputs,
                                                                      std::string_view key);
// The text of a String input; absent and another kind alike give nothing.
std::optional<std::string_view> optional_string_input(const core::ValueMap& inputs, std::string_view key);

// Typed readers that fall back when the key is absent or holds another kind.
std::int64_t integer_or(const core::ValueMap& map, std::string_view key, std::int64_t fallback);
double float_or(const core::ValueMap& map, std::string_view key, double fallback);

// InvalidInput for an operation that is none of `expected` (a comma-separated list).
core::NodeError unknown_operation(std::string_view got, std::string_view expected);

// A registered parameter: no description, no default.
core::ParamDef summary_param(std::string_view name, core::ParamType type, bool required = false);
// The family's registered record: category "edge", the library's version and author.
core::NodeMetadata edge_metadata(std::string_view type_name, std::string_view description,
                                 std::vector<core::ParamDef> inputs, std::vector<core::ParamDef> outputs,
                                 std::initializer_list<std::string_view> tags);

// A client whose redirects pass the outbound guard's strict policy (at most nine, http(s)
// only, no downgrade, no private target) and that drops credentials and cookies on a hop
// to another origin. The first destination is not judged: the caller does that where it
// must. `lookup` replaces the system resolver (tests). Failure is Internal
// "failed to build guarded HTTP client: ...".
std::expected<http::Client, core::NodeError> build_guarded_http_client(
    std::optional<std::chrono::milliseconds> timeout, http::Resolver lookup = {});

// The client's error with its causes, credentials in URLs masked.
std::string http_error_text(const http::Error& error);

// The response body as UTF-8 text: Latin-1 when the response declares it, otherwise
// UTF-8 with ill-formed bytes replaced.
std::string body_text(const http::Response& response);

// `text` as exactly one path segment: every byte but the unreserved ones percent-encoded,
// so "/", "?" and "#" stay inside. "", "." and ".." cannot stand as a literal segment and
// are refused as invalid input naming `input`.
std::expected<std::string, core::NodeError> path_segment(std::string_view text, std::string_view input);
// `text` percent-encoded as a query value.
std::string query_value(std::string_view text);

// Fixed notation with `digits` decimals ("75.0" for 75 with one digit).
std::string fixed(double value, int digits);
// The ceiling as a signed 64-bit count, saturating at the range; not a number gives 0.
std::int64_t ceiling_count(double value);
// A Float, or Null when the figure is not finite.
core::Value finite_or_null(double value);
// The strings of an Array in order, other elements skipped.
std::vector<std::string> string_elements(const core::Value& array);
core::Value string_array(const std::vector<std::string>& items);

}  // namespace rudivir::nodes::edge
