// The JSON codec of ordered sets for core/record.h: read from an array (repeats
// kept once), written in ascending order.
#pragma once

#include <set>

#include "core/record.h"

namespace rudivir::core {

template <class T, class C, class A>
struct JsonCodec<std::set<T, C, A>> {
  static JsonResult read(JsonReader& r, std::set<T, C, A>& out) {
    if (auto res = internal::expect_array(r, "a sequence"); !res) return res;
    out.clear();
    bool first = true;
    for (;;) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      T item{};
      if (auto res = JsonCodec<T>::read(r, item); !res) return res;
      out.insert(std::move(item));
    }
    r.leave();
    return r.end_seq();
  }
  static void write(JsonWriter& w, const std::set<T, C, A>& v) {
    w.begin_array();
    for (const auto& item : v) JsonCodec<T>::write(w, item);
    w.end_array();
  }
};

}  // namespace rudivir::core
