// VectorView: a read-only one-dimensional view of 64-bit floats with any
// element stride (negative too), so slices and reversed arrays are read in
// place. Element i is data[i * stride].
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace rudivir::ml {

struct VectorView {
  const double* data = nullptr;
  std::size_t size = 0;
  std::ptrdiff_t stride = 1;

  VectorView() = default;
  VectorView(const double* d, std::size_t n, std::ptrdiff_t s = 1) : data(d), size(n), stride(s) {}
  VectorView(std::span<const double> values) : data(values.data()), size(values.size()) {}  // NOLINT
  VectorView(const std::vector<double>& values) : data(values.data()), size(values.size()) {}  // NOLINT

  double operator[](std::size_t i) const noexcept { return data[static_cast<std::ptrdiff_t>(i) * stride]; }
  std::size_t length() const noexcept { return size; }
};

}  // namespace rudivir::ml
