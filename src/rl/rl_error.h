// RlError, the one error of the reinforcement-learning engine: a kind and its text,
// rendered as the kind's fixed prefix followed by the text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rudivir::rl {

enum class RlErrorKind : std::uint8_t {
  Environment,    // "environment error: "
  Space,          // "space error: "
  Buffer,         // "buffer error: "
  Algorithm,      // "algorithm error: "
  Backend,        // "backend error: "
  Serialization,  // "serialization error: " + the JSON error's own text
};

struct RlError {
  RlErrorKind kind = RlErrorKind::Algorithm;
  std::string text;

  static RlError environment(std::string text) { return {RlErrorKind::Environment, std::move(text)}; }
  static RlError space(std::string text) { return {RlErrorKind::Space, std::move(text)}; }
  static RlError buffer(std::string text) { return {RlErrorKind::Buffer, std::move(text)}; }
  static RlError algorithm(std::string text) { return {RlErrorKind::Algorithm, std::move(text)}; }
  static RlError backend(std::string text) { return {RlErrorKind::Backend, std::move(text)}; }
  static RlError serialization(std::string text) { return {RlErrorKind::Serialization, std::move(text)}; }

  // The prefix of the kind followed by the text.
  std::string message() const;
  friend bool operator==(const RlError&, const RlError&) = default;
};

std::string_view rl_error_prefix(RlErrorKind kind) noexcept;

}  // namespace rudivir::rl
