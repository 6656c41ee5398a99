/*
 * Turns normalised JSON text into one canonical ASCII text and hashes it, so texts that differ
 * only in how strings are escaped give the same digest. canonical_text copies the text in a single
 * pass, keeping members in the order they are held and rewriting strings. checked_digest first
 * runs check_digest_limits, which indexes the text into Node records and walks them;
 * writer_text_within_digest_limits is a cheaper screen that answers false when in doubt. The
 * walkers need well-formed text without white space and share scan_string for JSON strings.
 * validate_identifier stands apart and judges plain text.
 */
#include "qorv/canonical.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "core/json.h"
#include "crypto/hex.h"
#include "utf8/utf8.h"

namespace rudivir::qorv {

namespace {

// The root is at depth 0, so values at depths 0 to 49 pass and one at depth 50 is refused.
constexpr std::uint64_t kDigestDepth = 50;
constexpr std::uint64_t kDigestContainerChildren = 500;
// Counts object keys as well as string values, by their decoded UTF-8 length and not by their
// escaped length in the text.
constexpr std::uint64_t kDigestStringBytes = 10'000'000;
constexpr std::uint64_t kDigestTotalNodes = 100'000;

// Needs four hex digits from `at` on and checks neither bounds nor digits: "00e9" gives 14 * 16 +
// 9 = 233.
int hex4(std::string_view t, std::size_t at) {
  int v = 0;
  for (std::size_t k = 0; k < 4; ++k) v = v * 16 + crypto::hex_digit_value(t[at + k]);
  return v;
}

// Reads the string whose opening quote is at `pos` of a well-formed JSON text, calling
// `emit` with each code point; returns the offset after the closing quote.
template <class Emit>
std::size_t scan_string(std::string_view t, std::size_t pos, Emit&& emit) {
  std::size_t i = pos + 1;
  while (i < t.size()) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c == '"') return i + 1;
    if (c == '\\') {
      const char e = t[i + 1];
      i += 2;
      switch (e) {
        case 'b': emit(0x08); break;
        case 'f': emit(0x0c); break;
        case 'n': emit(0x0a); break;
        case 'r': emit(0x0d); break;
        case 't': emit(0x09); break;
        case 'u': {
          char32_t cp = static_cast<char32_t>(hex4(t, i));
          i += 4;
          if (cp >= 0xd800 && cp < 0xdc00 && i + 6 <= t.size() && t[i] == '\\' && t[i + 1] == 'u') {
            const auto low = static_cast<char32_t>(hex4(t, i + 2));
            if (low >= 0xdc00 && low < 0xe000) {
              cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
              i += 6;
            }
          }
          emit(cp);
          break;
        }
        default: emit(static_cast<char32_t>(e)); break;  // " \ /
      }
      continue;
    }
    if (c < 0x80) {
      emit(c);
      ++i;
      continue;
    }
    // The held text is valid UTF-8.
    int32_t offset = static_cast<int32_t>(i);
    UChar32 cp = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(t.data()), offset, static_cast<int32_t>(t.size()), cp);
    emit(cp < 0 ? char32_t{0xfffd} : static_cast<char32_t>(cp));
    i = static_cast<std::size_t>(offset);
  }
  return i;
}

void append_u_escape(std::string& out, char32_t unit) {
  out += "\\u";
  crypto::append_hex_digits(out, unit, 4);
}

