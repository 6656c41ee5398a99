// Spaces and space values: what an environment accepts as observations and actions.
// Every consumer in this library works on the Discrete kind only; the other kinds
// belong to the model and its text form.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "rl/rl_error.h"

namespace rudivir::rl {

// An n-dimensional array of doubles, row-major.
struct FloatArray {
  std::vector<std::size_t> shape;
  std::vector<double> data;

  static FloatArray vector(std::vector<double> values) {
    FloatArray a;
    a.shape = {values.size()};
    a.data = std::move(values);
    return a;
  }
  friend bool operator==(const FloatArray&, const FloatArray&) = default;
};

// Nested brackets per dimension, elements in the debug float form: [[1.0, 2.0], [3.0, 4.0]].
void append_array_text(std::string& out, const FloatArray& array);

struct Space {
  struct Discrete {
    std::uint64_t n;
  };
  struct Box {
    FloatArray low;
    FloatArray high;
  };
  struct MultiDiscrete {
    std::vector<std::uint64_t> nvec;
  };
  struct MultiBinary {
    std::uint64_t n;
  };
  struct Tuple {
    std::vector<Space> spaces;
  };
  // Parallel lists, kept in key order.
  struct Dict {
    std::vector<std::string> keys;
    std::vector<Space> spaces;
  };
  std::variant<Discrete, Box, MultiDiscrete, MultiBinary, Tuple, Dict> kind;

  static Space discrete(std::uint64_t n) { return Space{Discrete{n}}; }
  // "Discrete(4)", "Box { low: [..], high: [..] }", "MultiDiscrete([2, 3])", "MultiBinary(3)",
  // "Tuple([Discrete(2)])", "Dict({\"a\": Discrete(2)})".
  std::string text() const;
  void append_text(std::string& out) const;
};

struct SpaceValue {
  struct Discrete {
    std::uint64_t index;
    friend bool operator==(const Discrete&, const Discrete&) = default;
  };
  struct Box {
    FloatArray array;
    friend bool operator==(const Box&, const Box&) = default;
  };
  struct MultiDiscrete {
    std::vector<std::uint64_t> values;
    friend bool operator==(const MultiDiscrete&, const MultiDiscrete&) = default;
  };
  struct MultiBinary {
    std::vector<std::uint8_t> bits;
    friend bool operator==(const MultiBinary&, const MultiBinary&) = default;
  };
  struct Tuple {
    std::vector<SpaceValue> values;
    friend bool operator==(const Tuple&, const Tuple&) = default;
  };
  struct Dict {
    std::vector<std::string> keys;
    std::vector<SpaceValue> values;
    friend bool operator==(const Dict&, const Dict&) = default;
  };
  std::variant<Discrete, Box, MultiDiscrete, MultiBinary, Tuple, Dict> kind;

  static SpaceValue discrete(std::uint64_t index) { return SpaceValue{Discrete{index}}; }
  static SpaceValue box(std::vector<double> values) { return SpaceValue{Box{FloatArray::vector(std::move(values))}}; }
  // "Discrete(7)", "Box([1.0, 2.5])", "MultiDiscrete([1, 2])", "MultiBinary([0, 1])",
  // "Tuple([Discrete(1)])", "Dict({\"a\": Discrete(1)})".
  std::string text() const;
  void append_text(std::string& out) const;
  friend bool operator==(const SpaceValue&, const SpaceValue&) = default;
};

// The count of a Discrete space; other kinds: Space "expected Discrete space, found <text>".
std::expected<std::uint64_t, RlError> discrete_count(const Space& space);
// The index of a Discrete value; other kinds: Space "expected Discrete value, found <text>".
std::expected<std::uint64_t, RlError> discrete_index(const SpaceValue& value);

}  // namespace rudivir::rl
