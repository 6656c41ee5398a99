#include "toolkit/convert.h"
#include "toolkit/call_texts.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/log.h"
#include "toolkit/dict_walk.h"
#include "toolkit/errors.h"
#include "toolkit/extract.h"
#include "toolkit/modules.h"
#include "toolkit/repr.h"

namespace rudivir::python {
namespace {

constexpr const char* kToEngine = " while converting a Python object to a Rudivir Value";
constexpr const char* kToPython = " while converting a Rudivir Value to a Python object";

// One level of container nesting. The interpreter's recursion limit catches
// self-containing data; the hard cap keeps the C stack safe when a program
// raises that limit far beyond what native frames can take.
class DepthGuard {
 public:
  DepthGuard(std::size_t depth, const char* where) {
    if (depth > kMaxConversionDepth) {
      PyErr_Format(PyExc_RecursionError, "maximum nesting depth exceeded%s", where);
      throw_current();
    }
    if (Py_EnterRecursiveCall(where) != 0) throw_current();
  }
  ~DepthGuard() { Py_LeaveRecursiveCall(); }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

py::object borrow(PyObject* object) { return py::reinterpret_borrow<py::object>(object); }
py::object steal(PyObject* object) { return py::reinterpret_steal<py::object>(checked(object)); }

// Index walk that tolerates a list changing under it: stops at the shorter of
// the starting and the current length; appended items are not visited.
template <typename OnItem>
void walk_list(PyObject* list, OnItem&& on_item) {
  const Py_ssize_t start_size = PyList_GET_SIZE(list);
  for (Py_ssize_t i = 0; i < start_size && i < PyList_GET_SIZE(list); ++i) {
    py::object item = borrow(PyList_GET_ITEM(list, i));
    on_item(item.ptr());
  }
}

std::string_view utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) throw_current();
  return std::string_view(data, static_cast<std::size_t>(size));
}

core::SharedText str_key_or_extraction_error(PyObject* key) {
  return core::SharedText(extract_str(py::handle(key)));
}

std::string type_dunder_name(PyObject* object) {
  py::object name = steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__"));
  if (!PyUnicode_Check(name.ptr())) return type_name(name);
  return std::string(utf8_of(name.ptr()));
}

bool is_standard_uuid(PyObject* object) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  // A cheap exact-class test first; the name test below covers uuid.UUID
  // without importing uuid for every unknown object.
  if (std::strcmp(Py_TYPE(object)->tp_name, "UUID") != 0) return false;
  PyObject* module = PyObject_GetAttrString(type, "__module__");
  if (module == nullptr) {
    PyErr_Clear();
    return false;
  }
  bool is_uuid = PyUnicode_Check(module) && PyUnicode_CompareWithASCIIString(module, "uuid") == 0;
  Py_DECREF(module);
  return is_uuid;
}

bool is_date_like(PyObject* object) {
  for (PyClassId id : {PyClassId::Datetime, PyClassId::Date, PyClassId::Time}) {
    int is = PyObject_IsInstance(object, cached_class(id));
    if (is < 0) throw_current();
    if (is != 0) return true;
  }
  return false;
}

// Dates and times as their isoformat(), UUIDs as their str(); null for other types.
py::object text_form(PyObject* object) {
  if (is_date_like(object)) {
    py::object text = steal(PyObject_CallMethod(object, "isoformat", nullptr));
    if (!PyUnicode_Check(text.ptr())) throw_not_instance(text, "str");
    return text;
  }
  if (is_standard_uuid(object)) return steal(PyObject_Str(object));
  return py::object();
}

[[noreturn]] void unconvertible(PyObject* object) {
  std::string message = "cannot convert Python type '" + type_dunder_name(object) + "' to Rudivir Value";
  throw_python(PyExc_TypeError, message);
}