void append_ascii(std::string& out, char32_t cp) {
  switch (cp) {
    case 0x08: out += "\\b"; return;
    case 0x09: out += "\\t"; return;
    case 0x0a: out += "\\n"; return;
    case 0x0c: out += "\\f"; return;
    case 0x0d: out += "\\r"; return;
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  if (cp >= 0x20 && cp < 0x7f) {
    out += static_cast<char>(cp);
  } else if (cp < 0x10000) {
    append_u_escape(out, cp);
  } else {
    const char32_t v = cp - 0x10000;
    append_u_escape(out, 0xd800 + (v >> 10));
    append_u_escape(out, 0xdc00 + (v & 0x3ff));
  }
}

// Writes the canonical form of the string whose opening quote is at `pos`; returns the
// offset after its closing quote. Runs of printable ASCII, which need no escape in
// either form, are copied as they are.
std::size_t append_canonical_string(std::string& out, std::string_view t, std::size_t pos) {
  out += '"';
  std::size_t i = pos + 1;
  for (;;) {
    const std::size_t run = i;
    // Eight bytes at a time while none of them needs attention (a control byte, DEL or
    // above, a quote or a backslash).
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    while (i + 8 <= t.size()) {
      std::uint64_t x;
      // memcpy because the offset need not be aligned. Byte order does not matter, since the
      // result is only compared with zero.
      std::memcpy(&x, t.data() + i, 8);
      // Sets the high bit of a byte that is zero, so XOR with a repeated character turns a search
      // for that character into a search for zero.
      auto has_zero = [&](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
      // Subtracting 0x20 from each byte marks the control bytes. A borrow can mark a neighbour
      // too, but it starts only at a byte that is itself a control byte, so zero still means that
      // all eight can be copied.
      const std::uint64_t special = ((x - kOnes * 0x20) & ~x & kHigh) | has_zero(x ^ (kOnes * '"')) |
                                    has_zero(x ^ (kOnes * '\\')) | has_zero(x ^ (kOnes * 0x7f)) | (x & kHigh);
      if (special != 0) break;
      i += 8;
    }
    // Finds the exact stopping byte inside the block that ended the fast loop, and handles the
    // last bytes when fewer than eight remain.
    while (i < t.size()) {
      const auto c = static_cast<unsigned char>(t[i]);
      if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') break;
      ++i;
    }
    out.append(t.data() + run, i - run);
    if (i >= t.size() || t[i] == '"') break;
    // One escape or one non-ASCII character: decode it and write it canonically.
    std::size_t next = i;
    if (t[i] == '\\') {
      next = i + (t[i + 1] == 'u' ? 6 : 2);
      if (t[i + 1] == 'u' && next + 6 <= t.size() && t[next] == '\\' && t[next + 1] == 'u') next += 6;
    } else {
      // Takes the lead byte and then its continuation bytes, which have the bit form 10xxxxxx.
      next = i + 1;
      while (next < t.size() && (static_cast<unsigned char>(t[next]) & 0xc0) == 0x80) ++next;
    }
    // scan_string starts at an opening quote and stops at a closing one, so the piece is given its
    // own pair.
    std::string piece = "\"";
    piece.append(t.substr(i, next - i));
    piece += '"';
    scan_string(piece, 0, [&out](char32_t cp) { append_ascii(out, cp); });
    i = next;
  }
  out += '"';
  return i + 1;
}

std::uint64_t utf8_length(char32_t cp) {
  if (cp < 0x80) return 1;
  if (cp < 0x800) return 2;
  if (cp < 0x10000) return 3;
  return 4;
}

// A sum that would wrap stays at the maximum, so it still compares as over the limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// One value of the tree that the digest walk needs: its kind, string bytes or child
// count, the bytes of the key that leads to it, and its children as a sibling list.
struct Node {
  enum Kind : std::uint8_t { Scalar, String, Array, Object } kind = Scalar;
  std::uint64_t size = 0;  // string bytes, or children
  std::uint64_t key_bytes = 0;
  // Indexes into the node vector, with -1 for none. Pointers would not survive the vector's
  // growth.
  std::int64_t first = -1, last = -1, next = -1;
};

// Nodes come out in text order, each container before its children, so the root is node 0. For
// {"a":[1,2]} the nodes are the object, the array with key_bytes 1, and two scalars.
std::vector<Node> index_tree(std::string_view t) {
  std::vector<Node> nodes;
  nodes.reserve(t.size() / 4 + 1);
  std::vector<std::int64_t> open;
  bool expect_key = false;
  std::uint64_t pending_key = 0;
  auto add = [&](Node::Kind kind) -> std::int64_t {
    const auto id = static_cast<std::int64_t>(nodes.size());
    Node n;
    n.kind = kind;
    // The key's length is handed to the first value after it and then cleared, so array elements
    // and the root carry 0.
    n.key_bytes = pending_key;
    pending_key = 0;
    nodes.push_back(n);
    if (!open.empty()) {
      // The reference is taken after push_back, which may move the nodes.
      Node& parent = nodes[static_cast<std::size_t>(open.back())];
      if (parent.last >= 0) {
        nodes[static_cast<std::size_t>(parent.last)].next = id;
      } else {
        parent.first = id;
      }
      parent.last = id;
      ++parent.size;
    }
    return id;
  };
  std::size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == ',') {
      // A string after a comma is a key only if the innermost open container is an object; in an
      // array it is a value.
      expect_key = !open.empty() && nodes[static_cast<std::size_t>(open.back())].kind == Node::Object;
      ++i;
    } else if (c == ':') {
      ++i;
    } else if (c == ']' || c == '}') {
      open.pop_back();
      ++i;
    } else if (c == '"' && expect_key) {
      std::uint64_t bytes = 0;
      i = scan_string(t, i, [&](char32_t cp) { bytes += utf8_length(cp); });
      pending_key = bytes;
      expect_key = false;
    } else if (c == '[' || c == '{') {
      open.push_back(add(c == '[' ? Node::Array : Node::Object));
      expect_key = c == '{';
      ++i;
    } else if (c == '"') {
      const auto id = add(Node::String);
      std::uint64_t bytes = 0;
      i = scan_string(t, i, [&](char32_t cp) { bytes += utf8_length(cp); });
      // Written through the index once the length is known, because the node is added before the
      // string is scanned.
      nodes[static_cast<std::size_t>(id)].size = bytes;
    } else {
      add(Node::Scalar);
      while (i < t.size() && t[i] != ',' && t[i] != ']' && t[i] != '}') ++i;
    }
  }
  return nodes;
}

