#include "mcp/transport/sse_frame.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace rudivir::mcp {
namespace {

SseEvent message(std::string data, std::optional<std::string> id = std::nullopt,
                 std::optional<std::uint64_t> retry = std::nullopt) {
  return SseEvent{"message", std::move(data), std::move(id), retry};
}

// Feeds the chunks one by one, then finishes; every event in order.
std::vector<SseEvent> parse_all(SseFrameParser& parser, const std::vector<std::string>& chunks) {
  std::vector<SseEvent> out;
  for (const std::string& chunk : chunks) {
    auto events = parser.feed(chunk);
    EXPECT_TRUE(events.has_value()) << (events ? "" : events.error().message());
    if (events) out.insert(out.end(), events->begin(), events->end());
  }
  for (SseEvent& event : parser.finish()) out.push_back(std::move(event));
  return out;
}

struct FrameCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<SseEvent> events;
  std::optional<std::string> last_event_id = std::nullopt;
  std::optional<std::uint64_t> reconnection_time = std::nullopt;
};

TEST(SseFrameParser, FramesFromChunks) {
  const std::vector<FrameCase> cases = {
      {"lf lines", {"data: a\n\n"}, {message("a")}},
      {"crlf lines", {"data: a\r\n\r\n"}, {message("a")}},
      {"cr lines", {"data: a\r\r"}, {message("a")}},
      {"crlf split across chunks counts once", {"data: a\r", "\ndata: b\n\n"}, {message("a\nb")}},
      {"cr then next line in the next chunk", {"data: a\r", "data: b\r\r"}, {message("a\nb")}},
      {"every terminator in one chunk", {"data: a\rdata: b\ndata: c\r\n\rdata: d\n\n"}, {message("a\nb\nc"), message("d")}},
      {"multi-line data", {"data: one\ndata:two\ndata\n\n"}, {message("one\ntwo\n")}},
      {"bare data line gives empty data", {"data\n\n"}, {message("")}},
      {"two spaces keep one", {"data:  x\n\n"}, {message(" x")}},
      {"comments ignored", {": keep-alive\ndata: a\n: more\n\n"}, {message("a")}},
      {"unknown fields ignored", {"foo: bar\nDATA: no\ndata: a\n\n"}, {message("a")}},
      {"event type", {"event: ping\ndata: p\n\n"}, {SseEvent{"ping", "p", std::nullopt, std::nullopt}}},
      {"empty event type is message", {"event:\ndata: p\n\n"}, {message("p")}},
      {"last event field wins", {"event: a\nevent: b\ndata: p\n\n"}, {SseEvent{"b", "p", std::nullopt, std::nullopt}}},
      {"id on event and stream", {"id: 7\ndata: a\n\n"}, {message("a", "7")}, "7"},
      {"id without data sets the stream id only", {"id: 7\n\n"}, {}, "7"},
      {"empty id is an id", {"id: 7\n\nid\ndata: a\n\n"}, {message("a", "")}, ""},
      {"id with NUL is ignored", {"id: 3\n\nid: a", std::string("\0b\ndata: x\n\n", 11)}, {message("x")}, "3"},
      {"later block without id keeps the stream id", {"id: 1\ndata: a\n\ndata: b\n\n"},
       {message("a", "1"), message("b")}, "1"},
      {"retry", {"retry: 2500\ndata: a\n\n"}, {message("a", std::nullopt, 2500)}, std::nullopt, 2500},
      {"bad retries ignored", {"retry: 12a\nretry:\nretry: 99999999999999999999\nretry: -1\ndata: a\n\n"},
       {message("a")}},
      {"retry without data still sets the stream value", {"retry: 10\n\n"}, {}, std::nullopt, 10},
      {"unterminated last block dispatched at end", {"data: a\ndata: b"}, {message("a\nb")}},
      {"no data no event", {"event: x\n\n\n\n"}, {}},
      {"byte by byte", {"d", "a", "t", "a", ":", " ", "z", "\r", "\n", "\r", "\n"}, {message("z")}},
      {"invalid utf-8 replaced", {"data: a\xff" "b\n\n"}, {message("a\xEF\xBF\xBD" "b")}},
      {"bom not removed", {"\xEF\xBB\xBF" "data: a\n\ndata: b\n\n"}, {message("b")}},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    SseFrameParser parser;
    EXPECT_EQ(parse_all(parser, c.chunks), c.events);
    EXPECT_EQ(parser.last_event_id(), c.last_event_id);
    EXPECT_EQ(parser.reconnection_time(), c.reconnection_time);
  }
}

