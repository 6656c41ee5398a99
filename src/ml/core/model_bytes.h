// ModelBytes: the bytes of a fitted model inside an artifact. The buffer is
// immutable and shared by every copy, so handing an artifact to a store and back
// out costs a reference count instead of a copy of the model, and no holder can
// change what another one sees: each copy behaves as a value of its own. A buffer
// can be filled in place when it is made (a file read straight into it), so large
// models are never zeroed first.
//
//   ModelBytes bytes = {1, 2, 3};
//   auto read = ModelBytes::fill_new(n, [&](std::uint8_t* out) { return read_all(fd, out, n); });
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>

#include "core/shared_text.h"

namespace rudivir::ml {

class ModelBytes {
 public:
  ModelBytes() noexcept = default;
  explicit ModelBytes(std::span<const std::uint8_t> bytes) : ModelBytes(copy_of(bytes)) {}
  ModelBytes(std::initializer_list<std::uint8_t> bytes) : ModelBytes(std::span(bytes.begin(), bytes.size())) {}
  ModelBytes(std::size_t count, std::uint8_t value)
      : ModelBytes(*fill_new(count, [&](std::uint8_t* out) {
          std::memset(out, value, count);
          return true;
        })) {}

  // `size` bytes that are not set first: `fill(std::uint8_t* out)` writes every one of
  // them before anything else can see the buffer and says whether it could. When it
  // could not, nothing is returned.
  template <typename Fill>
  static std::optional<ModelBytes> fill_new(std::size_t size, Fill&& fill) {
    if (size == 0) {
      std::uint8_t none = 0;
      if (!fill(&none)) return std::nullopt;
      return ModelBytes();
    }
    std::shared_ptr<std::uint8_t[]> storage = allocate(size);
    if (!fill(storage.get())) return std::nullopt;
    return ModelBytes(std::move(storage), size);
  }

  // The bytes of `shared`, holding its buffer instead of a copy of it (both are
  // immutable).
  static ModelBytes sharing(core::SharedBytes shared);

  // Bytes [offset, offset + length) of these, sharing their buffer (which stays whole
  // while any part of it is held). The range must lie within the bytes; its start
  // keeps no alignment beyond a byte's.
  ModelBytes slice(std::size_t offset, std::size_t length) const {
    if (length == 0) return ModelBytes();
    return ModelBytes(std::shared_ptr<const std::uint8_t[]>(storage_, storage_.get() + offset), length);
  }

  std::span<const std::uint8_t> span() const noexcept { return {storage_.get(), size_}; }
  operator std::span<const std::uint8_t>() const noexcept { return span(); }
  const std::uint8_t* data() const noexcept { return storage_.get(); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const std::uint8_t* begin() const noexcept { return storage_.get(); }
  const std::uint8_t* end() const noexcept { return storage_.get() + size_; }
  std::uint8_t operator[](std::size_t i) const noexcept { return storage_[i]; }

  friend bool operator==(const ModelBytes& a, const ModelBytes& b) noexcept {
    return a.size_ == b.size_ && (a.storage_ == b.storage_ || a.size_ == 0 ||
                                  std::memcmp(a.storage_.get(), b.storage_.get(), a.size_) == 0);
  }

 private:
  ModelBytes(std::shared_ptr<const std::uint8_t[]> storage, std::size_t size) noexcept
      : storage_(std::move(storage)), size_(size) {}

  // Storage that is not initialised. A large buffer is laid out for the kernel's huge
  // pages, so filling it faults in a few large pages rather than many small ones.
  static std::shared_ptr<std::uint8_t[]> allocate(std::size_t size);

  static ModelBytes copy_of(std::span<const std::uint8_t> bytes) {
    return *fill_new(bytes.size(), [&](std::uint8_t* out) {
      if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
      return true;
    });
  }

  std::shared_ptr<const std::uint8_t[]> storage_;
  std::size_t size_ = 0;
};

}  // namespace rudivir::ml
