#include "mcp/transport/framing.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "utf8/utf8.h"

namespace rudivir::mcp {

namespace {

using boost::asio::awaitable;

constexpr std::string_view kContentLengthPrefix = "Content-Length: ";

// A failed write and how many bytes went out before it.
struct WriteFailure {
  std::string text;
  std::size_t written;
};

// Writes every byte; a write that accepts nothing is the error "write zero".
awaitable<std::expected<void, WriteFailure>> write_all(ByteSink& out, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const std::string_view rest = bytes.substr(written);
    const std::span<const char> span(rest.data(), rest.size());
    // What the sink takes at once is written here, without a round through the reactor
    // (and the thread hand-off its completion costs).
    std::optional<std::expected<std::size_t, std::string>> n = out.try_write_some(span);
    if (!n) n = co_await out.write_some(span);
    if (!*n) co_return std::unexpected(WriteFailure{std::move(n->error()), written});
    if (**n == 0) co_return std::unexpected(WriteFailure{"write zero", written});
    written += std::min(**n, rest.size());
  }
  co_return std::expected<void, WriteFailure>();
}

// Writes `first` then `second` whole, both in one system call where the sink takes them.
awaitable<std::expected<void, WriteFailure>> write_all_two(ByteSink& out, std::string_view first,
                                                           std::string_view second) {
  std::size_t written = 0;
  while (written < first.size()) {
    const std::string_view rest = first.substr(written);
    std::optional<std::expected<std::size_t, std::string>> n =
        out.try_write_two(std::span<const char>(rest.data(), rest.size()), std::span<const char>(second.data(), second.size()));
    if (!n) break;  // the plain writes below wait for room
    if (!*n) co_return std::unexpected(WriteFailure{std::move(n->error()), written});
    if (**n == 0) co_return std::unexpected(WriteFailure{"write zero", written});
    written += **n;
  }
  if (written < first.size()) {
    auto w = co_await write_all(out, first.substr(written));
    if (!w) co_return std::unexpected(WriteFailure{std::move(w.error().text), written + w.error().written});
    written = first.size();
  }
  const std::size_t into_second = std::min(written - first.size(), second.size());
  auto w = co_await write_all(out, second.substr(into_second));
  if (!w) co_return std::unexpected(WriteFailure{std::move(w.error().text), written + w.error().written});
  co_return std::expected<void, WriteFailure>();
}

// Messages up to this size go out as one buffer with their framing (one system call);
// larger ones are written in place, without a copy.
constexpr std::size_t kCoalesceLimit = 64 * 1024;

// An unsigned decimal with an optional leading "+", nothing else.
std::expected<std::uint64_t, std::string_view> parse_u64(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string_view("cannot parse integer from empty string"));
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(std::string_view("invalid digit found in string"));
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string_view("invalid digit found in string"));
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) overflow = true;
    value = value * 10 + d;
  }
  if (overflow) return std::unexpected(std::string_view("number too large to fit in target type"));
  return value;
}

// One header line: through the first "\n", at most kHeaderLineCeiling + 1 bytes, or to
// end of stream.
awaitable<std::expected<std::string, std::string>> read_header_line(BufferedReader& in) {
  constexpr std::size_t kWindow = kHeaderLineCeiling + 1;
  std::string line;
  while (line.size() < kWindow) {
    if (in.empty()) {
      auto n = co_await in.fill();
      if (!n) co_return std::unexpected(std::move(n.error()));
      if (*n == 0) break;
    }
    std::string_view buf = in.buffered();
    buf = buf.substr(0, kWindow - line.size());
    const std::size_t newline = buf.find('\n');
    const bool found = newline != std::string_view::npos;
    if (found) buf = buf.substr(0, newline + 1);
    line += buf;
    in.consume(buf.size());
    if (found) break;
  }
  if (!utf8::is_valid(line)) co_return std::unexpected(std::string("stream did not contain valid UTF-8"));
  co_return line;
}