// Pairs of a short text and its Python str met lately, found by an address: the str
// object on the way into the engine, the text's shared buffer on the way out. A key
// repeated in every record, or a value repeated across records (a category, a status),
// is then copied or decoded once. Each slot holds both the str and the text, so neither
// address can be taken by another object while the slot keeps it. Used with the
// interpreter lock held, and never destroyed: its references must not be released
// after the interpreter is gone.
class TextStrMemo {
 public:
  static constexpr std::size_t kMaxText = 64;

  struct Slot {
    const void* address = nullptr;
    PyObject* str = nullptr;
    core::SharedText text;
  };

  Slot& slot(const void* address) {
    constexpr unsigned kBits = 10;
    const auto hash = reinterpret_cast<std::uintptr_t>(address) * 0x9E3779B97F4A7C15ULL;
    return slots_[static_cast<std::size_t>(hash >> (64 - kBits))];
  }

  static void fill(Slot& slot, const void* address, PyObject* str, const core::SharedText& text) {
    Py_INCREF(str);
    Py_XDECREF(slot.str);
    slot.address = address;
    slot.str = str;
    slot.text = text;
  }

 private:
  Slot slots_[1024];
};

TextStrMemo& memo_by_str() {
  static auto* memo = new TextStrMemo;
  return *memo;
}

// The engine text of a str; false, with the Python error set, for a str that has no
// UTF-8 form (a lone surrogate).
bool find_text(PyObject* str, core::SharedText& text) {
  TextStrMemo::Slot& slot = memo_by_str().slot(str);
  if (slot.address == str) {
    text = slot.text;
    return true;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) return false;
  text = core::SharedText(std::string_view(data, static_cast<std::size_t>(size)));
  if (static_cast<std::size_t>(size) <= TextStrMemo::kMaxText) TextStrMemo::fill(slot, str, str, text);
  return true;
}

core::SharedText text_of(PyObject* str) {
  core::SharedText text;
  if (!find_text(str, text)) throw_current();
  return text;
}

// The engine-value walk. Exact built-in types are tested first: they are nearly all
// of what records hold, and converting them runs no Python code.
class ToEngine {
  static constexpr Py_ssize_t kHintedFrom = 16;

 public:
  explicit ToEngine(bool tuples_as_lists, bool lenient = false, const CallTexts* texts = nullptr)
      : tuples_as_lists_(tuples_as_lists || lenient), lenient_(lenient), texts_(texts) {}

  core::Value value(PyObject* object, std::size_t depth) {
    PyTypeObject* type = Py_TYPE(object);
    if (type == &PyUnicode_Type) return core::Value(str_text(object));
    if (type == &PyLong_Type) return integer(object);
    if (type == &PyDict_Type) return map_value(object, depth);
    if (type == &PyFloat_Type) return core::Value(PyFloat_AS_DOUBLE(object));
    if (object == Py_None) return core::Value();
    if (type == &PyBool_Type) return core::Value(object == Py_True);
    if (type == &PyList_Type) return list_value(object, depth);
    return other(object, depth);
  }

  // A dict (or subclass) whose keys must be strs ("dict keys must be strings"), or, with
  // `extraction_error_keys`, raise the extraction error for a non-str key.
  core::ValueMap map(PyObject* dict, std::size_t depth, bool extraction_error_keys) {
    // A large dict often comes in key order (made from an engine map, or sorted JSON): each key
    // is then tried at the end first, where it goes in without a search. For a small one the
    // extra comparison costs more than the search it may save.
    if (PyDict_GET_SIZE(dict) >= kHintedFrom) [[unlikely]] {
      return fill_map<true>(dict, depth, extraction_error_keys);
    }
    return fill_map<false>(dict, depth, extraction_error_keys);
  }

 private:
  template <bool kHinted>
  core::ValueMap fill_map(PyObject* dict, std::size_t depth, bool extraction_error_keys) {
    DepthGuard guard(depth, kToEngine);
    core::ValueMap map;
    bool in_order = kHinted;
    std::string_view last_key;  // its buffer is shared, and stays while the map holds it
    walk_dict(dict, [&](PyObject* key, PyObject* value) {
      core::SharedText key_text = key_text_of(key, extraction_error_keys);
      // After a key out of order the dict is not taken as ordered any further.
      if (in_order && (map.empty() || last_key < key_text.view())) {
        last_key = key_text.view();
        map.tree().insert_or_assign(map.tree().end(), std::move(key_text), this->value(value, depth + 1));
      } else {
        in_order = false;
        map.insert(std::move(key_text), this->value(value, depth + 1));
      }
    });
    return map;
  }

