#include "crypto/library.h"

#include <openssl/crypto.h>

namespace rudivir::crypto {

// A call without options returns at once and sets nothing up; the fork-handler option is the
// one whose work is free (its handlers do nothing) and that still makes the call do the base
// setup, which registers the library's exit handler.
void load_library() { (void)OPENSSL_init_crypto(OPENSSL_INIT_ATFORK, nullptr); }

}  // namespace rudivir::crypto
