// One pause of a spin-wait loop: tells the processor the thread is waiting, so it spends less
// power and leaves the core to a sibling thread while the loop polls.
#pragma once

namespace rudivir::core {

inline void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace rudivir::core
