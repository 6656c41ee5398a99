/*
 * Helpers that the server core runs around a single request. The `_meta` path has two steps:
 * per_request_meta classifies the params, and check_per_request_meta turns that class into an
 * error or a kind to go on with. apply_cache_hints and decorate_per_request_result both edit a
 * finished JSON result through with_members and hand anything that is not an object back
 * untouched. The metrics path first picks a label from a bounded set of methods and then records
 * it; its once-flag is the one piece of state kept here.
 */
#include "mcp/server/support.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "mcp/protocol/json_members.h"
#include "observability/metrics.h"

namespace rudivir::mcp {

namespace {

// A method missing from this table is labelled "unknown", so text sent by a client cannot create
// new label values. server/discover is not in it and therefore counts as "unknown".
constexpr std::array<std::string_view, 16> kLabelledMethods = {
    "ping",           "shutdown",           "initialize",          "notifications/initialized",
    "tools/list",     "tools/call",         "prompts/list",        "prompts/get",
    "resources/list", "resources/read",     "resources/subscribe", "resources/unsubscribe",
    "logging/setLevel", "completion/complete", "elicitation/result", "elicitation/cancel"};

// The position is the value parse_logging_level returns, so reordering changes the levels:
// "warning" is 3.
constexpr std::array<std::string_view, 8> kLoggingLevels = {"debug",    "info",  "notice", "warning",
                                                            "error",    "critical", "alert",  "emergency"};

constexpr std::string_view kRequestsTotal = "rudivir_mcp_requests_total";
constexpr std::string_view kErrorsTotal = "rudivir_mcp_errors_total";
constexpr std::string_view kDuration = "rudivir_mcp_request_duration_seconds";

const core::Value* member(const core::Value* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  return object->object_unchecked().get(key);
}

// True when some member name of `meta` reserves the per-request form.
bool names_reserved_member(const core::ValueMap& meta) {
  constexpr std::string_view prefix = "io.modelcontextprotocol/";
  // One reserved name is enough. The bare prefix counts too: it is 24 characters long and the size
  // test asks for more than 23.
  for (const auto& [name, value] : meta) {
    const std::string_view n = name.view();
    if (n.size() > prefix.size() - 1 && n.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

std::string mcp_metric_tool_label(std::string_view method, const core::Value* params, bool failed) {
  for (std::string_view known : kLabelledMethods) {
    if (method != known) continue;
    // A failed tools/call, or one whose name is absent or not a string, falls through to the label
    // "tools/call", so names that matched no tool do not become labels.
    if (method == "tools/call" && !failed) {
      if (const core::Value* name = member(params, "name"); name != nullptr && name->is_string()) {
        return std::string(name->string_unchecked().view());
      }
    }
    return std::string(known);
  }
  return "unknown";
}

void record_mcp_request_metrics(std::string_view tool_label, std::chrono::nanoseconds elapsed, bool failed) {
  auto registry = observability::global_metrics();
  if (!registry) return;
  // Reached only with a registry installed, so calls made before that do not use up the single
  // registration of the help texts.
  static std::once_flag described;
  std::call_once(described, [&] {
    registry->describe(kRequestsTotal, "Total MCP JSON-RPC dispatches, by tool/transport.");
    registry->describe(kErrorsTotal, "Total failed MCP JSON-RPC dispatches, by tool/transport.");
    registry->describe(kDuration, "MCP JSON-RPC dispatch latency in seconds, by tool/transport.");
  });
  // The capped label is shared by all three series, which keeps their tool values comparable.
  const std::string_view tool = registry->cap_label_cardinality(tool_label);
  const observability::Label labels[] = {{"tool", tool}, {"transport", "server"}};
  // A negative duration is recorded as zero. Whole seconds and remainder are converted apart:
  // 1,500,000,000 ns gives 1 + 0.5 = 1.5.
  const auto nanos = elapsed.count() < 0 ? 0 : elapsed.count();
  const double seconds = static_cast<double>(nanos / 1'000'000'000) + static_cast<double>(nanos % 1'000'000'000) / 1e9;
  registry->histogram_record(kDuration, labels, seconds);
  registry->counter_add(kRequestsTotal, labels, 1);
  if (failed) registry->counter_add(kErrorsTotal, labels, 1);
}

std::optional<std::uint8_t> parse_logging_level(std::string_view text) {
  for (std::size_t i = 0; i < kLoggingLevels.size(); ++i) {
    if (kLoggingLevels[i] == text) return static_cast<std::uint8_t>(i);
  }
  return std::nullopt;
}

core::JsonText apply_cache_hints(const CacheHints& hints, core::JsonText result) {
  if (!result.is_object()) return result;
  std::vector<std::pair<std::string_view, core::JsonText>> set;
  if (hints.ttl_ms) set.emplace_back("ttlMs", core::JsonText::of(core::Value(*hints.ttl_ms)));
  if (hints.scope != CacheScope::None) {
    set.emplace_back("cacheScope", core::JsonText::of(core::Value(hints.scope == CacheScope::Public ? "public"
                                                                                                  : "private")));
  }
  if (set.empty()) return result;
  return with_members(result, set, true);
}

NegotiatedVersion negotiate_protocol_version(std::optional<std::string_view> requested) {
  if (!requested) return {kNewestHandshakeVersion, false};
  for (std::string_view v : kHandshakeVersions) {
    // Returns the constant's view, not the caller's, so the result outlives the request text.
    if (v == *requested) return {v, false};
  }
  return {kNewestHandshakeVersion, true};
}

PerRequestMeta per_request_meta(const core::Value* params) {
  const core::Value* meta = member(params, "_meta");
  // Without a reserved name the request is Older, so a `_meta` holding just a progress token is
  // not an error. With one, both required members are demanded, version first; if both are
  // missing, the version is the one named.
  if (meta == nullptr || !meta->is_object() || !names_reserved_member(meta->object_unchecked())) return {};
  const core::ValueMap& m = meta->object_unchecked();
  const core::Value* version = m.get(kMetaProtocolVersion);
  if (version == nullptr || !version->is_string()) {
    return {PerRequestMeta::Kind::Malformed, std::string(kMetaProtocolVersion)};
  }
  if (!m.contains(kMetaClientCapabilities)) {
    return {PerRequestMeta::Kind::Malformed, std::string(kMetaClientCapabilities)};
  }
  return {PerRequestMeta::Kind::Declared, std::string(version->string_unchecked().view())};
}

std::expected<PerRequestMeta::Kind, McpError> check_per_request_meta(std::string_view method,
                                                                     const core::Value* params) {
  PerRequestMeta meta = per_request_meta(params);
  switch (meta.kind) {
    case PerRequestMeta::Kind::Malformed:
      return std::unexpected(McpError::protocol(
          fmt::format("malformed 2026-07-28 request: `_meta[\"{}\"]` is required on every request", meta.text)));
    case PerRequestMeta::Kind::Declared:
      // A handshake version such as "2025-11-25" is refused here as well: the per-request form
      // accepts exactly one version.
      if (meta.text != kPerRequestVersion) {
        return std::unexpected(
            McpError::unsupported_protocol_version(std::move(meta.text), {std::string(kPerRequestVersion)}));
      }
      return meta.kind;
    case PerRequestMeta::Kind::Older:
      if (method == "server/discover") {
        return std::unexpected(McpError::protocol(
            fmt::format("`{}` is a 2026-07-28 method and requires the per-request `_meta` declaration (`{}` and `{}`)",
                        method, kMetaProtocolVersion, kMetaClientCapabilities)));
      }
      return meta.kind;
  }
  return meta.kind;
}

bool declares_per_request_version(const core::Value* params) {
  const core::Value* meta = member(params, "_meta");
  return meta != nullptr && meta->is_object() && meta->object_unchecked().contains(kMetaProtocolVersion);
}

core::JsonText decorate_per_request_result(std::string_view method, core::JsonText result) {
  if (!result.is_object()) return result;
  std::optional<core::JsonText> type = member_text(result, "resultType");
  std::vector<std::pair<std::string_view, core::JsonText>> add;
  if (!type) {
    type = core::JsonText::of(core::Value("complete"));
    add.emplace_back("resultType", *type);
  }
  const bool listing = method == "tools/list" || method == "prompts/list" || method == "resources/list" ||
                       method == "resources/read";
  // The comparison is on JSON text, hence the quotes. A result that brought another resultType
  // gets no cache members.
  if (listing && type->text() == "\"complete\"") {
    add.emplace_back("cacheScope", core::JsonText::of(core::Value("private")));
    add.emplace_back("ttlMs", core::JsonText::of(core::Value(0)));
  }
  if (add.empty()) return result;
  // False keeps members the result already has, so a ttlMs set earlier by apply_cache_hints
  // survives; that function passes true to replace them.
  return with_members(result, add, false);
}

}  // namespace rudivir::mcp
