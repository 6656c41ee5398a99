// MlError: the one error of the machine-learning engine. Each kind renders a
// fixed message that reaches callers (and Python) unchanged:
//   invalid input: <message>
//   dimension mismatch: expected <expected>, got <got>
//   serialization error: <message>
//   I/O error: <system text>
//   invalid parameter `<name>`: <reason>
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

namespace rudivir::ml {

class MlError {
 public:
  enum class Kind : std::uint8_t { InvalidInput, DimensionMismatch, Serialization, Io, InvalidParameter };

  static MlError invalid_input(std::string message) { return {Kind::InvalidInput, std::move(message), {}}; }
  static MlError dimension_mismatch(std::string expected, std::string got) {
    expected.shrink_to_fit();
    got.shrink_to_fit();
    return {Kind::DimensionMismatch, std::move(expected), std::move(got)};
  }
  static MlError serialization(std::string message) { return {Kind::Serialization, std::move(message), {}}; }
  static MlError io(std::string system_text) { return {Kind::Io, std::move(system_text), {}}; }
  static MlError io(const std::error_code& ec) { return io(ec.message()); }
  static MlError invalid_parameter(std::string name, std::string reason) {
    return {Kind::InvalidParameter, std::move(name), std::move(reason)};
  }

  Kind kind() const noexcept { return kind_; }
  // The message of InvalidInput and Serialization, the system text of Io, the
  // expected side of DimensionMismatch, the parameter name of InvalidParameter.
  const std::string& message() const noexcept { return message_; }
  // The got side of DimensionMismatch, the reason of InvalidParameter.
  const std::string& detail() const noexcept { return detail_; }

  std::string to_string() const;

  friend bool operator==(const MlError&, const MlError&) = default;

 private:
  MlError(Kind kind, std::string message, std::string detail)
      : kind_(kind), message_(std::move(message)), detail_(std::move(detail)) {}

  Kind kind_;
  std::string message_;
  std::string detail_;
};

}  // namespace rudivir::ml
