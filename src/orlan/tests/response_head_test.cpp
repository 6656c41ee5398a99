// The listener's response head against Beast's serializer as the oracle: for each message
// the bytes must be the same as those Beast writes for the message the listener used to build
// (the handler's headers inserted one by one, keep-alive set, then the framing header).
#define BOOST_BEAST_USE_STD_STRING_VIEW
#define BOOST_BEAST_SEPARATE_COMPILATION
#include "orlan/response_head.h"

#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace rudivir::orlan::http {
namespace {

namespace bhttp = boost::beast::http;

// One response to write both ways. The version uses Beast's numbering: 11 is HTTP/1.1 and 10 is
// HTTP/1.0.
struct Case {
  const char* name;
  unsigned version;
  unsigned status;
  std::vector<std::pair<std::string, std::string>> headers;
  bool keep_alive;
  BodyFraming framing;
  std::string length;  // Content-Length text for BodyFraming::Length
  std::string body;    // sent after the head when framed by length
};

// Builds the expected bytes. The order of the calls fixes the order of the header lines: the
// handler's headers, then Connection, then the framing header.
std::string beast_bytes(const Case& c, const Headers& headers) {
  bhttp::response<bhttp::string_body> msg{static_cast<bhttp::status>(c.status), c.version};
  for (const auto& [name, value] : headers) {
    // The skipped headers are chosen with the same predicates the listener's code offers, so this
    // comparison checks how the remaining headers are written, not whether the predicates
    // themselves are right.
    if (framing_header(name) || !valid_header_name(name) || !valid_header_value(value)) continue;
    msg.insert(name, value);
  }
  // Beast writes only what differs from the version's default: for 11, false adds Connection:
  // close and true adds nothing; for 10, true adds Connection: keep-alive and false adds nothing.
  msg.keep_alive(c.keep_alive);
  std::ostringstream os;
  switch (c.framing) {
    case BodyFraming::None:
      msg.erase(bhttp::field::content_length);
      // Streaming the base writes the status line, the headers and the blank line, without a body.
      os << msg.base();
      return os.str();
    case BodyFraming::Chunked:
      msg.chunked(true);
      os << msg.base();
      return os.str();
    case BodyFraming::Length:
      // The length is taken from the case as text, not computed from the body, so a case can
      // declare 12 bytes and send none.
      msg.set(bhttp::field::content_length, c.length);
      msg.body() = c.body;
      os << msg;
      return os.str();
  }
  return {};
}

TEST(ResponseHead, SameBytesAsBeastsSerializer) {
  std::vector<std::pair<std::string, std::string>> many;
  // Forty values share seven names, so repeats arrive interleaved. Beast places a repeated name
  // after its last occurrence, so x-h0 must come out as v0, v7, v14, v21, v28, v35 before x-h1
  // begins.
  for (int i = 0; i < 40; ++i) many.emplace_back("x-h" + std::to_string(i % 7), "v" + std::to_string(i));
  const std::vector<Case> cases = {
      {"json answer", 11, 200, {{"content-type", "application/json"}}, true, BodyFraming::Length, "2", "{}"},
      {"closing", 11, 200, {{"Content-Type", "text/plain"}}, false, BodyFraming::Length, "5", "hello"},
      {"http/1.0 kept alive", 10, 200, {{"content-type", "text/plain"}}, true, BodyFraming::Length, "2", "ok"},
      {"http/1.0 closing", 10, 404, {}, false, BodyFraming::Length, "0", ""},
      {"not modified", 11, 304, {{"etag", "\"abc\""}, {"cache-control", "public, max-age=300"}}, true,
       BodyFraming::None, "", ""},
      {"no content", 11, 204, {{"x-request-id", "r1"}}, false, BodyFraming::None, "", ""},
      {"head of a stream", 11, 200, {{"content-type", "text/event-stream"}}, true, BodyFraming::Chunked, "", ""},
      {"chunked 1.0", 10, 200, {}, true, BodyFraming::Chunked, "", ""},
      {"declared length, padded", 11, 200, {}, true, BodyFraming::Length, "  12 ", ""},
      {"framing headers dropped", 11, 200,
       {{"Content-Length", "99"}, {"transfer-encoding", "gzip"}, {"Connection", "keep-alive"}, {"x-a", "1"}}, true,
       BodyFraming::Length, "1", "x"},
      {"repeated names grouped", 11, 200,
       {{"set-cookie", "a=1"}, {"x-b", "2"}, {"Set-Cookie", "b=2"}, {"x-c", "3"}, {"SET-COOKIE", "c=3"}}, true,
       BodyFraming::Length, "0", ""},
      {"values trimmed", 11, 200, {{"x-pad", " \t padded\t "}, {"x-empty", "   "}, {"x-tab", "a\tb"}}, true,
       BodyFraming::Length, "0", ""},
      {"many headers", 11, 200, many, true, BodyFraming::Length, "3", "abc"},
      {"unknown status", 11, 299, {}, true, BodyFraming::Length, "0", ""},
      {"server error", 11, 500, {}, false, BodyFraming::Length, "0", ""},
      {"high status", 11, 999, {}, true, BodyFraming::Length, "0", ""},
      {"rate limited", 11, 429, {{"retry-after", "1"}}, true, BodyFraming::Length, "0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Headers headers;
    // Both writers read this same object, so anything add refuses or changes is equal on both
    // sides.
    for (const auto& [name, value] : c.headers) headers.add(name, value);
    std::string ours;
    append_response_head(ours, c.version, c.status, headers, c.keep_alive, c.framing, c.length);
    // append_response_head writes only the head, while the expected bytes include the body when
    // framed by length.
    if (c.framing == BodyFraming::Length) ours += c.body;
    EXPECT_EQ(ours, beast_bytes(c, headers));
  }
}

TEST(ResponseHead, AppendsAfterWhatTheBufferHolds) {
  std::string out;
  Headers headers;
  headers.add("x-a", "1");
  append_response_head(out, 11, 200, headers, true, BodyFraming::Length, "0");
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nx-a: 1\r\nContent-Length: 0\r\n\r\n");
  // The second head must follow the first without clearing it. With no framing there is no
  // Content-Length line, and the length argument can be left out.
  append_response_head(out, 11, 204, {}, false, BodyFraming::None);
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nx-a: 1\r\nContent-Length: 0\r\n\r\nHTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
}

// Beast stores field sizes in 16 bits, so 70000 characters cannot fit. The second half confirms
// that Beast itself throws the same exception type, which keeps the expectation tied to the
// library.
TEST(ResponseHead, OverlongValueThrowsAsBeastDoes) {
  Headers headers;
  headers.add("x-big", std::string(70000, 'a'));
  std::string out;
  EXPECT_THROW(append_response_head(out, 11, 200, headers, true, BodyFraming::Length, "0"), std::length_error);
  bhttp::response<bhttp::string_body> msg{bhttp::status::ok, 11};
  EXPECT_THROW(msg.insert("x-big", std::string(70000, 'a')), std::length_error);
}

}  // namespace
}  // namespace rudivir::orlan::http
