#include "mcp/transport/framing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "mcp/tests/memory_streams.h"

namespace rudivir::mcp {
namespace {

using boost::asio::awaitable;
using testing_streams::ChunkSource;
using testing_streams::GeneratedSource;
using testing_streams::RecordingSink;

template <class T>
T run(awaitable<T> work) {
  return core::async::block_on(core::async::ThreadPoolHost::shared(), std::move(work)).value();
}

BufferedReader reader_of(std::vector<std::string> chunks, std::optional<std::string> error = std::nullopt) {
  return BufferedReader(std::make_unique<ChunkSource>(std::move(chunks), std::move(error)));
}

// Every message the client reader yields until its first error, then that error's text.
std::vector<std::string> read_all(BufferedReader& in, bool content_length) {
  std::vector<std::string> out;
  for (;;) {
    auto m = run(read_message(in, content_length));
    if (!m) {
      out.push_back("error: " + m.error().message());
      return out;
    }
    out.push_back(*m);
  }
}

TEST(StdioFramingTest, WritesBothFramings) {
  RecordingSink sink;
  ASSERT_TRUE(run(write_message(sink, "{}", false)).has_value());
  EXPECT_EQ(sink.written, "{}\n");

  RecordingSink framed;
  ASSERT_TRUE(run(write_message(framed, "{}", true)).has_value());
  EXPECT_EQ(framed.written, "Content-Length: 2\r\n\r\n{}");
  EXPECT_EQ(framed.written.size(), 23u);

  RecordingSink utf8;
  ASSERT_TRUE(run(write_message(utf8, "\"\xC3\xA9\"", true)).has_value());
  EXPECT_EQ(utf8.written, "Content-Length: 4\r\n\r\n\"\xC3\xA9\"");
}

TEST(StdioFramingTest, RawLineFeedIsRefusedInNewlineFraming) {
  const McpError refused =
      McpError::transport("stdio message contains a raw line feed; newline-delimited framing needs it on one line");
  for (const std::string& text : std::vector<std::string>{"{\"a\":1}\n{\"b\":2}", std::string("\n"), "{}\n", std::string(70000, 'x') + "\n{}"}) {
    RecordingSink sink;
    auto r = run(write_message(sink, text, false));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), refused);
    EXPECT_EQ(sink.written, "");
  }
  // The escaped form is one line; Content-Length framing carries any byte.
  RecordingSink escaped;
  ASSERT_TRUE(run(write_message(escaped, R"({"a":"x\ny"})", false)).has_value());
  EXPECT_EQ(escaped.written, "{\"a\":\"x\\ny\"}\n");
  RecordingSink framed;
  ASSERT_TRUE(run(write_message(framed, "{\n}", true)).has_value());
  EXPECT_EQ(framed.written, "Content-Length: 3\r\n\r\n{\n}");
}

TEST(StdioFramingTest, WriteFailuresByFramingAndStage) {
  struct Case {
    bool content_length;
    std::optional<std::size_t> fail_after;
    bool zero;
    bool flush_fails;
    McpError expected;
  };
  const std::vector<Case> cases = {
      {false, 3, false, false, McpError::transport("stdio write failed: Broken pipe")},
      {false, 20, false, false, McpError::transport("stdio write failed: Broken pipe")},  // the newline
      {false, std::nullopt, true, false, McpError::transport("stdio write failed: write zero")},
      {false, std::nullopt, false, true, McpError::transport("stdio flush failed: flush refused")},
      {true, 4, false, false, McpError::connection_error("failed to write header: Broken pipe")},
      {true, 25, false, false, McpError::connection_error("failed to write body: Broken pipe")},
      {true, std::nullopt, true, false, McpError::connection_error("failed to write header: write zero")},
      {true, std::nullopt, false, true, McpError::connection_error("failed to flush: flush refused")},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    sink.fail_after = c.fail_after;
    sink.accept_zero = c.zero;
    sink.fail_flush = c.flush_fails;
    auto r = run(write_message(sink, std::string(20, 'x'), c.content_length));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected) << r.error().debug();
  }
}