TEST(SseFrameParser, ABadByteIsReplacedWhereverItFallsInALongLine) {
  // Lines of many lengths with one byte that is not UTF-8 at each place, packed into one
  // chunk or fed whole one by one, ended by each terminator: the replacement character
  // stands where the byte was, and the bytes after the terminator play no part.
  for (const std::string_view end : {"\n", "\r", "\r\n"}) {
    for (const bool one_chunk : {true, false}) {
      std::vector<std::string> chunks;
      std::vector<SseEvent> expected;
      std::string packed;
      for (std::size_t length = 1; length <= 70; length += 3) {
        for (std::size_t bad = 0; bad < length; bad += 2) {
          std::string text(length, 'x');
          text[bad] = '\xff';
          std::string replaced = text;
          replaced.replace(bad, 1, "\xEF\xBF\xBD");
          expected.push_back(message(replaced));
          const std::string event = "data: " + text + std::string(end) + std::string(end);
          if (one_chunk) {
            packed += event;
          } else {
            chunks.push_back(event);
          }
        }
        // A valid line right after: nothing of the bad one carries over.
        expected.push_back(message(std::string(length, 'y') + "\xC3\xA9"));
        const std::string clean = "data: " + std::string(length, 'y') + "\xC3\xA9" + std::string(end) + std::string(end);
        if (one_chunk) {
          packed += clean;
        } else {
          chunks.push_back(clean);
        }
      }
      if (one_chunk) chunks.push_back(packed);
      SCOPED_TRACE(::testing::Message() << "terminator " << (end == "\n" ? "LF" : end == "\r" ? "CR" : "CRLF")
                                        << (one_chunk ? ", one chunk" : ", chunk per event"));
      SseFrameParser parser;
      EXPECT_EQ(parse_all(parser, chunks), expected);
    }
  }
}

TEST(SseFrameParser, EventsArriveAsSoonAsTheirBlockEnds) {
  SseFrameParser parser;
  auto first = parser.feed("data: a\n");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->empty());
  // A CR-terminated empty line completes the event without waiting for a possible LF.
  auto second = parser.feed("\r");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, std::vector<SseEvent>{message("a")});
  auto third = parser.feed("\ndata: b\n\n");
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, std::vector<SseEvent>{message("b")});
}

TEST(SseFrameParser, CeilingRefusesAGrowingBlock) {
  SseFrameParser parser(24);
  // Two data lines of 3 bytes each hold 3 + 1 + 3 + 1 = 8 bytes; the id adds 2.
  ASSERT_TRUE(parser.feed("data: abc\n"));
  ASSERT_TRUE(parser.feed("data: def\n"));
  ASSERT_TRUE(parser.feed("id: 12\n"));
  auto refused = parser.feed("data: 123456789");  // 10 held + 15 new = 25 > 24
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), McpErrorKind::Protocol);
  EXPECT_EQ(refused.error().message(),
            "MCP protocol error: the SSE stream buffered 25 bytes for a single event without completing it, above "
            "the 24 byte ceiling this client will hold; the stream was refused");
  EXPECT_TRUE(parser.refused());
  // Abandoned: nothing more is taken in and nothing is dispatched.
  EXPECT_FALSE(parser.feed("\n\n"));
  EXPECT_TRUE(parser.finish().empty());
}

TEST(SseFrameParser, CompletedEventsFreeTheirBytes) {
  SseFrameParser parser(32);
  for (int i = 0; i < 100; ++i) {
    auto events = parser.feed("data: 0123456789\n\n");
    ASSERT_TRUE(events) << "chunk " << i;
    ASSERT_EQ(events->size(), 1u);
  }
  // A chunk exactly at the ceiling is still admitted.
  EXPECT_TRUE(parser.feed(std::string(32, 'x')));
  EXPECT_FALSE(parser.feed("y"));
}

}  // namespace
}  // namespace rudivir::mcp
