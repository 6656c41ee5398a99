/*
 * Implements the message types that requests and responses are built from: checked header lists,
 * values keyed by type, and bodies held as one text or as pieces. Header writes go through the
 * validators before the list is touched, and lookups scan it in order, ignoring ASCII case. A Body
 * keeps its bytes either in text_ or in chunks_, and a non-empty chunks_ decides which; append
 * moves it to pieces, and a contiguous read moves it back through join. Many lookups return views
 * or raw pointers into the object, which last only while it is left unchanged.
 */
#include "orlan/http.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>

namespace rudivir::orlan::http {

namespace {

// RFC 9110 token characters: letters, digits and !#$%&'*+-.^_`|~.
constexpr std::array<bool, 256> kTchar = [] {
  // Built at compile time with one slot per byte value. Lookups must cast to unsigned char first:
  // a plain char may be negative and index outside the table. Bytes from 0x80 up stay false.
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// Maps ASCII letters only, independent of the locale: 'A' is 65 and becomes 97, 'a'.
char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

class ChunksStream final : public BodyStream {
 public:
  explicit ChunksStream(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  boost::asio::awaitable<std::expected<std::optional<BodyFrame>, std::string>> next() override {
    if (index_ >= chunks_.size()) co_return std::optional<BodyFrame>();
    // Each chunk is moved out as it is handed over, so the stream can be read once; after the last
    // one, every further call reports the end.
    co_return std::optional<BodyFrame>(BodyFrame{std::move(chunks_[index_++]), std::nullopt});
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t index_ = 0;
};

}  // namespace

// The checks look at every byte without stopping early: header names and values are
// short, and a loop without an exit is one the compiler can vectorise. The value checks
// gather their verdict in an unsigned integer, not a bool, which is what lets it.
bool valid_header_name(std::string_view name) noexcept {
  bool ok = !name.empty();
  for (char c : name) ok &= kTchar[static_cast<unsigned char>(c)];
  return ok;
}

bool valid_header_value(std::string_view value) noexcept {
  unsigned bad = 0;
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    // Plain & and | rather than && and || keep the loop free of branches. Bytes from 0x80 up are
    // accepted here, whereas printable_ascii refuses them.
    bad |= static_cast<unsigned>((c < 0x20) & (c != '\t')) | static_cast<unsigned>(c == 0x7F);
  }
  return bad == 0;
}

bool printable_ascii(std::string_view value) noexcept {
  unsigned bad = 0;
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    bad |= static_cast<unsigned>((c < 0x20 || c > 0x7E) & (c != '\t'));
  }
  return bad == 0;
}

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool Headers::add(std::string_view name, std::string_view value) {
  if (!valid_header_name(name) || !valid_header_value(value)) return false;
  // Built where it is stored: no temporaries to move in.
  entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple(value));
  return true;
}

bool Headers::set(std::string_view name, std::string_view value) {
  // Both checks come before any change, so a refused call leaves the existing values in place.
  if (!valid_header_name(name) || !valid_header_value(value)) return false;
  auto first = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return iequals(e.first, name); });
  if (first == entries_.end()) {
    entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple(value));
    return true;
  }
  // The first entry keeps its place and its spelling of the name; later ones are dropped. Setting
  // "a" to 9 in a:1, b:2, A:3 gives a:9, b:2.
  first->second.assign(value);
  auto rest = std::remove_if(first + 1, entries_.end(), [&](const Entry& e) { return iequals(e.first, name); });
  entries_.erase(rest, entries_.end());
  return true;
}

void Headers::remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return iequals(e.first, name); });
}

// The view points into the stored entry, so adding, setting or removing headers can invalidate it.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const Entry& e : entries_)
    if (iequals(e.first, name)) return std::string_view(e.second);
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Entry& e : entries_)
    if (iequals(e.first, name)) out.emplace_back(e.second);
  return out;
}

// Replacing in place keeps at most one entry per type, which find relies on when it returns the
// first match.
void Extensions::put(std::type_index type, std::shared_ptr<void> value) {
  for (auto& item : items_) {
    if (item.first == type) {
      item.second = std::move(value);
      return;
    }
  }
  // A request gathers a few (the peer, the matched route, its parameters): room for them
  // at once rather than growing one by one.
  if (items_.empty()) items_.reserve(4);
  items_.emplace_back(type, std::move(value));
}