TEST(StdioFramingTest, LargeFramesGoOutInGatheredWrites) {
  const std::string big(70000, 'x');
  for (std::size_t at_most : {std::size_t{1'000'000}, std::size_t{65536}, std::size_t{69999}, std::size_t{7}}) {
    RecordingSink line;
    line.gathers_at_most = at_most;
    ASSERT_TRUE(run(write_message(line, big, false)).has_value());
    EXPECT_EQ(line.written, big + "\n") << at_most;

    RecordingSink framed;
    framed.gathers_at_most = at_most;
    ASSERT_TRUE(run(write_message(framed, big, true)).has_value());
    EXPECT_EQ(framed.written, "Content-Length: 70000\r\n\r\n" + big) << at_most;
  }
  // Which part a failure cut still decides the text.
  const std::vector<std::pair<std::size_t, McpError>> failures = {
      {10, McpError::connection_error("failed to write header: Broken pipe")},
      {40, McpError::connection_error("failed to write body: Broken pipe")},
  };
  for (const auto& [after, expected] : failures) {
    RecordingSink framed;
    framed.gathers_at_most = 7;
    framed.fail_after = after;
    auto r = run(write_message(framed, big, true));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), expected);
  }
  RecordingSink line;
  line.gathers_at_most = 65536;
  line.fail_after = 70000;  // all but the line feed
  auto r = run(write_message(line, big, false));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), McpError::transport("stdio write failed: Broken pipe"));
}

TEST(StdioFramingTest, LongLinesAreReadIntoPlaceAndWhatFollowsStays) {
  const std::string a(150000, 'a');
  const std::string c(60000, 'c');
  // Chunks cut inside the long lines and one holding the end of one line, a whole
  // message and the start of the next; with and without the source telling how much
  // it holds.
  for (bool tells : {true, false}) {
    BufferedReader in(std::make_unique<ChunkSource>(
        std::vector<std::string>{a.substr(0, 100000), a.substr(100000) + "\n{\"b\":2}\n" + c.substr(0, 30000),
                                 c.substr(30000) + "\n", std::string(40000, 'd')},
        std::nullopt, tells));
    const std::vector<std::string> expected = {a + "\n", "{\"b\":2}\n", c + "\n", std::string(40000, 'd'),
                                               "error: MCP connection error: EOF while awaiting a line-delimited response"};
    EXPECT_EQ(read_all(in, false), expected) << tells;
  }
}

TEST(StdioFramingTest, ALongLineTakesASpareBufferWithRoomForIt) {
  const std::string a(150000, 'a');
  // A spare too small is left alone; one with room takes the line, and the spare is
  // left with the line's first buffer. What follows the line stays buffered either way.
  for (std::size_t room : {std::size_t{1000}, std::size_t{1} << 20}) {
    BufferedReader in(std::make_unique<ChunkSource>(
        std::vector<std::string>{a.substr(0, 70000), a.substr(70000) + "\n{}\n"}, std::nullopt, true));
    std::string spare;
    spare.reserve(room);
    const char* spare_bytes = spare.data();
    LineRead line = run(read_line_message(in, kMaxMessageBytes, &spare));
    EXPECT_EQ(line.text, a + "\n") << room;
    EXPECT_EQ(line.text.data() == spare_bytes, room > a.size()) << room;
    EXPECT_EQ(run(read_line_message(in, kMaxMessageBytes, &spare)).text, "{}\n") << room;
  }
}

TEST(StdioFramingTest, LargeMessagesAreWrittenInPlace) {
  const std::string big(70000, 'x');
  RecordingSink line;
  ASSERT_TRUE(run(write_message(line, big, false)).has_value());
  EXPECT_EQ(line.written, big + "\n");

  RecordingSink framed;
  framed.fail_after = 30;
  auto body_failed = run(write_message(framed, big, true));
  ASSERT_FALSE(body_failed.has_value());
  EXPECT_EQ(body_failed.error(), McpError::connection_error("failed to write body: Broken pipe"));
  RecordingSink header;
  header.fail_after = 10;
  EXPECT_EQ(run(write_message(header, big, true)).error(),
            McpError::connection_error("failed to write header: Broken pipe"));
}

