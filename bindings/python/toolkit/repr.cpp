/*
 * Builds Python str objects from engine text and writes debug text for optional values and enum
 * variants. The UTF-8 path first scans for bytes of 0x80 and above: pure ASCII is copied straight
 * into a fresh str, while other text, and text shorter than two bytes, goes through Python's
 * decoder. The raw-pointer makers return null with the Python error set, and to_py_str wraps the
 * result in an owning object.
 */
#include "toolkit/repr.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "toolkit/errors.h"

namespace rudivir::python {

py::str to_py_str(std::string_view text) { return py::reinterpret_steal<py::str>(checked(new_utf8_str(text))); }

PyObject* new_ascii_str(std::string_view text) noexcept {
  PyObject* out = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127);
  if (out != nullptr) std::memcpy(PyUnicode_DATA(out), text.data(), text.size());
  return out;
}

namespace {

// Whether every byte is below 0x80: sixteen bytes at a time where SSE2 is there, the last
// chunk overlapping the one before it.
bool is_ascii(const char* text, std::size_t size) noexcept {
  std::size_t at = 0;
#if defined(__SSE2__)
  if (size >= 16) {
    __m128i high = _mm_setzero_si128();
    for (; at + 16 <= size; at += 16) {
      high = _mm_or_si128(high, _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at)));
    }
    // The whole chunks can leave a tail, so the last sixteen bytes are read again: for size 20 the
    // loop covers bytes 0 to 15 and this load 4 to 19.
    high = _mm_or_si128(high, _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + size - 16)));
    return _mm_movemask_epi8(high) == 0;
  }
#endif
  std::uint64_t high = 0;
  for (; at + 8 <= size; at += 8) {
    std::uint64_t word;
    std::memcpy(&word, text + at, 8);
    high |= word;
  }
  if (size >= 8) {
    std::uint64_t word;
    std::memcpy(&word, text + size - 8, 8);
    high |= word;
  } else {
    // Fewer than eight bytes in all: each is folded into the low byte of the word, whose top bit
    // the mask below tests as well.
    for (; at < size; ++at) high |= static_cast<unsigned char>(text[at]);
  }
  return (high & 0x8080808080808080ULL) == 0;
}

}  // namespace

PyObject* new_utf8_str(std::string_view text) noexcept {
  const std::size_t size = text.size();
  if (size < 2 || !is_ascii(text.data(), size)) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(size), nullptr);
  }
  // A maximum character of 127 gives the compact one-byte layout, so size bytes fill the str
  // exactly.
  PyObject* out = PyUnicode_New(static_cast<Py_ssize_t>(size), 127);
  if (out != nullptr) std::memcpy(PyUnicode_DATA(out), text.data(), size);
  return out;
}

namespace {
// An empty optional gives None; otherwise write appends between the brackets, so 5 becomes
// Some(5).
template <typename T, typename Write>
std::string optional_text(const std::optional<T>& value, Write&& write) {
  if (!value) return "None";
  std::string out = "Some(";
  write(out, *value);
  out += ')';
  return out;
}
}  // namespace

std::string debug_optional_int(std::optional<std::int64_t> value) {
  return optional_text(value, [](std::string& out, std::int64_t v) { out += std::to_string(v); });
}
std::string debug_optional_uint(std::optional<std::uint64_t> value) {
  return optional_text(value, [](std::string& out, std::uint64_t v) { out += std::to_string(v); });
}
std::string debug_optional_float(std::optional<double> value) {
  return optional_text(value, [](std::string& out, double v) { core::append_debug_float(out, v); });
}
std::string debug_optional_str(std::optional<std::string_view> value) {
  return optional_text(value, [](std::string& out, std::string_view v) { core::append_debug_str(out, v); });
}

std::string enum_repr(std::string_view class_name, std::string_view variant, EnumReprStyle style) {
  std::string out(class_name);
  if (style == EnumReprStyle::Dotted) {
    out += '.';
    out += variant;
  } else {
    out += '(';
    out += variant;
    out += ')';
  }
  return out;
}

}  // namespace rudivir::python