// The pointer is borrowed: the entry's shared pointer keeps ownership, and replacing the entry may
// destroy the value.
void* Extensions::find(std::type_index type) const {
  for (const auto& item : items_)
    if (item.first == type) return item.second.get();
  return nullptr;
}

void Extensions::merge(Extensions other) {
  for (auto& item : other.items_) put(item.first, std::move(item.second));
}

std::shared_ptr<BodyStream> chunks_stream(std::vector<std::string> chunks) {
  return std::make_shared<ChunksStream>(std::move(chunks));
}

Body Body::from_chunks(std::vector<Chunk> chunks) {
  Body b;
  for (Chunk& c : chunks) {
    // Dropping empty chunks keeps the rule that a non-empty chunks_ means a size above zero. If
    // every chunk is empty, the result is an ordinary empty body.
    if (c.bytes.empty()) continue;
    b.chunked_size_ += c.bytes.size();
    b.chunks_.push_back(std::move(c));
  }
  return b;
}

std::vector<std::string_view> Body::pieces() const {
  std::vector<std::string_view> out;
  if (chunks_.empty()) {
    if (!text_.empty()) out.emplace_back(text_);
    return out;
  }
  out.reserve(chunks_.size());
  for (const Chunk& c : chunks_) out.push_back(c.bytes);
  return out;
}

// The bytes are copied before chunks_ is cleared, since the chunk owners keep them alive.
// chunked_size_ keeps its old value, which does no harm because size() reads it only while chunks_
// is non-empty.
void Body::join() const {
  std::string text;
  text.reserve(chunked_size_);
  for (const Chunk& c : chunks_) text.append(c.bytes);
  text_ = std::move(text);
  chunks_.clear();
}

std::string Body::take() {
  if (!chunks_.empty()) join();
  chunked_size_ = 0;
  return std::exchange(text_, std::string());
}

// Appending "cde" to the text "ab" gives the pieces "ab" and "cde" and a chunked_size_ of 5. If
// this body is empty, it takes over the other as it is, so a single text stays contiguous.
void Body::append(Body other) {
  if (other.empty()) return;
  if (empty()) {
    *this = std::move(other);
    return;
  }
  // The string goes to the heap before the view is taken. A short string can keep its bytes inside
  // the object itself, so a view taken earlier would dangle after the move.
  auto own = [](std::string text) {
    auto owner = std::make_shared<const std::string>(std::move(text));
    return Chunk{std::string_view(*owner), owner};
  };
  if (chunks_.empty()) {
    // The size is read before the exchange below empties text_.
    chunked_size_ = text_.size();
    chunks_.push_back(own(std::exchange(text_, std::string())));
  }
  // Counted before the pieces are moved out, while other.size() still describes them.
  chunked_size_ += other.size();
  if (other.chunks_.empty()) {
    chunks_.push_back(own(std::move(other.text_)));
  } else {
    for (Chunk& c : other.chunks_) chunks_.push_back(std::move(c));
  }
  other.clear();
}

void Body::clear() noexcept {
  text_.clear();
  chunks_.clear();
  chunked_size_ = 0;
}

std::string_view Request::path() const noexcept {
  std::string_view t = target;
  // Without a "?", find returns npos and substr takes the whole target.
  return t.substr(0, t.find('?'));
}

std::optional<std::string_view> Request::query() const noexcept {
  std::string_view t = target;
  std::size_t q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  // A target ending in "?" gives an empty view, which stays distinct from the absent query above.
  return t.substr(q + 1);
}

Response Response::text(std::uint16_t status, std::string body, std::string_view content_type) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.add("content-type", content_type);
  return r;
}

// Names compare exactly, case included, and the first match wins.
std::optional<std::string_view> PathParams::get(std::string_view name) const {
  for (const auto& [k, v] : values)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

bool header_has_token(const Headers& headers, std::string_view name, std::string_view token) {
  for (std::string_view value : headers.get_all(name)) {
    std::size_t start = 0;
    // The bound includes value.size() so that an empty last piece, as after "a,", is still a valid
    // substr. For "keep-alive, Upgrade" the comma is at 10, the next piece starts at 11, and
    // trimming its leading space lets it match "upgrade".
    while (start <= value.size()) {
      std::size_t comma = value.find(',', start);
      std::string_view piece = value.substr(start, comma == std::string_view::npos ? value.npos : comma - start);
      while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
      while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
      if (iequals(piece, token)) return true;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return false;
}

}  // namespace rudivir::orlan::http
