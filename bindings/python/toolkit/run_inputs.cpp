#include "toolkit/run_inputs.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

#include "toolkit/convert.h"

namespace rudivir::python {
namespace {

// What is kept: the entries at every level, and their texts' bytes. Beyond these the
// check would cost a good part of a conversion, and the map would hold much memory.
constexpr std::size_t kMaxEntries = 64;
constexpr std::size_t kMaxTextBytes = 4096;
// Runs skipped after a miss, doubled with each miss in a row up to this power of two: a
// program that makes a new dict for every run, at the address of the last (the allocator
// hands it out again), then costs a copy of the map once in a while, not on every run.
constexpr unsigned kMaxBackoff = 6;

// One level of nesting, as the conversion enters it: where the interpreter's recursion
// limit would stop the conversion, the check gives up and the conversion raises.
class Level {
 public:
  Level() : entered_(Py_EnterRecursiveCall("") == 0) {
    if (!entered_) PyErr_Clear();
  }
  ~Level() {
    if (entered_) Py_LeaveRecursiveCall();
  }
  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;
  explicit operator bool() const noexcept { return entered_; }

 private:
  bool entered_;
};

// The UTF-8 form of an exact str, or false for one that has none (a lone surrogate: the
// conversion reports it). An ASCII str is its own UTF-8 form, read in place.
bool utf8_of(PyObject* str, std::string_view& text) {
  if (PyUnicode_IS_COMPACT_ASCII(str)) {
    text = std::string_view(static_cast<const char*>(PyUnicode_DATA(str)),
                            static_cast<std::size_t>(PyUnicode_GET_LENGTH(str)));
    return true;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return false;
  }
  text = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

bool same_text(PyObject* str, std::string_view text) {
  std::string_view own;
  return Py_TYPE(str) == &PyUnicode_Type && utf8_of(str, own) && own == text;
}

// The entries of the kept map's dicts, at every level, in the order the walk of the dict it
// was made from meets them: the check then compares each key with one text instead of
// searching the map for it. Points into the kept map, which is not changed while kept.
struct Entry {
  const core::SharedText* key;
  const core::Value* value;
};
using Entries = std::vector<Entry>;

// Whether converting `object` would give `value`, walking `object` as the kept dict was
// walked: dicts and lists of the exact types with as many entries, keys with the same texts
// in the same order, and equal scalars of the exact types. With `noting`, records the entries
// instead of checking them against `at`. Runs no Python code.
template <bool kNoting>
bool walk(PyObject* object, const core::Value& value, Entries& entries, std::size_t& at);

template <bool kNoting>
bool walk_map(PyObject* dict, const core::ValueMap& map, Entries& entries, std::size_t& at) {
  if (Py_TYPE(dict) != &PyDict_Type || static_cast<std::size_t>(PyDict_GET_SIZE(dict)) != map.size()) return false;
  Level level;
  if (!level) return false;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  while (PyDict_Next(dict, &pos, &key, &item)) {
    const Entry* entry = nullptr;
    if constexpr (kNoting) {
      std::string_view text;
      if (Py_TYPE(key) != &PyUnicode_Type || !utf8_of(key, text)) return false;
      const auto found = map.find(text);
      if (found == map.end()) return false;
      entries.push_back(Entry{&found->first, &found->second});
      entry = &entries.back();
    } else {
      if (at == entries.size()) return false;
      entry = &entries[at++];
      if (!same_text(key, entry->key->view())) return false;
    }
    const core::Value& held = *entry->value;  // `entries` may grow below
    if (!walk<kNoting>(item, held, entries, at)) return false;
  }
  return true;
}

template <bool kNoting>
bool walk(PyObject* object, const core::Value& value, Entries& entries, std::size_t& at) {
  switch (value.kind()) {
    case core::ValueKind::Null:
      return object == Py_None;
    case core::ValueKind::Bool:
      return object == (value.bool_unchecked() ? Py_True : Py_False);
    case core::ValueKind::Integer: {
      if (Py_TYPE(object) != &PyLong_Type) return false;
      const long long v = PyLong_AsLongLong(object);
      if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
      return v == value.integer_unchecked();
    }
    case core::ValueKind::Float: {
      if (Py_TYPE(object) != &PyFloat_Type) return false;
      const double v = PyFloat_AS_DOUBLE(object);
      const double held = value.float_unchecked();
      return std::memcmp(&v, &held, sizeof v) == 0;  // NaN and -0.0 as they are
    }
    case core::ValueKind::String:
      return same_text(object, value.string_unchecked().view());
    case core::ValueKind::Array: {
      const core::ValueArray& items = value.array_unchecked();
      if (Py_TYPE(object) != &PyList_Type || static_cast<std::size_t>(PyList_GET_SIZE(object)) != items.size()) {
        return false;
      }
      Level level;
      if (!level) return false;
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (!walk<kNoting>(PyList_GET_ITEM(object, static_cast<Py_ssize_t>(i)), items[i], entries, at)) return false;
      }
      return true;
    }
    case core::ValueKind::Object:
      return walk_map<kNoting>(object, value.object_unchecked(), entries, at);
    default:
      return false;  // bytes: such a map is not kept
  }
}

// Whether the map is small enough to keep, and holds only what the check can match.
class Budget {
 public:
  bool fits(const core::ValueMap& map) {
    for (const auto& [key, value] : map) {
      if (!take(1, key.size()) || !fits(value)) return false;
    }
    return true;
  }