// Exactly `body.size()` bytes: buffered ones first, large remainders straight from the source.
awaitable<std::expected<void, std::string>> read_exact(BufferedReader& in, std::string& body) {
  std::size_t filled = 0;
  while (filled < body.size()) {
    const std::size_t want = body.size() - filled;
    if (in.empty() && want >= BufferedReader::kDefaultCapacity) {
      auto n = co_await in.source().read_some(std::span<char>(body.data() + filled, want));
      if (!n) co_return std::unexpected(std::move(n.error()));
      if (*n == 0) co_return std::unexpected(std::string("early eof"));
      filled += *n;
      continue;
    }
    auto n = co_await in.fill();
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return std::unexpected(std::string("early eof"));
    const std::string_view buf = in.buffered().substr(0, want);
    std::copy(buf.begin(), buf.end(), body.begin() + static_cast<std::ptrdiff_t>(filled));
    in.consume(buf.size());
    filled += buf.size();
  }
  co_return std::expected<void, std::string>();
}

}  // namespace

awaitable<std::expected<void, McpError>> write_message(ByteSink& out, std::string_view text,
                                                       bool content_length_framing) {
  if (!content_length_framing) {
    auto failed = [](const WriteFailure& f) {
      return std::unexpected(McpError::transport(fmt::format("stdio write failed: {}", f.text)));
    };
    // The reader ends a message at the first line feed: one inside would reach the
    // server as two messages.
    if (text.find('\n') != std::string_view::npos) {
      co_return std::unexpected(McpError::transport(
          "stdio message contains a raw line feed; newline-delimited framing needs it on one line"));
    }
    if (text.size() <= kCoalesceLimit) {
      std::string frame;
      frame.reserve(text.size() + 1);
      frame += text;
      frame += '\n';
      if (auto w = co_await write_all(out, frame); !w) co_return failed(w.error());
    } else if (auto w = co_await write_all_two(out, text, "\n"); !w) {
      co_return failed(w.error());
    }
    if (auto f = co_await out.flush(); !f)
      co_return std::unexpected(McpError::transport(fmt::format("stdio flush failed: {}", f.error())));
    co_return std::expected<void, McpError>();
  }
  std::string frame = fmt::format("{}{}\r\n\r\n", kContentLengthPrefix, text.size());
  const std::size_t header_size = frame.size();
  // Which part failed decides the text, also when both went out as one buffer.
  auto failed = [header_size](const WriteFailure& f, std::size_t offset) {
    if (offset + f.written < header_size)
      return std::unexpected(McpError::connection_error(fmt::format("failed to write header: {}", f.text)));
    return std::unexpected(McpError::connection_error(fmt::format("failed to write body: {}", f.text)));
  };
  if (text.size() <= kCoalesceLimit) {
    frame += text;
    if (auto w = co_await write_all(out, frame); !w) co_return failed(w.error(), 0);
  } else if (auto w = co_await write_all_two(out, frame, text); !w) {
    co_return failed(w.error(), 0);
  }
  if (auto f = co_await out.flush(); !f)
    co_return std::unexpected(McpError::connection_error(fmt::format("failed to flush: {}", f.error())));
  co_return std::expected<void, McpError>();
}

awaitable<std::expected<void, McpError>> write_line_frames(ByteSink& out, std::string_view frames) {
  if (auto w = co_await write_all(out, frames); !w)
    co_return std::unexpected(McpError::transport(fmt::format("stdio write failed: {}", w.error().text)));
  if (auto f = co_await out.flush(); !f)
    co_return std::unexpected(McpError::transport(fmt::format("stdio flush failed: {}", f.error())));
  co_return std::expected<void, McpError>();
}

// A line that has taken this much without ending is read on straight into its string.
constexpr std::size_t kDirectReadAfter = 16 * 1024;

struct DirectRead {
  bool read = false;      // false: end of stream
  bool complete = false;  // the line feed came: `line` ends with it
};

// One read from the source onto the end of `line` (at most one byte past `limit`); bytes
// after a line feed go back to the reader's buffer.
// Makes room for `needed` bytes in `line`: in `spare` when it has that room already (the
// line moves there, and `spare` is left with the line's old buffer), else by growing.
void make_room(std::string& line, std::size_t needed, std::string*& spare) {
  if (line.capacity() >= needed) return;
  if (spare != nullptr && spare->capacity() >= needed) {
    spare->assign(line);
    line.swap(*spare);
    spare = nullptr;
    return;
  }
  line.reserve(needed);
}

