// The one error type of the trust directory: twenty kinds, each shown as a fixed
// prefix and a message. Callers (and Python) see only the display text, so the
// texts here are part of the interface.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "core/json.h"
#include "core/timestamp.h"

namespace rudivir::trust_directory {

// The posture history store's own failures; folded into TrustDirError::PostureStore.
struct PostureStoreError {
  enum class Kind : std::uint8_t {
    EmptyTenantId,
    EmptyAgentId,
    UnboundedHistory,
    Io,
    Serialization,
    TenantMismatch,
    CoolingOffActive,
    AttestedTimeUnavailable,
  };
  Kind kind = Kind::EmptyTenantId;
  std::string text;            // Io, Serialization
  core::Timestamp until;       // CoolingOffActive
  core::Timestamp recovered_at;  // CoolingOffActive

  std::string to_string() const;
};

// "2026-01-02 03:04:05 UTC", with a 3/6/9-digit fraction only when not zero.
std::string plain_utc_text(core::Timestamp t);

struct TrustDirError {
  enum class Kind : std::uint8_t {
    Io,
    Serialization,
    LockTimeout,
    KeyNotFound,
    Chain,
    ConstraintViolation,
    InvalidIdentifier,
    TamperDetected,
    Session,
    Delegation,
    Hold,
    Migration,
    InvalidPostureTransition,
    Qorv,
    DuplicateTemplate,
    BundleIntegrity,
    Conformance,
    RecoveryNotTrustAnchored,
    RecoveredAtMismatch,
    PostureStore,
  };

  Kind kind = Kind::Io;
  std::string message;  // the free text (Io: the I/O error's own text)
  std::string second;   // InvalidPostureTransition `to`, DuplicateTemplate `author`, LockTimeout path
  double seconds = 0;   // LockTimeout

  static TrustDirError io(std::string text) { return {Kind::Io, std::move(text), {}, 0}; }
  static TrustDirError io(const std::error_code& ec);
  static TrustDirError io_errno(int err);
  static TrustDirError serialization(const core::JsonError& e) { return {Kind::Serialization, e.to_string(), {}, 0}; }
  static TrustDirError lock_timeout(double seconds, std::string path) {
    return {Kind::LockTimeout, {}, std::move(path), seconds};
  }
  static TrustDirError posture_transition(std::string from, std::string to) {
    return {Kind::InvalidPostureTransition, std::move(from), std::move(to), 0};
  }
  static TrustDirError duplicate_template(std::string name, std::string author) {
    return {Kind::DuplicateTemplate, std::move(name), std::move(author), 0};
  }
  static TrustDirError posture_store(const PostureStoreError& e) { return {Kind::PostureStore, e.to_string(), {}, 0}; }
  static TrustDirError of(Kind kind, std::string text = {}) { return {kind, std::move(text), {}, 0}; }

  std::string to_string() const;
};

}  // namespace rudivir::trust_directory
