// A stack that keeps its first N frames inline and spills to the heap only for
// deeper nesting, so walking ordinary values allocates nothing.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <vector>

namespace rudivir::core::internal {

template <class T, std::size_t N>
class SmallStack {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  SmallStack() noexcept {}
  SmallStack(const SmallStack&) = delete;
  SmallStack& operator=(const SmallStack&) = delete;

  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  T& back() noexcept { return size_ <= N ? *std::launder(slot(size_ - 1)) : heap_.back(); }
  void push_back(const T& v) {
    if (size_ < N) {
      new (slot(size_)) T(v);
    } else {
      heap_.push_back(v);
    }
    ++size_;
  }
  void pop_back() noexcept {
    if (size_ > N) heap_.pop_back();
    --size_;
  }

 private:
  T* slot(std::size_t i) noexcept { return reinterpret_cast<T*>(storage_) + i; }

  // Left uninitialised: only pushed frames are ever read.
  alignas(T) unsigned char storage_[N * sizeof(T)];
  std::vector<T> heap_;
  std::size_t size_ = 0;
};

}  // namespace rudivir::core::internal
