/*
 * Implements the handle by keeping an async::CancellationToken inside its raw byte storage.
 * Constructors create that object in place, the other members reach it through inner(), and the
 * destructor ends its lifetime by hand.
 */
#include "core/execution_context.h"

#include <new>

#include "core/async/cancellation_token.h"

namespace rudivir::core {

namespace {

using Inner = async::CancellationToken;
// The header fixes the buffer's size and alignment without seeing the inner type, so growth past
// either limit must stop the build here.
static_assert(sizeof(Inner) <= 2 * sizeof(void*));
static_assert(alignof(Inner) <= alignof(void*));

Inner& inner(unsigned char* storage) noexcept {
  return *std::launder(reinterpret_cast<Inner*>(storage));
}
const Inner& inner(const unsigned char* storage) noexcept {
  return *std::launder(reinterpret_cast<const Inner*>(storage));
}

}  // namespace

CancellationToken::CancellationToken() { new (storage_) Inner(); }

CancellationToken::CancellationToken(const async::CancellationToken& token) {
  new (storage_) Inner(token);
}

CancellationToken::CancellationToken(const CancellationToken& other) {
  new (storage_) Inner(inner(other.storage_));
}

CancellationToken& CancellationToken::operator=(const CancellationToken& other) {
  // Assigns to the live object instead of constructing over it, which would skip the old token's
  // destructor.
  inner(storage_) = inner(other.storage_);
  return *this;
}

// A byte array runs no destructor for what it holds, hence the explicit call.
CancellationToken::~CancellationToken() { inner(storage_).~Inner(); }

void CancellationToken::cancel() const noexcept { inner(storage_).cancel(); }

bool CancellationToken::is_cancelled() const noexcept { return inner(storage_).is_cancelled(); }

bool CancellationToken::shares_state_with(const CancellationToken& other) const noexcept {
  return inner(storage_) == inner(other.storage_);
}

const async::CancellationToken& CancellationToken::async_token() const noexcept {
  return inner(storage_);
}

}  // namespace rudivir::core
