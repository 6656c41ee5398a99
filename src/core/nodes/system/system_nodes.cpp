/*
 * Passes node inputs on to the output, in one case after writing a log event about them. The
 * logging path reads its level and message as optional text, builds the summary of "data" only
 * when that level is enabled, and then moves "data" from its own input map into the result.
 * Neither node returns an error, so odd logging inputs fall back to defaults instead of stopping a
 * run.
 */
#include "core/nodes/system/system_nodes.h"

#include <fmt/format.h>

#include "core/float_format.h"
#include "core/log.h"
#include "core/nodes/internal/unicode_text.h"

namespace rudivir::core::nodes {
namespace {

constexpr std::size_t kPreviewBytes = 64;

// Compares exactly, so the caller must lower-case first. Any other word, "warning" included, gives
// Info.
LogLevel level_from_text(std::string_view lowered) noexcept {
  if (lowered == "trace") return LogLevel::Trace;
  if (lowered == "debug") return LogLevel::Debug;
  if (lowered == "warn") return LogLevel::Warn;
  if (lowered == "error") return LogLevel::Error;
  return LogLevel::Info;
}

}  // namespace

std::string log_data_summary(const Value* data) {
  if (data == nullptr) return "<none>";
  switch (data->kind()) {
    case ValueKind::Null: return "null";
    case ValueKind::Bool: return data->bool_unchecked() ? "true" : "false";
    case ValueKind::Integer: return std::to_string(data->integer_unchecked());
    case ValueKind::Float: return display_float(data->float_unchecked());
    case ValueKind::String: {
      const std::string_view text = data->string_unchecked().view();
      if (text.size() <= kPreviewBytes) return fmt::format("\"{}\"", text);
      // Cut before a character that straddles the limit, so the preview stays UTF-8.
      std::size_t cut = kPreviewBytes;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      // With a two-byte character at bytes 63 and 64, text[64] is a continuation byte, so cut
      // steps back to 63 and the preview holds 63 bytes. The number printed is the byte size of
      // the whole text, not of the preview.
      return fmt::format("\"{}...\" ({} chars)", text.substr(0, cut), text.size());
    }
    case ValueKind::Bytes: return fmt::format("<bytes: {} bytes>", data->bytes_unchecked().size());
    case ValueKind::Array: return fmt::format("<array: {} items>", data->array_unchecked().size());
    case ValueKind::Object:
      return fmt::format("<object: {} keys>", data->object_unchecked().size());
  }
  return "<none>";
}

std::expected<ValueMap, NodeError> NoOpNode::execute(const ExecutionContext& /*ctx*/,
                                                     ValueMap inputs) const {
  return inputs;
}

std::expected<ValueMap, NodeError> LogNode::execute(const ExecutionContext& ctx,
                                                    ValueMap inputs) const {
  const Value* level_in = inputs.get("level");
  const Value* message_in = inputs.get("message");
  const auto level_text = level_in != nullptr ? level_in->as_str() : std::nullopt;
  const auto message_text = message_in != nullptr ? message_in->as_str() : std::nullopt;
  LogLevel level = LogLevel::Info;
  if (level_text) {
    // A level text ICU cannot map is no level name: info, like any other unknown text.
    if (auto lowered = internal::to_lower(*level_text)) level = level_from_text(*lowered);
  }
  // Not const, because the value is moved out below. The summary must therefore be taken before
  // that move.
  Value* data = inputs.get("data");
  if (log_enabled(level)) {
    const std::string summary = log_data_summary(data);
    log_event(level, kSystemLogTarget, message_text.value_or("LogNode"),
              {{"node_id", ctx.node_id}, {"run_id", ctx.run_id}, {"data_summary", summary}},
              ctx.span.get());
  }
  ValueMap out;
  // Without "data" the output map stays empty; no null entry is put in its place.
  if (data != nullptr) out.insert(std::string_view("data"), std::move(*data));
  return out;
}

}  // namespace rudivir::core::nodes
