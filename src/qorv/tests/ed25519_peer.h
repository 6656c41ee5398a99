// Runs the Python signature peer (PyNaCl, python3-cryptography, CPython's hash) as a
// child process with hash randomisation off: one JSON request in, one JSON answer out.
#pragma once

#include <string>

#include "auth/tests/peer.h"
#include "core/value.h"

namespace rudivir::qorv::testing {

inline core::Value run_ed25519_peer(const std::string& request) {
  return auth::testing::run_peer(std::string("PYTHONHASHSEED=0 /usr/bin/python3 ") + RUDIVIR_SOURCE_DIR +
                                     "/src/qorv/tests/peers/ed25519_peer.py",
                                 request);
}

}  // namespace rudivir::qorv::testing
