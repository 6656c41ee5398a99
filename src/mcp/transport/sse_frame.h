// Incremental server-sent-event parser: bytes of an event stream in, dispatched
// events out, under a memory ceiling for one incomplete event. Used by every MCP
// client transport that reads event streams.
//
//   SseFrameParser parser;
//   for (chunk : body) { auto events = parser.feed(chunk); ... }
//   auto last = parser.finish();
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/error.h"

namespace rudivir::mcp {

// The most bytes one incomplete event may hold, in both HTTP-based transports.
inline constexpr std::size_t kSseEventCeiling = 33'554'432;

struct SseEvent {
  // The last "event" field of the block; "message" when it had none or an empty one.
  std::string event_type;
  // The block's data lines joined with a line feed.
  std::string data;
  // The last "id" field of this block, if any.
  std::optional<std::string> id;
  // The last valid "retry" field of this block, if any.
  std::optional<std::uint64_t> retry;

  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

class SseFrameParser {
 public:
  explicit SseFrameParser(std::size_t ceiling = kSseEventCeiling) : ceiling_(ceiling) {}

  // Takes one chunk; returns the events it completed, in order. Refuses (kind
  // Protocol) when the incomplete block plus the chunk would exceed the ceiling;
  // the parser then drops its block and refuses every later chunk.
  std::expected<std::vector<SseEvent>, McpError> feed(std::string_view chunk);
  // End of input: the unterminated rest is the last line, and the pending block
  // is dispatched (an event when it has data lines). Nothing after a refusal.
  std::vector<SseEvent> finish();

  // Stream-level values, kept across blocks.
  const std::optional<std::string>& last_event_id() const noexcept { return last_event_id_; }
  std::optional<std::uint64_t> reconnection_time() const noexcept { return reconnection_time_; }
  bool refused() const noexcept { return refused_; }
  std::size_t ceiling() const noexcept { return ceiling_; }

 private:
  void parse_lines(bool at_end, std::vector<SseEvent>& out);
  // The lines of `bytes` from `consumed` that end in it; `consumed` moves past the last
  // of them, `scan` to where the search for the next terminator resumes.
  void parse_complete_lines(std::string_view bytes, std::size_t& consumed, std::size_t& scan,
                            std::vector<SseEvent>& out);
  // `ascii`: every byte of `raw` is known to be below 0x80 (so it is valid UTF-8).
  void handle_line(std::string_view raw, bool ascii, std::vector<SseEvent>& out);
  void dispatch(std::vector<SseEvent>& out);
  std::size_t held_bytes() const noexcept;
  McpError refusal(std::size_t total) const;

  std::size_t ceiling_;
  std::string buffer_;
  std::size_t consumed_ = 0;
  // Where the search for the current line's terminator resumes: a long line arriving
  // in many chunks is scanned once, not once per chunk.
  std::size_t scan_ = 0;
  // A CR ended the last line taken; an LF that follows it belongs to that terminator.
  bool skip_lf_ = false;
  bool refused_ = false;

  std::string data_;
  std::size_t data_lines_ = 0;
  std::optional<std::string> event_type_;
  std::optional<std::string> block_id_;
  std::optional<std::uint64_t> block_retry_;

  // Bytes taken and events returned so far, for sizing each chunk's list of events.
  static constexpr std::size_t kMostEventsReserved = 1024;
  std::size_t bytes_seen_ = 0;
  std::size_t events_seen_ = 0;

  std::optional<std::uint64_t> reconnection_time_;
  std::optional<std::string> last_event_id_;
};

}  // namespace rudivir::mcp
