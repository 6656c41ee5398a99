// FittedSlot<T>: the fitted model of an estimator object, shared by the threads
// that use it. A fit builds its model outside the slot and swaps it in; readers
// copy the pointer and compute on the copy without any lock, so a model never
// changes under a reader and a slow predict never blocks a fit. The mutex is held
// only for the pointer copy or swap, never while engine or Python code runs.
//
//   FittedSlot<Predictor> slot;
//   slot.store(std::move(model));               // after a successful fit
//   if (auto model = slot.load()) model->predict(x);
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace rudivir::ml {

template <typename T>
class FittedSlot {
 public:
  FittedSlot() = default;
  FittedSlot(const FittedSlot&) = delete;
  FittedSlot& operator=(const FittedSlot&) = delete;

  // The current model, or null before the first store.
  std::shared_ptr<const T> load() const noexcept {
    std::lock_guard lock(mutex_);
    return model_;
  }
  bool has_value() const noexcept {
    std::lock_guard lock(mutex_);
    return model_ != nullptr;
  }
  // Replaces the model whole; the previous one is released after the lock, so a
  // model's destructor never runs under it.
  void store(std::shared_ptr<const T> model) noexcept {
    {
      std::lock_guard lock(mutex_);
      model_.swap(model);
    }
  }
  void store(std::unique_ptr<T> model) { store(std::shared_ptr<const T>(std::move(model))); }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> model_;
};

}  // namespace rudivir::ml