  core::SharedText key_text_of(PyObject* key, bool extraction_error_keys) const {
    core::SharedText key_text;
    if (extraction_error_keys) {
      if (!PyUnicode_Check(key)) throw_not_instance(py::handle(key), "str");
      key_text = text_of(key);
    } else if (!PyUnicode_Check(key)) {
      throw_python(PyExc_TypeError, "dict keys must be strings");
    } else if (const core::SharedText* noted = texts_ != nullptr ? texts_->find(key) : nullptr) {
      key_text = *noted;
    } else if (!find_text(key, key_text)) {
      PyErr_Clear();
      throw_python(PyExc_TypeError, "dict keys must be strings");
    }
    return key_text;
  }

  core::SharedText str_text(PyObject* str) const {
    if (texts_ != nullptr) {
      if (const core::SharedText* noted = texts_->find(str)) return *noted;
    }
    return text_of(str);
  }

  core::Value integer(PyObject* object) const {
    long v = PyLong_AsLong(object);
    if (v == -1 && PyErr_Occurred()) {
      if (!lenient_ || !PyErr_ExceptionMatches(PyExc_OverflowError)) throw_current();
      // Beyond 64 bits the number is kept exactly, as its decimal text.
      PyErr_Clear();
      py::object text = steal(PyObject_Str(object));
      return core::Value(utf8_of(text.ptr()));
    }
    return core::Value(static_cast<std::int64_t>(v));
  }

  core::Value map_value(PyObject* dict, std::size_t depth) { return core::Value(map(dict, depth, false)); }

  core::Value list_value(PyObject* list, std::size_t depth) {
    DepthGuard guard(depth, kToEngine);
    core::ValueArray items;
    items.reserve(static_cast<std::size_t>(PyList_GET_SIZE(list)));
    walk_list(list, [&](PyObject* item) { items.push_back(value(item, depth + 1)); });
    return core::Value(std::move(items));
  }

  // Subclasses of the built-in types, tuples, bytes, dates and UUIDs.
  core::Value other(PyObject* object, std::size_t depth) {
    if (PyBool_Check(object)) return core::Value(object == Py_True);
    if (PyLong_Check(object)) return integer(object);
    if (PyFloat_Check(object)) return core::Value(PyFloat_AS_DOUBLE(object));
    if (PyUnicode_Check(object)) return core::Value(utf8_of(object));
    if (PyBytes_Check(object)) {
      return core::Value::from_bytes(std::string_view(PyBytes_AS_STRING(object),
                                                      static_cast<std::size_t>(PyBytes_GET_SIZE(object))));
    }
    if (PyList_Check(object)) return list_value(object, depth);
    if (tuples_as_lists_ && PyTuple_Check(object)) {
      DepthGuard guard(depth, kToEngine);
      const Py_ssize_t size = PyTuple_GET_SIZE(object);
      core::ValueArray items;
      items.reserve(static_cast<std::size_t>(size));
      for (Py_ssize_t i = 0; i < size; ++i) items.push_back(value(PyTuple_GET_ITEM(object, i), depth + 1));
      return core::Value(std::move(items));
    }
    if (PyDict_Check(object)) return map_value(object, depth);
    py::object text = text_form(object);
    if (!text) {
      if (!lenient_) unconvertible(object);
      RUDIVIR_LOG(core::LogLevel::Warn, "_rudivir::vuzuvozu",
                  "py_any_to_json_value: unsupported Python type, falling back to string conversion",
                  {"python_type", type_name(py::handle(object))});
      text = steal(PyObject_Str(object));
    }
    return core::Value(utf8_of(text.ptr()));
  }

