/*
 * Reads dotted version texts as numbers and orders them. PieceCursor cuts off one piece at a time
 * and read_piece converts it; parse_version collects the pieces, while compare_versions steps two
 * cursors together and stops at the first difference.
 */
#include "core/version_order.h"

#include <limits>

namespace rudivir::core {
namespace {

std::uint64_t read_piece(std::string_view piece) noexcept {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks that n * 10 + digit fits before computing it.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    n = n * 10 + digit;
  }
  return n;
}

// Walks the pieces of a version text without allocating.
class PieceCursor {
 public:
  explicit PieceCursor(std::string_view text) noexcept : rest_(text) {}

  bool done() const noexcept { return done_; }

  std::uint64_t next() noexcept {
    const auto dot = rest_.find('.');
    if (dot == std::string_view::npos) {
      // Set only when the last piece is taken, so even an empty text yields one piece.
      done_ = true;
      return read_piece(rest_);
    }
    const auto piece = rest_.substr(0, dot);
    rest_.remove_prefix(dot + 1);
    return read_piece(piece);
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

}  // namespace

std::vector<std::uint64_t> parse_version(std::string_view text) {
  std::vector<std::uint64_t> pieces;
  PieceCursor cursor(text);
  while (!cursor.done()) pieces.push_back(cursor.next());
  return pieces;
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) noexcept {
  PieceCursor left(a);
  PieceCursor right(b);
  while (!left.done() && !right.done()) {
    const auto x = left.next();
    const auto y = right.next();
    if (x != y) return x <=> y;
  }
  // All shared pieces were equal here. For "1.0" against "1" the right side is done first, so the
  // result is greater, although the extra piece is 0.
  if (left.done() && right.done()) return std::strong_ordering::equal;
  return left.done() ? std::strong_ordering::less : std::strong_ordering::greater;
}

}  // namespace rudivir::core