// Offset after the value that starts at `i`.
std::size_t skip_value(std::string_view t, std::size_t i) {
  if (t[i] == '"') return scan_string(t, i, [](char32_t) {});
  if (t[i] != '[' && t[i] != '{') {
    while (i < t.size() && t[i] != ',' && t[i] != ']' && t[i] != '}') ++i;
    return i;
  }
  int depth = 0;
  do {
    const char c = t[i];
    if (c == '"') {
      i = scan_string(t, i, [](char32_t) {});
      continue;
    }
    if (c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}') --depth;
    ++i;
  } while (depth > 0 && i < t.size());
  return i;
}

// Nothing is sorted here: members leave in the order they come in, so the order must already be
// right in `t`. Names in `drop` apply to members of the root object alone.
std::expected<std::string, QorvError> canonical_text(std::string_view t,
                                                     std::initializer_list<std::string_view> drop) {
  std::string out;
  out.reserve(t.size() + 16);
  std::vector<char> open;
  bool expect_key = false;
  std::size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == ',' || c == ':') {
      if (c == ',') expect_key = !open.empty() && open.back() == '{';
      out += c;
      ++i;
      continue;
    }
    if (c == ']' || c == '}') {
      // An empty object leaves expect_key set. That does no harm, as only a comma or another
      // closing bracket can follow, and the comma sets it afresh.
      open.pop_back();
      out += c;
      ++i;
      continue;
    }
    if (c == '"' && expect_key) {
      if (drop.size() != 0 && open.size() == 1) {
        const std::size_t end = scan_string(t, i, [](char32_t) {});
        // The key is compared as written between its quotes, escapes included, so a name in `drop`
        // matches a key spelled the same way in the text.
        const std::string_view key = t.substr(i + 1, end - i - 2);
        bool dropped = false;
        for (auto name : drop) dropped = dropped || name == key;
        if (dropped) {
          // `end` is at the colon, so the value starts one further on.
          i = skip_value(t, end + 1);
          // Removes one of the two commas around the member. Dropping b from {"a":1,"b":2,"c":3}
          // pops the comma after 1, and the one before c is copied next and makes a key expected
          // again. If b is last, the closing brace follows directly.
          if (out.back() == ',') {
            out.pop_back();
            expect_key = false;
          } else if (i < t.size() && t[i] == ',') {
            ++i;  // it was the first member: the next one becomes first
          }
          continue;
        }
      }
      i = append_canonical_string(out, t, i);
      expect_key = false;
      continue;
    }
    // Keys and closing brackets are handled above, so this limits only where values start: one
    // inside kCanonicalMaxDepth open containers is refused.
    if (open.size() >= kCanonicalMaxDepth)
      return std::unexpected(QorvError::serialization("canonical sort_keys: max depth exceeded (256)"));
    if (c == '[' || c == '{') {
      open.push_back(c);
      expect_key = c == '{';
      out += c;
      ++i;
    } else if (c == '"') {
      i = append_canonical_string(out, t, i);
    } else {
      // Numbers and literals are already in the canonical form: integers in decimal,
      // floats as the shortest round-trip digits with the exponent rule of the protocol.
      const std::size_t start = i;
      while (i < t.size() && t[i] != ',' && t[i] != ']' && t[i] != '}') ++i;
      out.append(t.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace

// Takes plain text, not JSON: a backslash in it is a character to be escaped. On ill-formed UTF-8
// it returns false with the opening quote and some characters already in `out`, so the caller has
// to discard what was added.
bool append_canonical_utf8(std::string& out, std::string_view text) {
  // U8_NEXT is given int32_t offsets here, so longer text could not be indexed.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return false;
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      append_ascii(out, c);
      ++i;
      continue;
    }
    auto offset = static_cast<int32_t>(i);
    UChar32 cp = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), offset, static_cast<int32_t>(text.size()), cp);
    if (cp < 0) return false;
    append_ascii(out, static_cast<char32_t>(cp));
    i = static_cast<std::size_t>(offset);
  }
  out += '"';
  return true;
}

