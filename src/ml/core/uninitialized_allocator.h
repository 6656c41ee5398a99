// A vector allocator that leaves new elements uninitialised: for buffers that are
// filled right after they are sized (in parallel, or kernel rows written in
// full), so the memory is not written twice and its first touch is spread over
// the threads that fill it.
#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace rudivir::ml {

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