 private:
  bool fits(const core::Value& value) {
    switch (value.kind()) {
      case core::ValueKind::String:
        return take(0, value.string_unchecked().size());
      case core::ValueKind::Bytes:
        return false;
      case core::ValueKind::Array:
        for (const core::Value& item : value.array_unchecked()) {
          if (!take(1, 0) || !fits(item)) return false;
        }
        return true;
      case core::ValueKind::Object:
        return fits(value.object_unchecked());
      default:
        return true;
    }
  }
  bool take(std::size_t entries, std::size_t bytes) {
    entries_ += entries;
    bytes_ += bytes;
    return entries_ <= kMaxEntries && bytes_ <= kMaxTextBytes;
  }

  std::size_t entries_ = 0;
  std::size_t bytes_ = 0;
};

// The map kept, the address of the dict it was made from, and that of the dict last
// converted (only compared, never read: a dict may be gone and its address taken by another,
// which the check tells). Used with the interpreter lock held.
struct LastInputs {
  const void* kept_from = nullptr;  // null: nothing kept
  core::ValueMap map;
  Entries entries;
  const void* last = nullptr;
  unsigned skip = 0;
  unsigned backoff = 0;
};

LastInputs& last_inputs() {
  static auto* last = new LastInputs;
  return *last;
}

}  // namespace

core::ValueMap py_run_inputs(py::handle dict) {
  PyObject* object = dict.ptr();
  if (Py_TYPE(object) != &PyDict_Type || static_cast<std::size_t>(PyDict_GET_SIZE(object)) > kMaxEntries) {
    return py_dict_to_json_object(dict);
  }
  LastInputs& last = last_inputs();
  if (last.kept_from == object) {
    std::size_t at = 0;
    if (walk_map<false>(object, last.map, last.entries, at) && at == last.entries.size()) {
      last.backoff = 0;
      return core::ValueMap(last.map);
    }
    last.kept_from = nullptr;
    last.entries.clear();
    last.map.clear();
    last.backoff = std::min(last.backoff + 1, kMaxBackoff);
    last.skip = 1U << last.backoff;
  }
  core::ValueMap map = py_dict_to_json_object(dict);
  // Kept when the same address comes twice in a row: a dict passed once costs no copy.
  const bool again = last.last == object;
  last.last = object;
  if (again) {
    if (last.skip > 0) {
      --last.skip;
    } else if (Budget().fits(map)) {
      map.freeze();
      last.map = map;
      last.entries.clear();
      std::size_t at = 0;
      if (walk_map<true>(object, last.map, last.entries, at)) {
        last.kept_from = object;
      } else {
        last.entries.clear();
        last.map.clear();
      }
    }
  }
  return map;
}

}  // namespace rudivir::python
