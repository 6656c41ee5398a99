#include "mcp/transport/sse_frame.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "utf8/utf8.h"

namespace rudivir::mcp {

namespace {

// Only ASCII digits, at least one, fitting 64 unsigned bits.
std::optional<std::uint64_t> parse_retry(std::string_view value) {
  if (value.empty()) return std::nullopt;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return out;
}

// The first CR or LF at or after `from`, or npos; `ascii` tells whether every byte
// before it (from `from`) is below 0x80, so that such a line needs no UTF-8 check. One
// pass, sixteen bytes at a time, finds the terminator and gathers the top bits.
std::size_t find_line_end(std::string_view bytes, std::size_t from, bool& ascii) {
  const char* data = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t pos = from;
  unsigned high = 0;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  __m128i top = _mm_setzero_si128();
  // Thirty-two bytes a round while neither half holds a terminator; the round that finds
  // one goes on sixteen at a time below.
  while (pos + 32 <= n) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos + 16));
    const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(a, lf), _mm_cmpeq_epi8(a, cr)),
                                       _mm_or_si128(_mm_cmpeq_epi8(b, lf), _mm_cmpeq_epi8(b, cr)));
    if (_mm_movemask_epi8(stops) != 0) break;
    top = _mm_or_si128(top, _mm_or_si128(a, b));
    pos += 32;
  }
  while (pos + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
    const unsigned stops =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr))));
    if (stops != 0) {
      const unsigned before = (1u << __builtin_ctz(stops)) - 1;
      high = static_cast<unsigned>(_mm_movemask_epi8(top)) | (static_cast<unsigned>(_mm_movemask_epi8(v)) & before);
      ascii = high == 0;
      return pos + static_cast<std::size_t>(__builtin_ctz(stops));
    }
    top = _mm_or_si128(top, v);
    pos += 16;
  }
  high = static_cast<unsigned>(_mm_movemask_epi8(top));
#endif
  for (; pos < n; ++pos) {
    const auto c = static_cast<unsigned char>(data[pos]);
    if (c == '\n' || c == '\r') {
      ascii = high == 0;
      return pos;
    }
    high |= c & 0x80u;
  }
  ascii = high == 0;
  return std::string_view::npos;
}

std::size_t find_line_end(std::string_view bytes, std::size_t from) {
  bool ascii = false;
  return find_line_end(bytes, from, ascii);
}

}  // namespace

std::size_t SseFrameParser::held_bytes() const noexcept {
  // One byte per data line: the line feed each one costs in the joined data.
  std::size_t data = data_lines_ == 0 ? 0 : data_.size() + 1;
  return data + (buffer_.size() - consumed_) + (event_type_ ? event_type_->size() : 0) +
         (block_id_ ? block_id_->size() : 0);
}

McpError SseFrameParser::refusal(std::size_t total) const {
  return McpError::protocol(fmt::format(
      "the SSE stream buffered {} bytes for a single event without completing it, above the {} byte ceiling this "
      "client will hold; the stream was refused",
      total, ceiling_));
}

std::expected<std::vector<SseEvent>, McpError> SseFrameParser::feed(std::string_view chunk) {
  if (refused_) return std::unexpected(refusal(held_bytes() + chunk.size()));
  const std::size_t total = held_bytes() + chunk.size();
  if (total > ceiling_) {
    refused_ = true;
    buffer_.clear();
    buffer_.shrink_to_fit();
    consumed_ = 0;
    scan_ = 0;
    data_.clear();
    data_.shrink_to_fit();
    data_lines_ = 0;
    event_type_.reset();
    block_id_.reset();
    block_retry_.reset();
    return std::unexpected(refusal(total));
  }
  buffer_.erase(0, consumed_);
  scan_ -= consumed_;
  consumed_ = 0;
  std::vector<SseEvent> out;
  // A chunk that holds several events by the stream's average so far gets room for them
  // at once, so that its list grows rarely (bounded, whatever the average says).
  if (chunk.size() >= 512 && events_seen_ > 0) {
    const std::size_t expected = chunk.size() / std::max<std::size_t>(bytes_seen_ / events_seen_, 1);
    if (expected > 1) out.reserve(std::min(expected + 1, kMostEventsReserved));
  }
  bytes_seen_ += chunk.size();
  std::string_view rest = chunk;
  if (!buffer_.empty()) {
    // The line held from earlier chunks ends at the first CR or LF of this one: only
    // that much joins it, the lines after it are read from the chunk in place.
    const std::size_t end = rest.empty() ? std::string_view::npos : find_line_end(rest, 0);
    if (end == std::string_view::npos) {
      buffer_.append(rest);
      scan_ = buffer_.size();
      return out;
    }
    std::size_t take = end + 1;
    if (rest[end] == '\r' && take < rest.size() && rest[take] == '\n') ++take;
    buffer_.append(rest.substr(0, take));
    parse_lines(false, out);
    rest.remove_prefix(take);
    buffer_.clear();
    consumed_ = 0;
    scan_ = 0;
  }
  if (skip_lf_ && !rest.empty()) {
    if (rest.front() == '\n') rest.remove_prefix(1);
    skip_lf_ = false;
  }
  std::size_t consumed = 0;
  std::size_t scan = 0;
  parse_complete_lines(rest, consumed, scan, out);
  // The unterminated rest waits for the next chunk, already scanned.
  buffer_.assign(rest.substr(consumed));
  scan_ = scan - consumed;
  events_seen_ += out.size();
  return out;
}

