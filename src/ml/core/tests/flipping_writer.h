// A thread that keeps writing one element of a caller's buffer, alternating
// between two values, for as long as the object lives: the tests of fits whose
// targets change while the fit reads them (as a Python thread may do while a fit
// runs without the interpreter lock).
#pragma once

#include <atomic>
#include <thread>

namespace rudivir::ml::test {

class FlippingWriter {
 public:
  FlippingWriter(double& element, double a, double b)
      : thread_([this, &element, a, b] {
          std::atomic_ref<double> at(element);
          while (!stop_.load(std::memory_order_relaxed)) {
            at.store(b, std::memory_order_relaxed);
            at.store(a, std::memory_order_relaxed);
          }
        }) {}
  FlippingWriter(const FlippingWriter&) = delete;
  FlippingWriter& operator=(const FlippingWriter&) = delete;
  ~FlippingWriter() {
    stop_.store(true, std::memory_order_relaxed);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace rudivir::ml::test