  bool tuples_as_lists_;
  bool lenient_;
  const CallTexts* texts_;
};

py::object to_python(const core::Value& value, std::size_t depth, CallTexts* texts);

// Python strs of short dict keys met lately. Outputs repeat a few keys over many nodes and
// runs; a key found here is neither decoded nor hashed again. Used with the interpreter lock
// held, and never destroyed: its references must not be released after the interpreter is gone.
class KeyStrCache {
 public:
  // A new reference to the str of `key`, or null with the Python error set.
  PyObject* get(std::string_view key) {
    if (key.size() > kMaxKey) return decode(key);
    std::uint32_t h = 2166136261U;
    for (const char c : key) h = (h ^ static_cast<unsigned char>(c)) * 16777619U;
    Entry& entry = entries_[h % kSlots];
    if (entry.str != nullptr && std::string_view(entry.text, entry.size) == key) {
      Py_INCREF(entry.str);
      return entry.str;
    }
    PyObject* str = decode(key);
    if (str == nullptr) return nullptr;
    Py_XDECREF(entry.str);
    Py_INCREF(str);
    entry.str = str;
    std::memcpy(entry.text, key.data(), key.size());
    entry.size = static_cast<std::uint8_t>(key.size());
    return str;
  }

 private:
  static constexpr std::size_t kMaxKey = 30;
  static constexpr std::size_t kSlots = 256;
  struct Entry {
    PyObject* str = nullptr;
    std::uint8_t size = 0;
    char text[kMaxKey];
  };
  static PyObject* decode(std::string_view key) { return new_utf8_str(key); }
  Entry entries_[kSlots];
};

KeyStrCache& key_strs() {
  static auto* cache = new KeyStrCache;
  return *cache;
}

TextStrMemo& memo_by_buffer() {
  static auto* memo = new TextStrMemo;
  return *memo;
}

// A new reference to the str of `text`, or null with the Python error set. Keys go
// through the key cache on a miss, so equal keys from separate buffers share one str. A
// text its value alone holds is not looked up: no slot holds it, as a slot holds a reference
// too, and its count is read with its bytes, where the slot would cost a memory access more.
PyObject* str_of(const core::SharedText& text, bool is_key) {
  const std::string_view view = text.view();
  if (view.size() > TextStrMemo::kMaxText) return new_utf8_str(view);
  if (view.empty() || text.sole_owner()) return is_key ? key_strs().get(view) : new_utf8_str(view);
  TextStrMemo::Slot& slot = memo_by_buffer().slot(text.data());
  if (slot.address == text.data()) {
    Py_INCREF(slot.str);
    return slot.str;
  }
  PyObject* str = is_key ? key_strs().get(view) : new_utf8_str(view);
  if (str != nullptr) TextStrMemo::fill(slot, text.data(), str, text);
  return str;
}

// A dict with room for `size` entries, so filling it never resizes.
PyObject* presized_dict(std::size_t size) {
  return size <= 5 ? PyDict_New() : _PyDict_NewPresized(static_cast<Py_ssize_t>(size));
}

// The str of a text of one call's inputs: not kept in the memo (the inputs' buffers are new
// with every call, and a memo slot would free them on this thread), but noted for the call.
PyObject* call_str_of(const core::SharedText& text, bool is_key, CallTexts& texts) {
  const std::string_view view = text.view();
  PyObject* str = is_key ? key_strs().get(view) : new_utf8_str(view);
  if (str != nullptr) texts.note(str, text);
  return str;
}

PyObject* str_of(const core::SharedText& text, bool is_key, CallTexts* texts) {
  return texts != nullptr ? call_str_of(text, is_key, *texts) : str_of(text, is_key);
}

py::dict map_to_python(const core::ValueMap& map, std::size_t depth, CallTexts* texts) {
  DepthGuard guard(depth, kToPython);
  py::dict dict = py::reinterpret_steal<py::dict>(checked(presized_dict(map.size())));
  for (const auto& [key, item] : map) {
    py::object converted = to_python(item, depth + 1, texts);
    py::object key_text = steal(str_of(key, true, texts));
    if (PyDict_SetItem(dict.ptr(), key_text.ptr(), converted.ptr()) != 0) throw_current();
  }
  return dict;
}