TEST(StdioFramingTest, NewlineDelimitedReading) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      // Blank and white-space-only lines never reach the caller; CR LF and U+3000 count as blank.
      {{"\n  \r\n\t\n\xE3\x80\x80\n{\"a\":1}\r\n", "\n"},
       {"{\"a\":1}\r\n", "error: MCP connection error: EOF while awaiting a line-delimited response"}},
      // A message split across reads, and a last line without terminator.
      {{"{\"a\"", ":1}\n{\"b\":2}"}, {"{\"a\":1}\n", "{\"b\":2}", "error: MCP connection error: EOF while awaiting a line-delimited response"}},
      // A blank last line without terminator ends the stream.
      {{"{}\n   "}, {"{}\n", "error: MCP connection error: EOF while awaiting a line-delimited response"}},
      {{}, {"error: MCP connection error: EOF while awaiting a line-delimited response"}},
      // The bad line is consumed; the next one is still readable.
      {{"\xFF\xFE\n{}\n"}, {"error: MCP protocol error: message body is not valid UTF-8"}},
      // Lines are not trimmed: leading spaces stay.
      {{"  {}  \n"}, {"  {}  \n", "error: MCP connection error: EOF while awaiting a line-delimited response"}},
  };
  for (const auto& c : cases) {
    auto in = reader_of(c.chunks);
    EXPECT_EQ(read_all(in, false), c.expected);
  }

  auto after_bad = reader_of({"\xFF\n{}\n"});
  EXPECT_FALSE(run(read_message(after_bad, false)).has_value());
  EXPECT_EQ(run(read_message(after_bad, false)).value(), "{}\n");

  auto failing = reader_of({"{}\n"}, "Input/output error");
  EXPECT_EQ(read_all(failing, false),
            (std::vector<std::string>{"{}\n", "error: MCP transport error: stdio read failed: Input/output error"}));
}

// A line already whole in the buffer is taken as the line reader would give it, and
// anything that needs a read or the reader's verdict is left buffered for it.
TEST(StdioFramingTest, BufferedLinesAreTakenWithoutReading) {
  struct Case {
    std::string buffered;
    std::size_t limit;
    std::optional<LineRead::Kind> kind;  // nothing: left to the line reader
    std::string text;
    std::string left;
  };
  const Case cases[] = {
      {"{\"a\":1}\nrest", 64, LineRead::Kind::Message, "{\"a\":1}\n", "rest"},
      {"\n  \r\n{}\r\n{}\n", 64, LineRead::Kind::Message, "{}\r\n", "{}\n"},
      {"\xff\xfe\n{}\n", 64, LineRead::Kind::NotUtf8, "", "{}\n"},
      {"partial", 64, std::nullopt, "", "partial"},
      {"\n \npartial", 64, std::nullopt, "", "partial"},
      {"\n\n", 64, std::nullopt, "", ""},
      {"12345\n", 5, std::nullopt, "", "12345\n"},
      {"1234\n", 5, LineRead::Kind::Message, "1234\n", ""},
  };
  for (const Case& c : cases) {
    BufferedReader in = reader_of({c.buffered});
    ASSERT_TRUE(in.try_fill());
    std::optional<LineRead> taken = take_buffered_line(in, c.limit);
    EXPECT_EQ(taken.has_value(), c.kind.has_value()) << c.buffered;
    if (taken && c.kind) {
      EXPECT_EQ(taken->kind, *c.kind) << c.buffered;
      EXPECT_EQ(taken->text, c.text) << c.buffered;
    }
    EXPECT_EQ(std::string(in.buffered()), c.left) << c.buffered;
  }
}

