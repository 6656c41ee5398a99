/*
 * Fills buffers with random bytes by three routes: OpenSSL's generator in bounded chunks, the
 * kernel's getrandom in a loop, and a per-thread block, refilled by the first route, for draws of
 * up to 64 bytes. A failing source comes back as a Backend error, by which time the buffer may be
 * partly filled. The pooled route also relies on a process-wide generation number that a fork
 * handler raises in the child; each draw compares it with the number stored in its thread's block.
 */
#include "crypto/random.h"

#include <openssl/rand.h>

#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "crypto/internal/openssl.h"
#include "crypto/wipe.h"

namespace rudivir::crypto {

std::expected<void, CryptoError> random_bytes(std::span<std::uint8_t> out) {
  std::uint8_t* data = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    // RAND_bytes takes an int length, so a larger span is split: 3 GiB takes two calls.
    int chunk = left > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
    if (RAND_bytes(data, chunk) != 1) {
      return std::unexpected(CryptoError{CryptoError::Kind::Backend,
                                         "random generator failed: " +
                                             internal::openssl_error_text()});
    }
    data += chunk;
    left -= static_cast<std::size_t>(chunk);
  }
  return {};
}

std::expected<void, CryptoError> os_random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // A signal interrupted the call before it delivered anything; done is unchanged, so the same
      // range is asked for again.
      if (errno == EINTR) continue;
      return std::unexpected(CryptoError{CryptoError::Kind::Backend,
                                         std::string("operating system entropy source failed: ") + std::strerror(errno)});
    }
    // getrandom may deliver less than was asked, so done moves by what arrived.
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, CryptoError> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  if (auto ok = random_bytes(std::span<std::uint8_t>(out)); !ok) {
    return std::unexpected(ok.error());
  }
  return out;
}

namespace {

constexpr std::size_t kPoolBytes = 4096;
constexpr std::size_t kPooledDrawMax = 64;

// Bumped in every forked child, so each thread's block from before the fork counts as used.
std::atomic<std::uint64_t> fork_generation{0};

void after_fork_in_child() noexcept { fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct ForkWatch {
  ForkWatch() { pthread_atfork(nullptr, nullptr, after_fork_in_child); }
};

struct Pool {
  std::array<std::uint8_t, kPoolBytes> bytes{};
  // Starting at the full size marks the block as used up, so a thread's first non-empty draw
  // refills it.
  std::size_t used = kPoolBytes;
  std::uint64_t generation = 0;
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() { secure_wipe(bytes.data(), bytes.size()); }
};

}  // namespace

std::expected<void, CryptoError> random_bytes_pooled(std::span<std::uint8_t> out) {
  if (out.size() > kPooledDrawMax) return random_bytes(out);
  static const ForkWatch watch;
  thread_local Pool pool;
  const std::uint64_t generation = fork_generation.load(std::memory_order_relaxed);
  // A block serves 256 draws of 16 bytes and the 257th refills it. A tail too short for the draw
  // is dropped, not joined to the next block.
  if (pool.generation != generation || kPoolBytes - pool.used < out.size()) {
    pool.used = kPoolBytes;  // nothing of the old block is served even if the refill fails
    if (auto ok = random_bytes(std::span<std::uint8_t>(pool.bytes)); !ok) return ok;
    pool.used = 0;
    pool.generation = generation;
  }
  std::uint8_t* from = pool.bytes.data() + pool.used;
  std::memcpy(out.data(), from, out.size());
  std::memset(from, 0, out.size());
  pool.used += out.size();
  return {};
}

}  // namespace rudivir::crypto
