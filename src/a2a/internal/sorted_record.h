// Writing a record with its members in ascending byte order of their JSON names,
// whatever the order of its fields: the agent card's one JSON form, written
// directly instead of being written in field order and sorted afterwards.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/record.h"

namespace rudivir::a2a::internal {

template <class T>
const auto& sorted_field_order() {
  static const auto order = [] {
    constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(core::RecordTraits<T>::fields)>>;
    std::array<std::string_view, n> names{};
    std::apply([&](const auto&... f) {
      std::size_t i = 0;
      ((names[i++] = f.name), ...);
    }, core::RecordTraits<T>::fields);
    std::array<std::size_t, n> idx{};
    for (std::size_t i = 0; i < n; ++i) idx[i] = i;
    std::sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
    return idx;
  }();
  return order;
}

template <class T, class F>
void write_sorted_field(core::JsonWriter& w, const T& v, const F& f) {
  const auto& m = v.*(f.member);
  if constexpr (core::internal::is_optional_v<typename F::Member>) {
    if (!m.has_value()) {
      if (f.write_null) {
        w.key(f.name);
        w.null();
      }
      return;
    }
  } else if constexpr (requires { m.empty(); }) {
    if (f.omit_empty && m.empty()) return;
  }
  w.key(f.name);
  F::CodecType::write(w, m);
}

template <class T>
void write_record_sorted(core::JsonWriter& w, const T& v) {
  w.begin_object();
  for (std::size_t i : sorted_field_order<T>()) {
    std::apply([&](const auto&... f) {
      std::size_t at = 0;
      ((at++ == i ? write_sorted_field(w, v, f) : void()), ...);
    }, core::RecordTraits<T>::fields);
  }
  w.end_object();
}

}  // namespace rudivir::a2a::internal