awaitable<std::expected<DirectRead, std::string>> read_into_line(BufferedReader& in, std::string& line,
                                                                 std::size_t limit, std::string*& spare) {
  // Room beyond what is there already for the rest of the message, so that its last
  // bytes rarely need the string to grow again (and copy it all).
  constexpr std::size_t kSlack = 64 * 1024;
  const std::size_t had = line.size();
  const std::size_t most = limit + 1 > had ? limit + 1 - had : 1;
  const std::size_t want = std::min(in.source().readable_bytes() + kSlack, most);
  // The string grows at least twofold each time, so a line that trickles in is copied
  // a bounded number of times.
  make_room(line, had + want, spare);
  // The bytes past `had` are written by the read before anything looks at them.
  line.resize_and_overwrite(line.capacity(), [](char*, std::size_t n) { return n; });
  const std::size_t room = std::min(line.size() - had, most);
  auto reading = in.source().read_some(std::span<char>(line.data() + had, room));
  auto n = co_await std::move(reading);
  if (!n) {
    line.resize(had);
    co_return std::unexpected(std::move(n.error()));
  }
  line.resize(had + *n);
  DirectRead out;
  out.read = *n > 0;
  const std::size_t newline = std::string_view(line).find('\n', had);
  if (newline != std::string_view::npos) {
    in.put_back(std::string_view(line).substr(newline + 1));
    line.resize(newline + 1);
    out.complete = true;
  }
  co_return out;
}

awaitable<std::expected<bool, std::string>> skip_line(BufferedReader& in) {
  for (;;) {
    if (in.empty()) {
      auto n = co_await in.fill();
      if (!n) co_return std::unexpected(std::move(n.error()));
      if (*n == 0) co_return false;
    }
    const std::string_view buf = in.buffered();
    const std::size_t newline = buf.find('\n');
    if (newline != std::string_view::npos) {
      in.consume(newline + 1);
      co_return true;
    }
    in.consume(buf.size());
  }
}

std::optional<LineRead> take_buffered_line(BufferedReader& in, std::size_t limit) {
  for (;;) {
    const std::string_view buf = in.buffered();
    const std::size_t newline = buf.find('\n');
    if (newline == std::string_view::npos || newline + 1 > limit) return std::nullopt;
    const std::string_view line = buf.substr(0, newline + 1);
    if (!utf8::is_valid(line)) {
      in.consume(line.size());
      return LineRead{LineRead::Kind::NotUtf8, {}};
    }
    if (utf8::is_blank(line)) {
      in.consume(line.size());
      continue;
    }
    LineRead read{LineRead::Kind::Message, std::string(line)};
    in.consume(line.size());
    return read;
  }
}

awaitable<LineRead> read_line_message(BufferedReader& in, std::size_t limit, std::string* spare) {
  using Kind = LineRead::Kind;
  for (;;) {
    std::string line;
    bool at_end = false;
    for (;;) {
      if (in.empty() && line.size() >= kDirectReadAfter) {
        // The rest of a long line is read into place: no copy through the buffer, and
        // reads as large as what the source holds.
        auto reading = read_into_line(in, line, limit, spare);
        auto n = co_await std::move(reading);
        if (!n) co_return LineRead{Kind::ReadFailure, std::move(n.error())};
        if (!n->read) {
          at_end = true;
          break;
        }
        if (n->complete) break;
        if (line.size() > limit) co_return LineRead{Kind::TooLarge, {}};
        continue;
      }
      if (in.empty()) {
        auto n = co_await in.fill();
        if (!n) co_return LineRead{Kind::ReadFailure, std::move(n.error())};
        if (*n == 0) {
          if (line.empty()) co_return LineRead{Kind::EndOfStream, {}};
          at_end = true;
          break;
        }
      }
      const std::string_view buf = in.buffered();
      const std::size_t newline = buf.find('\n');
      if (newline == std::string_view::npos) {
        // A line longer than the buffer grows in few, large steps: every step copies what
        // came so far into memory not yet touched.
        if (line.capacity() - line.size() < buf.size()) {
          make_room(line, std::min(std::max(line.size() + buf.size(), line.capacity() * 4), limit + buf.size()),
                    spare);
        }
        line += buf;
        in.consume(buf.size());
        // Refused without waiting for the end of an overlong line.
        if (line.size() > limit) co_return LineRead{Kind::TooLarge, {}};
        continue;
      }
      line += buf.substr(0, newline + 1);
      in.consume(newline + 1);
      break;
    }
    if (line.size() > limit) co_return LineRead{Kind::TooLarge, {}, true};
    if (!utf8::is_valid(line)) co_return LineRead{Kind::NotUtf8, {}};
    if (utf8::is_blank(line)) {
      if (at_end) co_return LineRead{Kind::EndOfStream, {}};
      continue;
    }
    co_return LineRead{Kind::Message, std::move(line)};
  }
}

