// MlError: the one error of the machine-learning libraries. Ten kinds, in this
// order (the order is part of the interface: callers switch on it and Python
// maps it), each rendering a fixed message that reaches callers unchanged:
//   NotFitted          this <name> instance is not fitted yet — call fit() first
//   InvalidInput       invalid input: <message>
//   DimensionMismatch  dimension mismatch: expected <expected>, got <got>
//   InvalidParameter   invalid parameter `<name>`: <reason>
//   ConvergenceFailed  convergence failed after <iterations> iterations: <reason>
//   LinearAlgebra      linear algebra error: <message>
//   Serialization      serialization error: <message>
//   Numerical          numerical error: <message>
//   Unsupported        unsupported operation: <message>
//   Io                 I/O error: <system text>
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

namespace rudivir::ml {

class MlError {
 public:
  enum class Kind : std::uint8_t {
    NotFitted,
    InvalidInput,
    DimensionMismatch,
    InvalidParameter,
    ConvergenceFailed,
    LinearAlgebra,
    Serialization,
    Numerical,
    Unsupported,
    Io,
  };

  // "this {name} instance is not fitted yet — call fit() first".
  static MlError not_fitted(std::string estimator_name) {
    return {Kind::NotFitted, std::move(estimator_name), {}};
  }
  // A NotFitted whose whole sentence is given (transformers and pipelines word
  // their own); it displays unchanged.
  static MlError not_fitted_sentence(std::string sentence) {
    MlError error{Kind::NotFitted, std::move(sentence), {}};
    error.whole_sentence_ = true;
    return error;
  }
  static MlError invalid_input(std::string message) { return {Kind::InvalidInput, std::move(message), {}}; }
  static MlError dimension_mismatch(std::string expected, std::string got) {
    expected.shrink_to_fit();
    got.shrink_to_fit();
    return {Kind::DimensionMismatch, std::move(expected), std::move(got)};
  }
  static MlError invalid_parameter(std::string name, std::string reason) {
    return {Kind::InvalidParameter, std::move(name), std::move(reason)};
  }
  static MlError convergence_failed(std::uint64_t iterations, std::string reason) {
    MlError error{Kind::ConvergenceFailed, std::move(reason), {}};
    error.iterations_ = iterations;
    return error;
  }
  static MlError linear_algebra(std::string message) { return {Kind::LinearAlgebra, std::move(message), {}}; }
  static MlError serialization(std::string message) { return {Kind::Serialization, std::move(message), {}}; }
  static MlError numerical(std::string message) { return {Kind::Numerical, std::move(message), {}}; }
  static MlError unsupported(std::string message) { return {Kind::Unsupported, std::move(message), {}}; }
  // Io keeps the system error value; its text is the error's own message unless
  // a fuller text (for example one naming the path) is given.
  static MlError io(const std::error_code& code) { return io(code, code.message()); }
  static MlError io(const std::error_code& code, std::string text) {
    MlError error{Kind::Io, std::move(text), {}};
    error.code_ = code;
    return error;
  }
  // An I/O failure known only by its text (its error value is "other").
  static MlError io(std::string system_text) {
    return io(std::make_error_code(std::errc::io_error), std::move(system_text));
  }

  Kind kind() const noexcept { return kind_; }
  // The message of the one-text kinds, the estimator name (or whole sentence) of
  // NotFitted, the reason of ConvergenceFailed, the system text of Io, the expected
  // side of DimensionMismatch, the parameter name of InvalidParameter.
  const std::string& message() const noexcept { return message_; }
  // The got side of DimensionMismatch, the reason of InvalidParameter.
  const std::string& detail() const noexcept { return detail_; }
  std::uint64_t iterations() const noexcept { return iterations_; }
  // The system error of Io (empty for the other kinds).
  const std::error_code& code() const noexcept { return code_; }

  std::string to_string() const;

  friend bool operator==(const MlError&, const MlError&) = default;

 private:
  MlError(Kind kind, std::string message, std::string detail)
      : kind_(kind), message_(std::move(message)), detail_(std::move(detail)) {}

  Kind kind_;
  bool whole_sentence_ = false;
  std::uint64_t iterations_ = 0;
  std::string message_;
  std::string detail_;
  std::error_code code_;
};

}  // namespace rudivir::ml