TEST(StdioFramingTest, LineLimit) {
  using Kind = LineRead::Kind;
  // With a limit of 8: exactly 8 bytes with the newline pass, 9 do not; a line without a
  // newline is refused once more than 8 bytes arrived, leaving the rest unread.
  auto exact = reader_of({"1234567\n12345678\nok\n"});
  EXPECT_EQ(run(read_line_message(exact, 8)).text, "1234567\n");
  EXPECT_EQ(run(read_line_message(exact, 8)).kind, Kind::TooLarge);
  EXPECT_EQ(run(read_line_message(exact, 8)).text, "ok\n");

  auto endless = reader_of({"12345", "6789", "abcdef\n"});
  EXPECT_EQ(run(read_line_message(endless, 8)).kind, Kind::TooLarge);
  EXPECT_EQ(endless.buffered(), "");  // the third chunk was never read
  EXPECT_EQ(run(read_line_message(endless, 8)).text, "abcdef\n");

  // The fixed client limit.
  BufferedReader fits(std::make_unique<GeneratedSource>(kMaxMessageBytes - 1, 'x', "\n{}\n"));
  auto fit = run(read_message(fits, false));
  ASSERT_TRUE(fit.has_value());
  EXPECT_EQ(fit->size(), kMaxMessageBytes);
  BufferedReader too_long(std::make_unique<GeneratedSource>(kMaxMessageBytes, 'x', "\n"));
  auto refused = run(read_message(too_long, false));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            McpError::protocol_error("inbound message exceeds maximum allowed size (67108864 bytes)"));
}

TEST(StdioFramingTest, SkipLineDropsTheRestOfALineWhereverItEnds) {
  using Kind = LineRead::Kind;
  // The rest of an overlong line, in one chunk or across several, is skipped; a line whose
  // end came in the read that found it too long leaves nothing to skip.
  struct Case {
    std::vector<std::string> chunks;
    bool whole;
  } cases[] = {
      {{"123456789", "abc\n", "ok\n"}, false},
      {{"123456789", "a", "b", "c\nok\n"}, false},
      {{"123456789abc\nok\n"}, true},
  };
  for (const Case& c : cases) {
    auto in = reader_of(c.chunks);
    const LineRead refused = run(read_line_message(in, 8));
    EXPECT_EQ(refused.kind, Kind::TooLarge);
    EXPECT_EQ(refused.whole, c.whole) << c.chunks.front();
    using Skipped = std::expected<bool, std::string>;
    if (!c.whole) {
      EXPECT_EQ(run(skip_line(in)), Skipped(true));
    }
    EXPECT_EQ(run(read_line_message(in, 8)).text, "ok\n");
  }
  auto ends = reader_of({"123456789", "abc"});
  EXPECT_EQ(run(read_line_message(ends, 8)).kind, Kind::TooLarge);
  using Skipped = std::expected<bool, std::string>;
  EXPECT_EQ(run(skip_line(ends)), Skipped(false));
  auto fails = reader_of({"123456789", "abc"}, "broken pipe");
  EXPECT_EQ(run(read_line_message(fails, 8)).kind, Kind::TooLarge);
  EXPECT_EQ(run(skip_line(fails)), Skipped(std::unexpected(std::string("broken pipe"))));
}

