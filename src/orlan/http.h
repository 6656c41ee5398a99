// The platform's HTTP message types: requests, responses, header lists, typed request
// extensions and the one streaming body type that the socket writer and the in-process
// callers (the ASGI bridge) both read.
//
//   Response r = Response::text(200, "hello");
//   r.headers.set("cache-control", "no-store");   // false: refused, nothing changed
//   req.extensions.insert(MyState{...});  req.extensions.get<MyState>()
//
// Every header name and value passes valid_header_name / valid_header_value before it is
// stored, so no CR, LF or other control byte reaches the wire from any caller.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace rudivir::orlan::http {

// A token of RFC 9110 (letters, digits and !#$%&'*+-.^_`|~), at least one byte.
bool valid_header_name(std::string_view name) noexcept;
// No byte below 0x20 other than tab, and no 0x7F.
bool valid_header_value(std::string_view value) noexcept;
// Every byte a tab or printable ASCII (0x20..0x7E): a header value that reads as plain text.
bool printable_ascii(std::string_view value) noexcept;
// A method is a token as well.
inline bool valid_method(std::string_view method) noexcept { return valid_header_name(method); }
bool iequals(std::string_view a, std::string_view b) noexcept;
// The value of a hexadecimal digit of either case, or -1.
inline int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Appends a value (a name may repeat). Refuses an invalid name or value.
  bool add(std::string_view name, std::string_view value);
  // Replaces every value of the name by this one (kept at the first one's place).
  bool set(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  void reserve(std::size_t n) { entries_.reserve(n); }
  // The first value of a name (names compare without regard to ASCII case).
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<Entry>& entries() const noexcept { return entries_; }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

// Whether any value of the header holds the token in its comma-separated list (tokens
// compare without regard to ASCII case).
bool header_has_token(const Headers& headers, std::string_view name, std::string_view token);

// Values of any type, one per type, carried by a request or a response.
class Extensions {
 public:
  template <typename T>
  void insert(T value) {
    put(std::type_index(typeid(T)), std::make_shared<T>(std::move(value)));
  }
  // Inserts a value already made, under its own type; several values can then share one
  // allocation (aliasing pointers into a single block).
  template <typename T>
  void insert_shared(std::shared_ptr<T> value) {
    put(std::type_index(typeid(T)), std::move(value));
  }
  template <typename T>
  T* get() const {
    return static_cast<T*>(find(std::type_index(typeid(T))));
  }
  template <typename T>
  bool contains() const {
    return get<T>() != nullptr;
  }
  // Takes every entry of `other`, replacing entries of the same type.
  void merge(Extensions other);

 private:
  void put(std::type_index type, std::shared_ptr<void> value);
  void* find(std::type_index type) const;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> items_;
};

// One frame of a streamed body: a data chunk or, last, a trailer block.
struct BodyFrame {
  std::string data;
  std::optional<Headers> trailers;  // set for a trailer frame
};

// A body produced while it is sent (server-sent events, chunked answers). next() yields the
// next frame, nothing at the end, or an error text.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual boost::asio::awaitable<std::expected<std::optional<BodyFrame>, std::string>> next() = 0;
  // The next data frame when it is there already, without waiting; nothing when next() must
  // be awaited (for more data, the end, trailers or an error). The server sends what is
  // ready in one write.
  virtual std::optional<BodyFrame> try_next() { return std::nullopt; }
  // The data of a frame once it is written, so the stream may reuse its buffer.
  virtual void recycle(std::string&& /*sent*/) {}
  // True when the body ends after the frames taken so far: the server sends its end in the
  // same write as the last data. False when unknown.
  virtual bool finished() const { return false; }
};

// A body stream over a fixed list of chunks (tests, short replies split on purpose).
std::shared_ptr<BodyStream> chunks_stream(std::vector<std::string> chunks);

// A request body: one text, or the pieces it arrived in, each kept alive by its owner (an
// in-process server hands its receive buffers over without copying them). The pieces are
// joined once, when a caller first asks for contiguous text; readers that can take the
// pieces (pieces(), size()) never join them. The join happens on a const read, so a body is
// read by one thread at a time, as a request is.
class Body {
 public:
  struct Chunk {
    std::string_view bytes;
    std::shared_ptr<const void> owner;  // keeps `bytes` alive
  };

