// The status line and header block of a response, written straight into a buffer for the
// listener: the bytes Beast's serializer sends for the same message (its reason phrases, its
// trimming of values, names repeated later grouped after their first occurrence), without
// building Beast's field container per response.
//
//   std::string out;
//   append_response_head(out, 11, 200, resp.headers, /*keep_alive=*/true, BodyFraming::Length, "42");
//   out += body;
#pragma once

#include "orlan/http.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace rudivir::orlan::http {

enum class BodyFraming : std::uint8_t {
  None,     // no framing header (204, 304)
  Length,   // "Content-Length: <content_length>"
  Chunked,  // "Transfer-Encoding: chunked"
};

// Appends "HTTP/x.y NNN Reason", the handler's headers (framing headers
// left out), the Connection header that `keep_alive` implies for `version`, the framing
// header, and the blank line. `status` is within 100..999. Throws std::length_error for a
// name or value too long for a header line, as Beast does.
void append_response_head(std::string& out, unsigned version, unsigned status, const Headers& headers,
                          bool keep_alive, BodyFraming framing, std::string_view content_length = {});

// Whether the listener writes this header itself rather than taking the handler's.
bool framing_header(std::string_view name) noexcept;

}  // namespace rudivir::orlan::http