TEST(StdioFramingTest, ContentLengthReading) {
  const std::string eof_headers = "error: MCP connection error: EOF while reading headers";
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{"Content-Length: 0\r\n\r\n"}, {"", eof_headers}},
      {{"Content-Length: 2\r\n\r\n{}Content-Length: 3\n\n[1]"}, {"{}", "[1]", eof_headers}},
      {{"Cont", "ent-Length: 6\r\nX-Other: y\r\n", "\r\n", " {}\r\n ", "Content-Length: 1\n\n1"},
       {" {}\r\n ", "1", eof_headers}},
      // The later of two values counts; the body is exact, not trimmed.
      {{"Content-Length: 99\r\nContent-Length: 2\r\n\r\nab"}, {"ab", eof_headers}},
      {{"Content-Length: +5\r\n\r\nhello"}, {"hello", eof_headers}},
      {{"content-length: 2\r\n\r\n{}"}, {"error: MCP protocol error: missing Content-Length header"}},
      {{"Content-Length:2\r\n\r\n{}"}, {"error: MCP protocol error: missing Content-Length header"}},
      {{"Content-Length: 2 \r\n\r\n{}"},
       {"error: MCP protocol error: invalid Content-Length value '2 ': invalid digit found in string"}},
      {{"Content-Length: -5\r\n\r\n"},
       {"error: MCP protocol error: invalid Content-Length value '-5': invalid digit found in string"}},
      {{"Content-Length: \r\n\r\n"},
       {"error: MCP protocol error: invalid Content-Length value '': cannot parse integer from empty string"}},
      {{"Content-Length: 0x10\r\n\r\n"},
       {"error: MCP protocol error: invalid Content-Length value '0x10': invalid digit found in string"}},
      {{"Content-Length: 18446744073709551616\r\n\r\n"},
       {"error: MCP protocol error: invalid Content-Length value '18446744073709551616': number too large to fit in "
        "target type"}},
      {{"Content-Length: 67108865\r\n\r\n"},
       {"error: MCP protocol error: Content-Length 67108865 exceeds maximum allowed size (67108864 bytes)"}},
      {{"Content-Length: 10\r\n\r\nabc"}, {"error: MCP connection error: failed to read message body (10 bytes): early eof"}},
      {{}, {eof_headers}},
      {{"Content-Length: 2\r\n"}, {eof_headers}},
      {{"X-\xFF: 1\r\n\r\n"},
       {"error: MCP connection error: failed to read header line: stream did not contain valid UTF-8"}},
      {{"Content-Length: 2\r\n\r\n\xC3("},
       {"error: MCP protocol error: message body is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"}},
      {{"Content-Length: 3\r\n\r\na\xE2\x82"},
       {"error: MCP protocol error: message body is not valid UTF-8: incomplete utf-8 byte sequence from index 1"}},
      {{"Content-Length: 1\r\n\r\n\xFF"},
       {"error: MCP protocol error: message body is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"}},
  };
  for (const auto& c : cases) {
    auto in = reader_of(c.chunks);
    EXPECT_EQ(read_all(in, true), c.expected) << (c.chunks.empty() ? "" : c.chunks.front());
  }
}

TEST(StdioFramingTest, ContentLengthLimits) {
  const std::string block_error =
      "error: MCP protocol error: the header block exceeded the 64 lines this reader will consume without a blank "
      "line ending it";
  std::string headers;
  for (int i = 0; i < 63; ++i) headers += "X-Pad: 1\r\n";
  auto sixty_three = reader_of({headers + "Content-Length: 1\r\n\r\nz"});
  EXPECT_EQ(read_all(sixty_three, true).front(), block_error);  // the 64th line is not blank
  auto accepted = reader_of({"Content-Length: 1\r\n" + headers.substr(0, 62 * 10) + "\r\nz"});
  EXPECT_EQ(read_all(accepted, true).front(), "z");  // 63 header lines, then the blank one

  // A header line of exactly 8,192 bytes with CR LF is accepted; one byte more is refused.
  const std::string pad = "X-Pad: ";
  std::string line = pad + std::string(kHeaderLineCeiling - pad.size() - 2, 'a') + "\r\n";
  ASSERT_EQ(line.size(), kHeaderLineCeiling);
  auto at_ceiling = reader_of({line + "Content-Length: 2\r\n\r\nok"});
  EXPECT_EQ(read_all(at_ceiling, true).front(), "ok");
  auto over = reader_of({"a" + line + "Content-Length: 2\r\n\r\nok"});
  EXPECT_EQ(read_all(over, true).front(),
            "error: MCP protocol error: a header line exceeded the 8192 byte ceiling this reader will buffer; the "
            "only header this framing consumes is `Content-Length`");

  // The largest body is read whole, mostly past the buffer.
  BufferedReader largest(
      std::make_unique<GeneratedSource>(0, ' ', "Content-Length: 67108864\r\n\r\n" + std::string(kMaxMessageBytes, 'q')));
  auto body = run(read_message(largest, true));
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->size(), kMaxMessageBytes);
  EXPECT_EQ(std::count(body->begin(), body->end(), 'q'), static_cast<std::ptrdiff_t>(kMaxMessageBytes));
}

}  // namespace
}  // namespace rudivir::mcp