std::expected<std::string, QorvError> canonicalize(const core::JsonText& value) {
  return canonical_text(value.text(), {});
}

// The shortcut checks only UTF-8 and nesting, not member order or spacing, so the caller must pass
// text already in JsonText's form. Anything failing those two checks goes through the parser,
// which may refuse it.
std::expected<std::string, QorvError> canonicalize_written(std::string text) {
  if (utf8::is_valid(text) && core::json_text_nesting(text) < kWrappableJsonDepth) {
    return canonicalize(core::JsonText::from_normalised(std::move(text)));
  }
  auto value = core::JsonText::parse(text);
  if (!value) return std::unexpected(QorvError::serialization(value.error().to_string()));
  return canonicalize(*value);
}

std::expected<std::string, QorvError> canonicalize_without(const core::JsonText& object,
                                                           std::initializer_list<std::string_view> drop) {
  return canonical_text(object.text(), drop);
}

// Walks with its own stack, so nesting costs no call depth. The last child pushed is visited
// first, which decides the error reported when several limits are passed.
std::expected<void, QorvError> check_digest_limits(const core::JsonText& value) {
  const std::vector<Node> nodes = index_tree(value.text());
  std::vector<std::pair<std::int64_t, std::uint64_t>> stack{{0, 0}};
  std::uint64_t visited = 0;
  std::uint64_t bytes = 0;
  auto too_many_bytes = [&] {
    return QorvError::resource_limit_exceeded("digest_string_bytes", kDigestStringBytes, bytes);
  };
  while (!stack.empty()) {
    // Runs while a node is still waiting, so exactly 100,000 nodes pass and the next one is
    // reported as 100,001.
    if (visited == kDigestTotalNodes)
      return std::unexpected(
          QorvError::resource_limit_exceeded("digest_total_nodes", kDigestTotalNodes, kDigestTotalNodes + 1));
    auto [id, depth] = stack.back();
    stack.pop_back();
    if (depth >= kDigestDepth)
      return std::unexpected(QorvError::resource_limit_exceeded("digest_depth", kDigestDepth, depth + 1));
    const Node& n = nodes[static_cast<std::size_t>(id)];
    if (n.kind == Node::String) {
      bytes = saturating_add(bytes, n.size);
      if (bytes > kDigestStringBytes) return std::unexpected(too_many_bytes());
    } else if (n.kind == Node::Array || n.kind == Node::Object) {
      // Checked before the children are pushed, so an oversized container adds nothing to the
      // stack.
      if (n.size > kDigestContainerChildren)
        return std::unexpected(
            QorvError::resource_limit_exceeded("digest_container_children", kDigestContainerChildren, n.size));
      for (std::int64_t child = n.first; child >= 0; child = nodes[static_cast<std::size_t>(child)].next) {
        if (n.kind == Node::Object) {
          // Keys are charged when their object is visited, before the values they lead to.
          bytes = saturating_add(bytes, nodes[static_cast<std::size_t>(child)].key_bytes);
          if (bytes > kDigestStringBytes) return std::unexpected(too_many_bytes());
        }
        stack.emplace_back(child, depth + 1);
      }
    }
    ++visited;
  }
  return {};
}

