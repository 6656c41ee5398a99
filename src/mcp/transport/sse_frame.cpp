#include "mcp/transport/sse_frame.h"

#include <algorithm>
#include <charconv>
#include <cstring>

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

// The first CR or LF at or after `from`, or npos. Two bounded memchr passes instead of
// a byte-by-byte set search: the LF first, then a CR only before it.
std::size_t find_line_end(std::string_view bytes, std::size_t from) {
  const char* begin = bytes.data() + from;
  const std::size_t length = bytes.size() - from;
  const void* lf = std::memchr(begin, '\n', length);
  const std::size_t before = lf == nullptr ? length : static_cast<std::size_t>(static_cast<const char*>(lf) - begin);
  const void* cr = std::memchr(begin, '\r', before);
  if (cr != nullptr) return from + static_cast<std::size_t>(static_cast<const char*>(cr) - begin);
  return lf == nullptr ? std::string_view::npos : from + before;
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
    const std::size_t end = find_line_end(bytes, scan);
    if (end == std::string_view::npos) {
      scan = bytes.size();
      break;
    }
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
    handle_line(line, out);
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
      handle_line(rest, out);
    }
  }
}

void SseFrameParser::handle_line(std::string_view raw, std::vector<SseEvent>& out) {
  if (raw.empty()) {
    dispatch(out);
    return;
  }
  if (raw.front() == ':') return;
  std::string decoded;
  std::string_view line = raw;
  if (!utf8::is_valid(raw)) {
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
  SseEvent event;
  event.event_type = type && !type->empty() ? std::move(*type) : std::string("message");
  event.data = std::move(data);
  event.id = std::move(id);
  event.retry = retry;
  out.push_back(std::move(event));
}

}  // namespace rudivir::mcp