py::object to_python(const core::Value& value, std::size_t depth, CallTexts* texts) {
  switch (value.kind()) {
    case core::ValueKind::Null:
      return py::none();
    case core::ValueKind::Bool:
      return py::bool_(value.bool_unchecked());
    case core::ValueKind::Integer:
      return steal(PyLong_FromLongLong(value.integer_unchecked()));
    case core::ValueKind::Float:
      return steal(PyFloat_FromDouble(value.float_unchecked()));
    case core::ValueKind::String:
      return steal(str_of(value.string_unchecked(), false, texts));
    case core::ValueKind::Bytes: {
      std::string_view bytes = value.bytes_unchecked().chars();
      return steal(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
    }
    case core::ValueKind::Array: {
      DepthGuard guard(depth, kToPython);
      const core::ValueArray& items = value.array_unchecked();
      py::object list = steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
      for (std::size_t i = 0; i < items.size(); ++i) {
        py::object item = to_python(items[i], depth + 1, texts);
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), item.release().ptr());
      }
      return list;
    }
    case core::ValueKind::Object:
      return map_to_python(value.object_unchecked(), depth, texts);
  }
  return py::none();
}

// --- plain JSON ---

PlainJson to_plain(PyObject* object, std::size_t depth);

PlainJson::Object dict_to_plain(PyObject* dict, std::size_t depth) {
  DepthGuard guard(depth, kToEngine);
  PlainJson::Object map;
  walk_dict(dict, [&](PyObject* key, PyObject* value) {
    std::string key_text(extract_str(py::handle(key)));
    PlainJson converted = to_plain(value, depth + 1);
    map.insert_or_assign(std::move(key_text), std::move(converted));
  });
  return map;
}

PlainJson to_plain(PyObject* object, std::size_t depth) {
  if (object == Py_None) return nullptr;
  if (object == Py_True) return true;
  if (object == Py_False) return false;
  if (std::strcmp(Py_TYPE(object)->tp_name, "numpy.bool_") == 0 ||
      std::strcmp(Py_TYPE(object)->tp_name, "numpy.bool") == 0) {
    int truth = PyObject_IsTrue(object);
    if (truth < 0) throw_current();
    return truth != 0;
  }
  {
    long v = PyLong_AsLong(object);
    if (v != -1 || !PyErr_Occurred()) return PlainJson::integer(v);
    PyErr_Clear();
  }
  {
    double v = PyFloat_AsDouble(object);
    if (v != -1.0 || !PyErr_Occurred()) return PlainJson::number(v);
    PyErr_Clear();
  }
  if (PyUnicode_Check(object)) return std::string(utf8_of(object));
  if (PyList_Check(object)) {
    DepthGuard guard(depth, kToEngine);
    PlainJson::Array items;
    walk_list(object, [&](PyObject* item) { items.push_back(to_plain(item, depth + 1)); });
    return items;
  }
  if (PyDict_Check(object)) return dict_to_plain(object, depth);
  std::string name = type_name(py::handle(object));
  RUDIVIR_LOG(core::LogLevel::Debug, "_rudivir::morvel::streaming",
              "py_any_to_json_value: unsupported Python type, falling back to string conversion",
              {"python_type", name});
  py::object text = steal(PyObject_Str(object));
  return std::string(utf8_of(text.ptr()));
}

py::object plain_to_python(const PlainJson& json, std::size_t depth);

py::dict plain_map_to_python(const PlainJson::Object& map, std::size_t depth) {
  DepthGuard guard(depth, kToPython);
  py::dict dict = py::reinterpret_steal<py::dict>(checked(PyDict_New()));
  for (const auto& [key, item] : map) {
    py::object converted = plain_to_python(item, depth + 1);
    py::object key_text = steal(new_utf8_str(key));
    if (PyDict_SetItem(dict.ptr(), key_text.ptr(), converted.ptr()) != 0) throw_current();
  }
  return dict;
}

