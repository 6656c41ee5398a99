// Framing of JSON-RPC message texts on a pair of byte streams: newline-delimited (one
// message per line) or Content-Length (a header block closed by a blank line, then exactly
// the announced number of body bytes). One flag per connection selects the framing for both
// directions. The readers keep no state between messages beyond the reader's buffer; after
// an overlong line, skip_line() brings a newline-delimited stream back in step.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/error.h"
#include "mcp/transport/byte_stream.h"

namespace rudivir::mcp {

// Largest message: a line (client side), the default server line limit, and the largest
// accepted Content-Length on both sides.
inline constexpr std::size_t kMaxMessageBytes = 67'108'864;
// A header line, counted with its terminator.
inline constexpr std::size_t kHeaderLineCeiling = 8192;
// The blank line ending a header block must be among this many lines.
inline constexpr std::size_t kHeaderBlockLines = 64;

// Writes one framed message and flushes. Newline-delimited: the text then "\n"
// (Transport "stdio write failed: ..." / "stdio flush failed: ..."; a text holding a
// line feed is refused before anything is written). Content-Length:
// "Content-Length: <n>\r\n\r\n" then the text (ConnectionError "failed to write header:
// ...", "failed to write body: ...", "failed to flush: ...").
boost::asio::awaitable<std::expected<void, McpError>> write_message(ByteSink& out, std::string_view text,
                                                                    bool content_length_framing);

// Writes bytes that already hold whole newline-delimited frames (each text followed by
// "\n", as write_message frames it) and flushes, with write_message's errors. For writers
// that gather several replies into one write.
boost::asio::awaitable<std::expected<void, McpError>> write_line_frames(ByteSink& out, std::string_view frames);

// The outcome of reading one newline-delimited message; each side maps it to its errors.
struct LineRead {
  enum class Kind : std::uint8_t { Message, EndOfStream, TooLarge, NotUtf8, ReadFailure };
  Kind kind = Kind::EndOfStream;
  // Message: the whole untrimmed line with its terminator; ReadFailure: the I/O error.
  std::string text;
  // TooLarge: the line's end came with what was read, so nothing of it is left to skip.
  bool whole = false;
};

// Reads the next line that is not blank (Unicode white space only). A line longer than
// `limit` bytes with its terminator is TooLarge, decided as soon as more than `limit` bytes
// have arrived; the rest of such a line stays unread (unless it came in the same read). A last line without terminator
// before end of stream is a message. `spare`: a buffer with room to take a long line
// instead of growing a new one (its capacity reused; left holding the line's first,
// smaller buffer when taken).
boost::asio::awaitable<LineRead> read_line_message(BufferedReader& in, std::size_t limit,
                                                   std::string* spare = nullptr);

// Reads and drops the rest of the current line, through its line feed: true once it is
// gone, false when the stream ends first, the read error when a read fails. Keeps no more
// than the reader's buffer, however long the line.
boost::asio::awaitable<std::expected<bool, std::string>> skip_line(BufferedReader& in);

// The next non-blank line when it is already whole in the reader's buffer (a Message or
// NotUtf8, as read_line_message would give it), without reading; nothing when that needs
// a read or when the line is over `limit` (read_line_message then decides). Blank lines
// it passes are consumed.
std::optional<LineRead> take_buffered_line(BufferedReader& in, std::size_t limit);

// Reads one Content-Length framed message with the fixed limits above.
boost::asio::awaitable<std::expected<std::string, McpError>> read_content_length_message(BufferedReader& in);

// The client's errors for the line outcomes (below); a Message is its text.
std::expected<std::string, McpError> client_line_outcome(LineRead read);

// The client's reader: either framing, with the client's errors for the line outcomes
// (ConnectionError "EOF while awaiting a line-delimited response", ProtocolError
// "inbound message exceeds maximum allowed size (67108864 bytes)", ProtocolError "message
// body is not valid UTF-8", Transport "stdio read failed: ...").
boost::asio::awaitable<std::expected<std::string, McpError>> read_message(BufferedReader& in,
                                                                          bool content_length_framing);

}  // namespace rudivir::mcp