awaitable<std::expected<std::string, McpError>> read_content_length_message(BufferedReader& in) {
  std::optional<std::uint64_t> announced;
  std::size_t lines = 0;
  for (;;) {
    if (lines == kHeaderBlockLines) {
      co_return std::unexpected(McpError::protocol_error(fmt::format(
          "the header block exceeded the {} lines this reader will consume without a blank line ending it",
          kHeaderBlockLines)));
    }
    ++lines;
    auto line = co_await read_header_line(in);
    if (!line)
      co_return std::unexpected(McpError::connection_error(fmt::format("failed to read header line: {}", line.error())));
    if (line->empty()) co_return std::unexpected(McpError::connection_error("EOF while reading headers"));
    if (line->size() > kHeaderLineCeiling) {
      co_return std::unexpected(McpError::protocol_error(
          fmt::format("a header line exceeded the {} byte ceiling this reader will buffer; the only header this "
                      "framing consumes is `Content-Length`",
                      kHeaderLineCeiling)));
    }
    std::string_view content = *line;
    while (!content.empty() && (content.back() == '\r' || content.back() == '\n')) content.remove_suffix(1);
    if (content.empty()) break;
    if (content.starts_with(kContentLengthPrefix)) {
      const std::string_view value = content.substr(kContentLengthPrefix.size());
      auto parsed = parse_u64(value);
      if (!parsed) {
        co_return std::unexpected(
            McpError::protocol_error(fmt::format("invalid Content-Length value '{}': {}", value, parsed.error())));
      }
      announced = *parsed;
    }
  }
  if (!announced) co_return std::unexpected(McpError::protocol_error("missing Content-Length header"));
  if (*announced > kMaxMessageBytes) {
    co_return std::unexpected(McpError::protocol_error(
        fmt::format("Content-Length {} exceeds maximum allowed size ({} bytes)", *announced, kMaxMessageBytes)));
  }
  std::string body(static_cast<std::size_t>(*announced), '\0');
  if (auto r = co_await read_exact(in, body); !r) {
    co_return std::unexpected(
        McpError::connection_error(fmt::format("failed to read message body ({} bytes): {}", body.size(), r.error())));
  }
  if (auto bad = utf8::describe_error(body)) {
    co_return std::unexpected(McpError::protocol_error(fmt::format("message body is not valid UTF-8: {}", *bad)));
  }
  co_return body;
}

std::expected<std::string, McpError> client_line_outcome(LineRead read) {
  switch (read.kind) {
    case LineRead::Kind::Message: return std::move(read.text);
    case LineRead::Kind::EndOfStream:
      return std::unexpected(McpError::connection_error("EOF while awaiting a line-delimited response"));
    case LineRead::Kind::TooLarge:
      return std::unexpected(McpError::protocol_error(
          fmt::format("inbound message exceeds maximum allowed size ({} bytes)", kMaxMessageBytes)));
    case LineRead::Kind::NotUtf8: return std::unexpected(McpError::protocol_error("message body is not valid UTF-8"));
    case LineRead::Kind::ReadFailure:
      return std::unexpected(McpError::transport(fmt::format("stdio read failed: {}", read.text)));
  }
  return std::unexpected(McpError::transport("stdio read failed"));
}

awaitable<std::expected<std::string, McpError>> read_message(BufferedReader& in, bool content_length_framing) {
  if (content_length_framing) co_return co_await read_content_length_message(in);
  LineRead read = co_await read_line_message(in, kMaxMessageBytes);
  co_return client_line_outcome(std::move(read));
}

}  // namespace rudivir::mcp