py::object plain_to_python(const PlainJson& json, std::size_t depth) {
  return std::visit(
      [depth](const auto& v) -> py::object {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return py::none();
        } else if constexpr (std::is_same_v<T, bool>) {
          return py::bool_(v);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          // Beyond the signed range the nearest float, as wire records expect.
          if (v > static_cast<std::uint64_t>(INT64_MAX)) return steal(PyFloat_FromDouble(static_cast<double>(v)));
          return steal(PyLong_FromLongLong(static_cast<long long>(v)));
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return steal(PyLong_FromLongLong(v));
        } else if constexpr (std::is_same_v<T, double>) {
          return steal(PyFloat_FromDouble(v));
        } else if constexpr (std::is_same_v<T, std::string>) {
          return steal(new_utf8_str(v));
        } else if constexpr (std::is_same_v<T, PlainJson::Array>) {
          DepthGuard guard(depth, kToPython);
          py::object list = steal(PyList_New(0));
          for (const PlainJson& item : v) {
            py::object converted = plain_to_python(item, depth + 1);
            if (PyList_Append(list.ptr(), converted.ptr()) != 0) throw_current();
          }
          return list;
        } else {
          return plain_map_to_python(v, depth);
        }
      },
      json.get());
}

// --- domain event payloads ---

core::Value event_value(PyObject* object, std::size_t depth);

core::ValueMap event_map(PyObject* dict, std::size_t depth) {
  DepthGuard guard(depth, kToEngine);
  core::ValueMap map;
  walk_dict(dict, [&](PyObject* key, PyObject* value) {
    core::SharedText key_text = str_key_or_extraction_error(key);
    core::Value converted = event_value(value, depth + 1);
    map.insert(std::move(key_text), std::move(converted));
  });
  return map;
}

core::Value event_value(PyObject* object, std::size_t depth) {
  if (object == Py_None) return core::Value();
  if (Py_TYPE(object) == &PyBool_Type) return core::Value(object == Py_True);
  if (PyLong_Check(object)) {
    long v = PyLong_AsLong(object);
    if (v == -1 && PyErr_Occurred()) throw_current();
    return core::Value(static_cast<std::int64_t>(v));
  }
  if (PyFloat_Check(object)) {
    double v = PyFloat_AS_DOUBLE(object);
    return std::isfinite(v) ? core::Value(v) : core::Value();
  }
  if (PyUnicode_Check(object)) return core::Value(utf8_of(object));
  if (PyList_Check(object)) {
    DepthGuard guard(depth, kToEngine);
    core::ValueArray items;
    walk_list(object, [&](PyObject* item) { items.push_back(event_value(item, depth + 1)); });
    return core::Value(std::move(items));
  }
  if (PyDict_Check(object)) return core::Value(event_map(object, depth));
  py::object text = steal(PyObject_Str(object));
  return core::Value(utf8_of(text.ptr()));
}

}  // namespace

core::Value py_any_to_json_value(py::handle object) { return ToEngine(false).value(object.ptr(), 0); }

core::Value py_any_to_json_value_tuples_as_lists(py::handle object) {
  return ToEngine(true).value(object.ptr(), 0);
}

core::ValueMap py_dict_to_json_object(py::handle dict) {
  if (!PyDict_Check(dict.ptr())) throw_not_instance(dict, "dict");
  return ToEngine(false).map(dict.ptr(), 0, false);
}

core::ValueMap py_dict_to_json_object_tuples_as_lists(py::handle dict) {
  if (!PyDict_Check(dict.ptr())) throw_not_instance(dict, "dict");
  return ToEngine(true).map(dict.ptr(), 0, false);
}

core::ValueMap py_dict_to_value_map(py::handle dict) {
  if (!PyDict_Check(dict.ptr())) throw_not_instance(dict, "dict");
  return ToEngine(false).map(dict.ptr(), 0, true);
}

