// Overwriting secrets before their memory is released, in a way the compiler cannot drop.
#pragma once

#include <cstddef>
#include <string_view>
#include <string>
#include <vector>

namespace rudivir::crypto {

void secure_wipe(void* data, std::size_t size) noexcept;
inline void secure_wipe(std::string& text) noexcept { secure_wipe(text.data(), text.size()); }

// A byte buffer for key copies: wiped (all of its capacity) when it is destroyed.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(std::string_view bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer() { secure_wipe(bytes_.data(), bytes_.capacity()); }

  const unsigned char* data() const noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }

 private:
  std::vector<unsigned char> bytes_;
};

}  // namespace rudivir::crypto
