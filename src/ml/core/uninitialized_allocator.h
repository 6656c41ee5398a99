// A vector allocator that leaves new elements uninitialised: for buffers that are
// filled right after they are sized (in parallel, or kernel rows written in
// full), so the memory is not written twice and its first touch is spread over
// the threads that fill it. Large buffers are placed on 2 MiB boundaries and
// offered to the kernel for huge pages, so that first touch takes one fault per
// 2 MiB instead of one per 4 KiB; a freed one is kept for the next buffer of its
// size (large_buffers.h).
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "ml/core/large_buffers.h"

namespace rudivir::ml {

namespace uninitialized_detail {

inline constexpr std::size_t kHugePage = large_buffers::kPage;
inline constexpr std::size_t kHugeFrom = large_buffers::kFrom;  // bytes

}  // namespace uninitialized_detail

template <typename T>
struct UninitializedAllocator : std::allocator<T> {
  static_assert(std::is_trivially_default_constructible_v<T>);
  template <typename U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <typename U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    if (n * sizeof(T) >= uninitialized_detail::kHugeFrom) {
      return static_cast<T*>(large_buffers::acquire(n * sizeof(T)));
    }
    return std::allocator<T>::allocate(n);
  }
#if defined(__cpp_lib_allocate_at_least)
  // std::allocator's own would hand out memory this deallocate does not expect.
  std::allocation_result<T*> allocate_at_least(std::size_t n) { return {allocate(n), n}; }
#endif
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) >= uninitialized_detail::kHugeFrom) {
      large_buffers::release(p, n * sizeof(T));
      return;
    }
    std::allocator<T>::deallocate(p, n);
  }

  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    std::allocator_traits<std::allocator<T>>::construct(*this, p, std::forward<Args>(args)...);
  }
};

}  // namespace rudivir::ml
