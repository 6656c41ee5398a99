// Immutable text and byte buffers shared by atomic reference count: a copy costs
// one atomic increment and never allocates. Used for Value strings, bytes and map
// keys, and anywhere a text is handed around many times without changing.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace rudivir::core {

namespace internal {

// One heap block: the count, the length, then the bytes (followed by a NUL so the
// text can be handed to C APIs).
struct SharedRep {
  std::atomic<std::size_t> refs;
  std::size_t size;
  char data[1];

  static SharedRep* make(const void* bytes, std::size_t size);
  // Inline: most releases drop a reference that is not the last, or hold none (a moved-from
  // or empty text), and cost no call.
  static void release(SharedRep* rep) noexcept {
    if (rep != nullptr && rep->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(rep);
  }
  // Frees a block whose last reference was dropped.
  static void destroy(SharedRep* rep) noexcept;
  static void retain(SharedRep* rep) noexcept {
    if (rep != nullptr) rep->refs.fetch_add(1, std::memory_order_relaxed);
  }
};

}  // namespace internal

// Immutable UTF-8 text. The empty text holds no allocation.
class SharedText {
 public:
  SharedText() noexcept = default;
  explicit SharedText(std::string_view text)
      : rep_(text.empty() ? nullptr : internal::SharedRep::make(text.data(), text.size())) {}
  explicit SharedText(const char* text) : SharedText(std::string_view(text)) {}
  explicit SharedText(const std::string& text) : SharedText(std::string_view(text)) {}
  SharedText(const SharedText& other) noexcept : rep_(other.rep_) { internal::SharedRep::retain(rep_); }
  SharedText(SharedText&& other) noexcept : rep_(std::exchange(other.rep_, nullptr)) {}
  SharedText& operator=(const SharedText& other) noexcept {
    internal::SharedRep::retain(other.rep_);
    internal::SharedRep::release(rep_);
    rep_ = other.rep_;
    return *this;
  }
  SharedText& operator=(SharedText&& other) noexcept {
    if (this != &other) {
      internal::SharedRep::release(rep_);
      rep_ = std::exchange(other.rep_, nullptr);
    }
    return *this;
  }
  ~SharedText() { internal::SharedRep::release(rep_); }

  std::string_view view() const noexcept {
    return rep_ == nullptr ? std::string_view() : std::string_view(rep_->data, rep_->size);
  }
  operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(view()); }
  const char* data() const noexcept { return rep_ == nullptr ? "" : rep_->data; }
  // NUL-terminated.
  const char* c_str() const noexcept { return data(); }
  std::size_t size() const noexcept { return rep_ == nullptr ? 0 : rep_->size; }
  bool empty() const noexcept { return size() == 0; }
  // True when both hold the very same buffer (or both are empty).
  bool same_buffer(const SharedText& other) const noexcept { return rep_ == other.rep_; }
  // True when this text holds the only reference to its buffer (false when empty). A count
  // above one may be stale by the time it is used; a count of one is not, as no other holder
  // is left to copy it.
  bool sole_owner() const noexcept { return rep_ != nullptr && rep_->refs.load(std::memory_order_relaxed) == 1; }

  friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
    return a.rep_ == b.rep_ || a.view() == b.view();
  }
  friend bool operator==(const SharedText& a, std::string_view b) noexcept { return a.view() == b; }
  // Byte order (a prefix sorts first).
  friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) noexcept {
    return a.view().compare(b.view()) <=> 0;
  }
  friend std::strong_ordering operator<=>(const SharedText& a, std::string_view b) noexcept {
    return a.view().compare(b) <=> 0;
  }

 private:
  internal::SharedRep* rep_ = nullptr;
};

// Immutable byte buffer. The empty buffer holds no allocation.
class SharedBytes {
 public:
  SharedBytes() noexcept = default;
  explicit SharedBytes(std::span<const std::uint8_t> bytes)
      : rep_(bytes.empty() ? nullptr : internal::SharedRep::make(bytes.data(), bytes.size())) {}
  // The bytes of a string, taken as they are.
  static SharedBytes from_chars(std::string_view bytes) {
    return SharedBytes(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  SharedBytes(const SharedBytes& other) noexcept : rep_(other.rep_) { internal::SharedRep::retain(rep_); }
  SharedBytes(SharedBytes&& other) noexcept : rep_(std::exchange(other.rep_, nullptr)) {}
  SharedBytes& operator=(const SharedBytes& other) noexcept {
    internal::SharedRep::retain(other.rep_);
    internal::SharedRep::release(rep_);
    rep_ = other.rep_;
    return *this;
  }
  SharedBytes& operator=(SharedBytes&& other) noexcept {
    if (this != &other) {
      internal::SharedRep::release(rep_);
      rep_ = std::exchange(other.rep_, nullptr);
    }
    return *this;
  }
  ~SharedBytes() { internal::SharedRep::release(rep_); }

  std::span<const std::uint8_t> span() const noexcept {
    return rep_ == nullptr ? std::span<const std::uint8_t>()
                           : std::span<const std::uint8_t>(
                                 reinterpret_cast<const std::uint8_t*>(rep_->data), rep_->size);
  }
  // The same bytes seen as chars (not necessarily UTF-8).
  std::string_view chars() const noexcept {
    return rep_ == nullptr ? std::string_view() : std::string_view(rep_->data, rep_->size);
  }
  const std::uint8_t* data() const noexcept { return span().data(); }
  std::size_t size() const noexcept { return rep_ == nullptr ? 0 : rep_->size; }
  bool empty() const noexcept { return size() == 0; }
  bool same_buffer(const SharedBytes& other) const noexcept { return rep_ == other.rep_; }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept {
    return a.rep_ == b.rep_ || a.chars() == b.chars();
  }
  friend std::strong_ordering operator<=>(const SharedBytes& a, const SharedBytes& b) noexcept {
    return a.chars().compare(b.chars()) <=> 0;  // char_traits<char> compares as unsigned
  }

 private:
  internal::SharedRep* rep_ = nullptr;
};

}  // namespace rudivir::core

template <>
struct std::hash<rudivir::core::SharedText> {
  using is_transparent = void;
  std::size_t operator()(const rudivir::core::SharedText& t) const noexcept {
    return std::hash<std::string_view>()(t.view());
  }
  std::size_t operator()(std::string_view t) const noexcept { return std::hash<std::string_view>()(t); }
};