core::Value py_any_to_framework_value(py::handle object) { return ToEngine(false, true).value(object.ptr(), 0); }

core::ValueMap py_dict_to_framework_map(py::handle dict) {
  if (!PyDict_Check(dict.ptr())) throw_not_instance(dict, "dict");
  return ToEngine(false, true).map(dict.ptr(), 0, true);
}

py::object py_text_form(py::handle object) { return text_form(object.ptr()); }

bool py_has_text_form(py::handle object) {
  return is_date_like(object.ptr()) || is_standard_uuid(object.ptr());
}

void throw_unconvertible(py::handle object) { unconvertible(object.ptr()); }

namespace {

// What these conversions build holds no cycles. With the cyclic collector paused while a
// large value is built, its many new containers do not set off full collections over the
// whole heap along the way; the collector takes them up once afterwards.
class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_;
};

}  // namespace

py::object json_value_to_py(const core::Value& value) {
  CollectorPause pause;
  return to_python(value, 0, nullptr);
}
py::dict json_object_to_py_dict(const core::ValueMap& map) {
  CollectorPause pause;
  return map_to_python(map, 0, nullptr);
}
py::dict json_object_to_py_dict(const core::ValueMap& map, CallTexts& texts) {
  CollectorPause pause;
  return map_to_python(map, 0, &texts);
}

MapsToPy::MapsToPy(std::size_t large_from) noexcept : large_from_(large_from) {}

MapsToPy::~MapsToPy() {
  for (KeySlot& slot : keys_) Py_XDECREF(slot.str);
  if (started_) {
    Py_LeaveRecursiveCall();
    if (collector_was_enabled_) PyGC_Enable();
  }
}

// What map_to_python makes of a value directly in a map, but a text or bool (convert makes
// those itself): None and numbers here, the rest by to_python one level down.
PyObject* MapsToPy::value_of(const core::Value& value) {
  switch (value.kind()) {
    case core::ValueKind::Null:
      return Py_NewRef(Py_None);
    case core::ValueKind::Integer:
      return PyLong_FromLongLong(value.integer_unchecked());
    case core::ValueKind::Float:
      return PyFloat_FromDouble(value.float_unchecked());
    case core::ValueKind::Array:
      saw_large_ = saw_large_ || value.array_unchecked().size() >= large_from_;
      break;
    case core::ValueKind::Object:
      saw_large_ = saw_large_ || value.object_unchecked().size() >= large_from_;
      break;
    case core::ValueKind::String:
    case core::ValueKind::Bool:
    case core::ValueKind::Bytes:
      break;
  }
  return to_python(value, 1, nullptr).release().ptr();
}

// A borrowed str of the key at place `at` of a map (held by its slot), or a new one past the
// slots; null with the Python error set.
PyObject* MapsToPy::key_of(const core::SharedText& key, std::size_t at) {
  if (at >= kKeySlots) return str_of(key, true);
  KeySlot& slot = keys_[at];
  if (slot.str == nullptr || !slot.text.same_buffer(key)) {
    PyObject* str = str_of(key, true);
    if (str == nullptr) return nullptr;
    Py_XDECREF(slot.str);
    slot.str = str;
    slot.text = key;
  }
  return slot.str;
}