// True means the text is within the digest limits. False does not prove that it breaks one, and
// the full check has to decide. The counters sit in fixed arrays, so no tree is built.
bool writer_text_within_digest_limits(std::string_view t) {
  if (!utf8::is_valid(t)) return false;
  // Children counted per open container; a value at depth kDigestDepth or deeper, too
  // many children, nodes or string bytes make the answer "look closer".
  std::array<std::uint64_t, kDigestDepth> children{};
  std::array<bool, kDigestDepth> is_object{};
  std::size_t open = 0;
  std::uint64_t nodes = 0, bytes = 0;
  bool expect_key = false;
  auto value_starts = [&] {
    // `open` equals the depth of the value about to start, which matches the depth test in
    // check_digest_limits. It also keeps the index into both arrays below kDigestDepth.
    if (open >= kDigestDepth) return false;
    ++nodes;
    if (open > 0) ++children[open - 1];
    return true;
  };
  std::size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '"') {
      // A key adds to the string bytes but is neither a node nor a child.
      if (!expect_key && !value_starts()) return false;
      expect_key = false;
      i = scan_string(t, i, [&bytes](char32_t cp) { bytes += utf8_length(cp); });
      if (bytes > kDigestStringBytes) return false;
    } else if (c == '{' || c == '[') {
      if (!value_starts() || open == kDigestDepth) return false;
      children[open] = 0;
      is_object[open] = c == '{';
      expect_key = c == '{';
      ++open;
      ++i;
    } else if (c == '}' || c == ']') {
      // Child counts are compared once, when the container closes: 500 pass and 501 do not.
      if (open == 0 || children[open - 1] > kDigestContainerChildren) return false;
      --open;
      expect_key = false;
      ++i;
    } else if (c == ',') {
      expect_key = open > 0 && is_object[open - 1];
      ++i;
    } else if (c == ':') {
      ++i;
    } else {
      // White space never comes from the compact writer: leave such text to the reader.
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || !value_starts()) return false;
      while (i < t.size() && t[i] != ',' && t[i] != ']' && t[i] != '}') ++i;
    }
  }
  // Text that ends with a container still open is turned away, since that container's child count
  // was not compared.
  return open == 0 && nodes <= kDigestTotalNodes;
}

// Applies no digest limits; the nesting limit in canonical_text still holds. Values that have not
// been measured go through checked_digest.
std::expected<crypto::Sha256Digest, QorvError> canonical_digest(const core::JsonText& value) {
  auto text = canonicalize(value);
  if (!text) return std::unexpected(std::move(text.error()));
  return crypto::sha256(*text);
}

std::expected<crypto::Sha256Digest, QorvError> checked_digest(const core::JsonText& value) {
  if (auto ok = check_digest_limits(value); !ok) return std::unexpected(std::move(ok.error()));
  return canonical_digest(value);
}

// The letter-or-digit test runs first, so empty text and text made only of invisible characters
// get that message. "a", U+200B, "b" passes it and fails the second test, while "agent 7" passes
// both because an ordinary space is allowed.
std::expected<void, std::string> validate_identifier(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  // Stops at the first code point for which `f` holds. Ill-formed bytes are seen as U+FFFD, which
  // is neither a letter or digit nor in the invisible ranges below.
  auto each = [&](auto&& f) {
    for (int32_t i = 0; i < length;) {
      UChar32 cp = 0;
      U8_NEXT(bytes, i, length, cp);
      if (f(cp < 0 ? UChar32{0xfffd} : cp)) return true;
    }
    return false;
  };
  const bool has_alnum = each([](UChar32 cp) {
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(cp);
    // Covers number forms besides decimal digits, so a superscript two or a Roman numeral sign is
    // enough.
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
  });
  if (!has_alnum)
    return std::unexpected(std::string(
        "must contain at least one letter or digit (an identifier that is empty, whitespace-only, "
        "punctuation-only, or made only of invisible characters attributes the action to nobody)"));
  // The ranges include the zero-width characters, the line and paragraph separators and the
  // bidirectional controls, which can change how an identifier looks without showing themselves.
  const bool has_invisible = each([](UChar32 cp) {
    return cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f) || cp == 0xad || cp == 0x61c || cp == 0x180e ||
           (cp >= 0x200b && cp <= 0x200f) || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202a && cp <= 0x202e) ||
           (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xfeff;
  });
  if (has_invisible)
    return std::unexpected(std::string(
        "contains a control or invisible formatting character, so the recorded identifier would render as a "
        "principal other than the one it names"));
  return {};
}

}  // namespace rudivir::qorv