  Body() = default;
  Body(std::string text) noexcept : text_(std::move(text)) {}
  Body(std::string_view text) : text_(text) {}
  Body(const char* text) : text_(text) {}
  // Empty chunks are dropped; a single owned text stays one piece.
  static Body from_chunks(std::vector<Chunk> chunks);

  std::size_t size() const noexcept { return chunks_.empty() ? text_.size() : chunked_size_; }
  bool empty() const noexcept { return size() == 0; }
  // Whether the body is held as pieces that a contiguous read would join.
  bool chunked() const noexcept { return !chunks_.empty(); }
  // The pieces in order (one for a contiguous body, none for an empty one).
  std::vector<std::string_view> pieces() const;
  // The contiguous text, joining the pieces on first use.
  const std::string& str() const {
    if (!chunks_.empty()) join();
    return text_;
  }
  operator const std::string&() const& { return str(); }
  operator std::string_view() const& { return str(); }
  const char* data() const { return str().data(); }
  // The text, moved out; the body is left empty.
  std::string take();
  operator std::string() && { return take(); }
  // Appends another body's bytes without joining either.
  void append(Body other);
  void clear() noexcept;

  friend bool operator==(const Body& a, std::string_view b) { return std::string_view(a.str()) == b; }
  // Concatenation with text, as with a std::string body.
  friend std::string operator+(std::string a, const Body& b) { return std::move(a.append(b.str())); }
  friend std::string operator+(const char* a, const Body& b) { return std::string(a).append(b.str()); }
  friend std::string operator+(const Body& a, std::string_view b) { return std::string(a.str()).append(b); }
  friend std::string operator+(const Body& a, const char* b) { return std::string(a.str()).append(b); }

 private:
  void join() const;
  mutable std::string text_;
  mutable std::vector<Chunk> chunks_;
  std::size_t chunked_size_ = 0;
};

struct Request {
  std::string method = "GET";
  std::string target = "/";  // as received: path and optional "?" query
  unsigned version = 11;     // 10, 11, 20, 30
  Headers headers;
  Body body;
  Extensions extensions;

  std::string_view path() const noexcept;
  // Everything after the first "?", still encoded; nothing when there is no "?".
  std::optional<std::string_view> query() const noexcept;
};

struct Response {
  std::uint16_t status = 200;
  Headers headers;
  std::string body;
  // When set, the body is streamed from it and `body` is ignored.
  std::shared_ptr<BodyStream> stream;
  Extensions extensions;

  static Response text(std::uint16_t status, std::string body,
                       std::string_view content_type = "text/plain; charset=utf-8");
  static Response json(std::uint16_t status, std::string body) {
    return text(status, std::move(body), "application/json");
  }
  static Response empty(std::uint16_t status) {
    Response r;
    r.status = status;
    return r;
  }
};

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

// Set by the router on the request before the handler runs.
struct MatchedPath {
  std::string template_path;  // the route template, e.g. "/users/{id}" (metric labels)
};
struct PathParams {
  std::vector<std::pair<std::string, std::string>> values;  // percent-decoded captures
  std::optional<std::string_view> get(std::string_view name) const;
};

// Set by the error layer on the request before the layers inside it run: the id its answer
// carries in x-request-id, so the log record of a failure can name it.
struct RequestId {
  std::string value;
};

// Set by the listener on every request it reads: the peer's address.
struct RemoteAddress {
  std::string ip;
  std::uint16_t port = 0;
};

// Set by the listener on every request it reads: whether the client has closed or reset the
// connection while its answer is being made, from a look at the socket that reads nothing.
// For a handler that waits long before it answers; called on the request's own loop only.
class ClientProbe {
 public:
  virtual bool client_gone() const = 0;

 protected:
  ~ClientProbe() = default;
};

// Default cap on a request body when nothing else is configured.
inline constexpr std::uint64_t kDefaultBodyLimit = 32ull << 20;
// Largest request header block.
inline constexpr std::size_t kHeaderLimit = 64u << 10;

}  // namespace rudivir::orlan::http