py::dict MapsToPy::convert(const core::ValueMap& map) {
  if (!started_) {
    // As json_object_to_py_dict's pause and its map's level of the guard, once for all maps.
    collector_was_enabled_ = PyGC_Disable() == 1;
    if (Py_EnterRecursiveCall(kToPython) != 0) {
      if (collector_was_enabled_) PyGC_Enable();
      throw_current();
    }
    started_ = true;
  }
  py::dict dict = py::reinterpret_steal<py::dict>(checked(presized_dict(map.size())));
  std::size_t at = 0;
  // Texts and bools are nearly all of what node outputs hold: they skip value_of's switch.
  for (const auto& [key, item] : map) {
    PyObject* value = nullptr;
    if (item.kind() == core::ValueKind::String) [[likely]] {
      value = str_of(item.string_unchecked(), false);
    } else if (item.kind() == core::ValueKind::Bool) {
      value = Py_NewRef(item.bool_unchecked() ? Py_True : Py_False);
    } else {
      value = value_of(item);
    }
    if (value == nullptr) throw_current();
    PyObject* const key_str = key_of(key, at);
    if (key_str == nullptr) {
      Py_DECREF(value);
      throw_current();
    }
    const int failed = PyDict_SetItem(dict.ptr(), key_str, value);
    Py_DECREF(value);
    if (at >= kKeySlots) Py_DECREF(key_str);
    if (failed != 0) throw_current();
    ++at;
  }
  return dict;
}

core::Value py_any_to_json_value_tuples_as_lists(py::handle object, const CallTexts& texts) {
  return ToEngine(true, false, &texts).value(object.ptr(), 0);
}

namespace {
bool same_text(PyObject* str, std::string_view text) {
  if (Py_TYPE(str) != &PyUnicode_Type) return false;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) {
    PyErr_Clear();  // a lone surrogate: the conversion proper reports it
    return false;
  }
  return std::string_view(data, static_cast<std::size_t>(size)) == text;
}

bool unchanged_value(PyObject* object, const core::Value& value);

bool unchanged_map(PyObject* dict, const core::ValueMap& map) {
  if (Py_TYPE(dict) != &PyDict_Type || static_cast<std::size_t>(PyDict_GET_SIZE(dict)) != map.size()) return false;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  auto entry = map.begin();
  while (PyDict_Next(dict, &pos, &key, &item)) {
    if (entry == map.end() || !same_text(key, entry->first.view()) || !unchanged_value(item, entry->second)) return false;
    ++entry;
  }
  return entry == map.end();
}

bool unchanged_value(PyObject* object, const core::Value& value) {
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
      const double want = value.float_unchecked();
      return std::memcmp(&v, &want, sizeof v) == 0;  // NaN and -0.0 as they are
    }
    case core::ValueKind::String:
      return same_text(object, value.string_unchecked().view());
    case core::ValueKind::Array: {
      const core::ValueArray& items = value.array_unchecked();
      if (Py_TYPE(object) != &PyList_Type || static_cast<std::size_t>(PyList_GET_SIZE(object)) != items.size())
        return false;
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (!unchanged_value(PyList_GET_ITEM(object, static_cast<Py_ssize_t>(i)), items[i])) return false;
      }
      return true;
    }
    case core::ValueKind::Object:
      return unchanged_map(object, value.object_unchecked());
    default:
      return false;  // bytes: not worth the while
  }
}
}  // namespace

bool py_is_unchanged_object(py::handle object, const core::ValueMap& map) { return unchanged_map(object.ptr(), map); }

const core::SharedText* CallTexts::find(PyObject* str) const noexcept {
  const Slot& s = slots_[index(str)];
  if (s.str != str) return nullptr;
  // The noted str may have been dropped and its address taken by another.
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  const std::string_view view = s.text->view();
  if (view.size() != static_cast<std::size_t>(size) || std::memcmp(view.data(), data, view.size()) != 0) return nullptr;
  return s.text;
}

PlainJson py_any_to_plain_json(py::handle object) { return to_plain(object.ptr(), 0); }

PlainJson::Object py_dict_to_plain_json_map(py::handle dict) {
  if (!PyDict_Check(dict.ptr())) throw_not_instance(dict, "dict");
  return dict_to_plain(dict.ptr(), 0);
}

py::object plain_json_to_py(const PlainJson& json) { return plain_to_python(json, 0); }
py::dict plain_json_map_to_py_dict(const PlainJson::Object& map) { return plain_map_to_python(map, 0); }

core::ValueMap py_to_event_json(py::handle dict) {
  if (!PyDict_Check(dict.ptr())) throw_not_instance(dict, "dict");
  return event_map(dict.ptr(), 0);
}

}  // namespace rudivir::python
