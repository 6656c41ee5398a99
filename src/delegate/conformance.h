// The Delegate protocol's behavioural conformance vectors: each names a
// protocol section, a scenario, the behaviour a runtime must exhibit and the
// expected outcome. The built-in set and its canonical JSON are shared byte for byte
// with other engines.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.h"

namespace rudivir::delegate {

enum class BehaviouralOutcome : std::uint8_t { Accept, Reject, EscalateToHuman };

struct ConformanceError {
  enum class Kind : std::uint8_t { InvalidAnchor, EmptyField, DuplicateId };
  Kind kind = Kind::InvalidAnchor;
  std::string text;   // InvalidAnchor: the inner message; DuplicateId: the id
  std::string field;  // EmptyField

  std::string message() const;
  friend bool operator==(const ConformanceError&, const ConformanceError&) = default;
};

// Dotted-decimal section number without the section sign ("7", "7.3").
class SpecAnchor {
 public:
  static std::expected<SpecAnchor, ConformanceError> parse(std::string_view text);
  const std::string& text() const noexcept { return text_; }
  friend bool operator==(const SpecAnchor&, const SpecAnchor&) = default;

 private:
  explicit SpecAnchor(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

class ConformanceVector {
 public:
  // Refuses a blank id, given or behaviour (checked in that order).
  static std::expected<ConformanceVector, ConformanceError> create(std::string id, SpecAnchor anchor, std::string given,
                                                                   std::string behaviour, BehaviouralOutcome expected);
  // Reads the wire form; a bad anchor fails inside the JSON error, a blank text
  // field after the record was read.
  static std::expected<ConformanceVector, std::string> from_json(std::string_view json);
  std::string to_json() const;

  const std::string& id() const noexcept { return id_; }
  const SpecAnchor& spec_anchor() const noexcept { return anchor_; }
  const std::string& given() const noexcept { return given_; }
  const std::string& behaviour() const noexcept { return behaviour_; }
  BehaviouralOutcome expected() const noexcept { return expected_; }
  friend bool operator==(const ConformanceVector&, const ConformanceVector&) = default;

 private:
  ConformanceVector(std::string id, SpecAnchor anchor, std::string given, std::string behaviour,
                    BehaviouralOutcome expected)
      : id_(std::move(id)), anchor_(std::move(anchor)), given_(std::move(given)), behaviour_(std::move(behaviour)),
        expected_(expected) {}
  std::string id_;
  SpecAnchor anchor_;
  std::string given_;
  std::string behaviour_;
  BehaviouralOutcome expected_;
};

// ConformanceVector { id: "DV-5-001", spec_anchor: SpecAnchor { section: "5" }, ..., expected: Reject }.
std::string debug_text(const ConformanceVector& vector);

std::expected<void, ConformanceError> validate_vector_set(const std::vector<ConformanceVector>& vectors);
// The four built-in vectors, in order.
const std::vector<ConformanceVector>& spec_vectors();
// Their canonical JSON array.
std::string conformance_vectors_json();

}  // namespace rudivir::delegate

template <>
struct rudivir::core::EnumTraits<rudivir::delegate::BehaviouralOutcome> {
  using O = rudivir::delegate::BehaviouralOutcome;
  static constexpr std::string_view name = "BehaviouralOutcome";
  static constexpr std::array variants{std::pair{O::Accept, std::string_view("Accept")},
                                       std::pair{O::Reject, std::string_view("Reject")},
                                       std::pair{O::EscalateToHuman, std::string_view("EscalateToHuman")}};
};