std::vector<SseEvent> SseFrameParser::finish() {
  std::vector<SseEvent> out;
  if (refused_) return out;
  parse_lines(true, out);
  dispatch(out);
  return out;
}

void SseFrameParser::parse_complete_lines(std::string_view bytes, std::size_t& consumed, std::size_t& scan,
                                          std::vector<SseEvent>& out) {
  scan = std::max(scan, consumed);
  while (consumed < bytes.size()) {
    bool ascii = false;
    const std::size_t end = find_line_end(bytes, scan, ascii);
    if (end == std::string_view::npos) {
      scan = bytes.size();
      break;
    }
    // Resumed past the line's start, the scan saw only part of it.
    if (scan != consumed) ascii = false;
    std::string_view line = bytes.substr(consumed, end - consumed);
    consumed = end + 1;
    scan = consumed;
    if (bytes[end] == '\r') {
      if (consumed < bytes.size()) {
        if (bytes[consumed] == '\n') scan = ++consumed;
      } else {
        // The LF of this terminator may still be on its way.
        skip_lf_ = true;
      }
    }
    handle_line(line, ascii, out);
  }
}

void SseFrameParser::parse_lines(bool at_end, std::vector<SseEvent>& out) {
  std::string_view bytes(buffer_);
  if (skip_lf_ && consumed_ < bytes.size()) {
    if (bytes[consumed_] == '\n') ++consumed_;
    skip_lf_ = false;
  }
  parse_complete_lines(bytes, consumed_, scan_, out);
  if (at_end) {
    skip_lf_ = false;
    if (consumed_ < bytes.size()) {
      std::string_view rest = bytes.substr(consumed_);
      consumed_ = scan_ = bytes.size();
      handle_line(rest, false, out);
    }
  }
}

void SseFrameParser::handle_line(std::string_view raw, bool ascii, std::vector<SseEvent>& out) {
  if (raw.empty()) {
    dispatch(out);
    return;
  }
  if (raw.front() == ':') return;
  std::string decoded;
  std::string_view line = raw;
  if (!ascii && !utf8::is_valid(raw)) {
    decoded = utf8::replace_ill_formed(raw);
    line = decoded;
  }
  const std::size_t colon = line.find(':');
  std::string_view name = line.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (name == "data") {
    if (data_lines_ > 0) data_ += '\n';
    data_.append(value);
    ++data_lines_;
  } else if (name == "event") {
    event_type_.emplace(value);
  } else if (name == "id") {
    if (value.find('\0') == std::string_view::npos) block_id_.emplace(value);
  } else if (name == "retry") {
    if (auto retry = parse_retry(value)) {
      block_retry_ = retry;
      reconnection_time_ = retry;
    }
  }
}

void SseFrameParser::dispatch(std::vector<SseEvent>& out) {
  std::optional<std::string> id = std::move(block_id_);
  std::optional<std::string> type = std::move(event_type_);
  std::optional<std::uint64_t> retry = block_retry_;
  block_id_.reset();
  event_type_.reset();
  block_retry_.reset();
  const std::size_t lines = data_lines_;
  data_lines_ = 0;
  std::string data = std::move(data_);
  data_.clear();
  if (id) last_event_id_ = *id;
  if (lines == 0) return;
  SseEvent& event = out.emplace_back();
  event.event_type = type && !type->empty() ? std::move(*type) : std::string("message");
  event.data = std::move(data);
  event.id = std::move(id);
  event.retry = retry;
}

}  // namespace rudivir::mcp
