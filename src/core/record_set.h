// The JSON codec of ordered sets for core/record.h: read from an array (repeats
// kept once), written in ascending order.
#pragma once

#include <set>
#include <vector>

#include "core/record.h"

namespace rudivir::core {

template <class T, class C, class A>
struct JsonCodec<std::set<T, C, A>> {
  static JsonResult read(JsonReader& r, std::set<T, C, A>& out) {
    std::vector<T> items;
    if (auto res = JsonCodec<std::vector<T>>::read(r, items); !res) return res;
    out.clear();
    for (auto& item : items) out.insert(std::move(item));
    return {};
  }
  static void write(JsonWriter& w, const std::set<T, C, A>& v) {
    w.begin_array();
    for (const auto& item : v) JsonCodec<T>::write(w, item);
    w.end_array();
  }
};

}  // namespace rudivir::core
