/*
 * Swaps the C entry point of pybind11 functions for a wrapper that calls pybind11's own dispatcher
 * and, when that fails to bind the arguments, works out the cause and raises the interpreter's
 * wording instead. The installers walk a module's dict, or take one function, and overwrite the
 * method pointer in place. On a failed call the wrapper parses the signature text of the
 * function's record, replays the binding against it and reports the first problem found, or puts
 * pybind11's error back. The dispatcher and instance base are shared globals that have to be
 * filled in before anything is patched. A separate binder gives hand-written vectorcall methods
 * the same messages without going through pybind11.
 */
#include "toolkit/argument_errors.h"

#include "toolkit/errors.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace rudivir::python {
namespace detail = pybind11::detail;

namespace {

// pybind11's one dispatcher, shared by every function it binds.
PyCFunctionWithKeywords pybind11_dispatcher = nullptr;

enum class Kind : std::uint8_t { PositionalOnly, Positional, KeywordOnly };

// What an annotation can be tested for. Any stands for an annotation that is not understood, and
// such a parameter is never blamed for a failed call.
enum class Check : std::uint8_t { Any, Str, Int, Float, Bool, Bytes, Sequence, Dict, Class };

// One parameter as the signature text shows it. The annotation stays as text and is only
// interpreted once a conversion failure has to be explained.
struct Param {
  std::string name;
  std::string annotation;
  bool has_default = false;
  Kind kind = Kind::Positional;
};

// has_args turns off the check for too many positional arguments, and has_kwargs the one for
// unknown keywords.
struct Signature {
  std::vector<Param> params;  // without self
  bool has_args = false;
  bool has_kwargs = false;
};

// Splits "a: int, b: Dict[str, int] = {'x': 1}" at its top-level commas.
std::vector<std::string_view> split_top_level(std::string_view text) {
  std::vector<std::string_view> out;
  // Brackets and quotes both hide commas: in "a: Dict[str, int], b: str = 'x,y'" only the comma
  // after the bracket is at depth 0 outside a string, so two pieces result.
  int depth = 0;
  char quote = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote) {
      // Skips the escaped character, so that \' inside a default's repr does not end the string
      // early.
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') quote = c;
    else if (c == '[' || c == '(' || c == '{') ++depth;
    else if (c == ']' || c == ')' || c == '}') --depth;
    else if (c == ',' && depth == 0) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last piece has no comma after it. Empty text yields no pieces at all, which is how a
  // function without parameters comes out.
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The argument list of pybind11's signature text, "(self: m.Foo, a: int = 1, *, b: str) -> None".
std::string_view argument_list(std::string_view signature) {
  if (signature.empty() || signature.front() != '(') return {};
  int depth = 0;
  char quote = 0;
  for (std::size_t i = 0; i < signature.size(); ++i) {
    char c = signature[i];
    if (quote) {
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') quote = c;
    else if (c == '(' || c == '[' || c == '{') ++depth;
    else if (c == ')' || c == ']' || c == '}') {
      // The bracket that brings depth back to 0 closes the list. In "(a: int) -> None" that is
      // index 8 - 1 = 7, and substr(1, 6) gives "a: int". Brackets in annotations or defaults only
      // move the depth between 1 and higher values.
      if (--depth == 0) return signature.substr(1, i - 1);
    }
  }
  return {};
}

// Turns the record's signature text into parameters, then corrects it with what the record itself
// stores. Without signature text the result is empty.
Signature parse_signature(const detail::function_record& rec) {
  Signature sig;
  if (rec.signature == nullptr) return sig;
  std::vector<Param> all;
  bool keyword_only = false;
  for (std::string_view piece : split_top_level(argument_list(rec.signature))) {
    piece = trim(piece);
    if (piece == "*") {
      keyword_only = true;
      continue;
    }
    if (piece == "/") {
      // The slash comes after the parameters it governs, so those already collected are changed;
      // the star acts on what follows, hence the flag.
      for (Param& p : all) p.kind = Kind::PositionalOnly;
      continue;
    }
    if (piece.starts_with("**")) {
      sig.has_kwargs = true;
      continue;
    }
    if (piece.starts_with("*")) {
      sig.has_args = true;
      // As in Python, named parameters after *args can only be given by keyword.
      keyword_only = true;
      continue;
    }
    Param p;
    std::size_t colon = piece.find(':');
    std::size_t equals = piece.find(" = ");
    // The name ends at the colon or the equals sign, whichever is first; npos is the largest
    // value, so a missing one loses the min, and with neither the whole piece is the name.
    p.name = std::string(trim(piece.substr(0, std::min(colon, equals))));
    // A colon after the equals sign belongs to the default, as in "a = {'x': 1}", and is no
    // annotation. For "a: int = 1" colon is 1 and equals is 6, so four characters from index 2 are
    // taken and trimmed to "int".
    if (colon != std::string_view::npos && (equals == std::string_view::npos || colon < equals)) {
      p.annotation = std::string(trim(piece.substr(colon + 1, equals == std::string_view::npos ? std::string_view::npos : equals - colon - 1)));
    }
    p.has_default = equals != std::string_view::npos;
    p.kind = keyword_only ? Kind::KeywordOnly : Kind::Positional;
    all.push_back(std::move(p));
  }
  // The record knows the defaults for certain; the text only shows them when they have a repr.
  if (rec.args.size() == all.size()) {
    // The two lists are matched by index, which is only meaningful when they have the same length;
    // self is still in the list at this point.
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (rec.args[i].value) all[i].has_default = true;
    }
  }
  // Self is dropped only now, after the index match above, because callers think of the arguments
  // without it.
  std::size_t first = rec.is_method && !all.empty() ? 1 : 0;
  sig.params.assign(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(first)),
                    std::make_move_iterator(all.end()));
  sig.has_args = sig.has_args || rec.has_args;
  sig.has_kwargs = sig.has_kwargs || rec.has_kwargs;
  return sig;
}

// The name used in messages: "Foo.run()" for a method, "run()" when the scope is not a class. Only
// the part of tp_name after the last dot is kept, and __init__ is shown as __new__.
std::string qualified_name(const detail::function_record& rec) {
  std::string name;
  if (rec.scope && PyType_Check(rec.scope.ptr())) {
    name = reinterpret_cast<PyTypeObject*>(rec.scope.ptr())->tp_name;
    if (auto dot = name.rfind('.'); dot != std::string::npos) name.erase(0, dot + 1);
    name += '.';
  }
  std::string_view own = rec.name ? rec.name : "";
  name += own == "__init__" ? "__new__" : own;
  name += "()";
  return name;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += '\'' + names[i] + '\'';
  }
  return out;
}

// The result of reading one annotation: what to test, whether None passes as well, and the type
// name to print in the message.
struct Expected {
  Check check = Check::Any;
  bool optional = false;
  PyObject* cls = nullptr;  // Class: borrowed from the module
  std::string name;
};

Expected expected_type(std::string_view annotation, PyObject* module_dict) {
  Expected e;
  if (annotation.starts_with("Optional[") && annotation.ends_with("]")) {
    e.optional = true;
    // "Optional[" is 9 characters and the closing bracket 1 more, so "Optional[int]" with 13
    // characters leaves 3, "int".
    annotation = annotation.substr(9, annotation.size() - 10);
  }
  struct Simple {
    std::string_view text;
    Check check;
  };
  static constexpr Simple simple[] = {{"str", Check::Str},     {"int", Check::Int},   {"float", Check::Float},
                                      {"bool", Check::Bool},   {"bytes", Check::Bytes}};
  for (const Simple& s : simple) {
    if (annotation == s.text) {
      e.check = s.check;
      e.name = std::string(s.text);
      return e;
    }
  }
  // Only the container is judged. A list with a wrong element passes this test, and the call then
  // keeps pybind11's message.
  for (std::string_view seq : {"List[", "Sequence[", "Tuple["}) {
    if (annotation.starts_with(seq)) {
      e.check = Check::Sequence;
      e.name = "Sequence";
      return e;
    }
  }
  if (annotation.starts_with("Dict[")) {
    e.check = Check::Dict;
    e.name = "dict";
    return e;
  }
  // A bracket or space means a generic or a union, which is left as Any. Otherwise the last dotted
  // part is looked up in the module, so "pkg.mod.Foo" finds Foo; a name that is absent or not a
  // type also stays Any.
  if (module_dict && annotation.find_first_of("[ ") == std::string_view::npos) {
    std::string last(annotation.substr(annotation.rfind('.') == std::string_view::npos ? 0 : annotation.rfind('.') + 1));
    PyObject* found = PyDict_GetItemString(module_dict, last.c_str());
    if (found && PyType_Check(found)) {
      e.check = Check::Class;
      e.cls = found;
      e.name = last;
    }
  }
  return e;
}

// Whether pybind11 could have accepted `value` for `e` (loosely: a false positive only keeps
// pybind11's own message).
bool may_accept(const Expected& e, PyObject* value) {
  if (value == Py_None && e.optional) return true;
  switch (e.check) {
    case Check::Any:
      return true;
    case Check::Str:
      // Bytes and bytearray count too, since pybind11's string conversion takes them for
      // std::string.
      return PyUnicode_Check(value) || PyBytes_Check(value) || PyByteArray_Check(value);
    case Check::Int:
      return PyLong_Check(value) || PyIndex_Check(value);
    case Check::Float:
      return PyFloat_Check(value) || PyLong_Check(value) || PyNumber_Check(value);
    case Check::Bool:
      // pybind11 converts None to false and, when implicit conversion is allowed, takes objects
      // that have a nb_bool slot.
      return PyBool_Check(value) || value == Py_None || (Py_TYPE(value)->tp_as_number && Py_TYPE(value)->tp_as_number->nb_bool);
    case Check::Bytes:
      return PyBytes_Check(value) || PyByteArray_Check(value);
    case Check::Sequence:
      return PySequence_Check(value) && !PyUnicode_Check(value) && !PyBytes_Check(value);
    case Check::Dict:
      return PyDict_Check(value);
    case Check::Class: {
      int is = PyObject_IsInstance(value, e.cls);
      // A failing instance check is -1: its error is dropped and the value counts as acceptable,
      // so no blame rests on a test that did not finish.
      if (is < 0) PyErr_Clear();
      return is != 0;
    }
  }
  return true;
}

// Attaches a note to the pending exception. The exception is fetched first because a Python method
// must not be called with an error set, and normalized so that there is an instance to call. Where
// exceptions have no add_note (before Python 3.11) the failure is cleared and the error goes on
// without its note.
void add_note(const std::string& note) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value) {
    PyObject* done = PyObject_CallMethod(value, "add_note", "s", note.c_str());
    if (done) Py_DECREF(done);
    else PyErr_Clear();
  }
  PyErr_Restore(type, value, traceback);
}

void set_type_error(const std::string& message) { PyErr_SetString(PyExc_TypeError, message.c_str()); }

// Sets the interpreter-style error for a call that pybind11 could not bind; false when the
// cause cannot be told (pybind11's message then stays).
bool explain(const detail::function_record& rec, PyObject* args, PyObject* kwargs) {
  // The checks below follow the order in which a call is bound: too many positionals, bad
  // keywords, missing arguments, wrong types, integer range. Each later step relies on the earlier
  // ones having passed.
  const Signature sig = parse_signature(rec);
  const std::string name = qualified_name(rec);
  // For a method the first tuple item is self, which the messages do not count. A method called
  // with an empty tuple gives -1 and is left to pybind11.
  Py_ssize_t given = PyTuple_GET_SIZE(args) - (rec.is_method ? 1 : 0);
  if (given < 0) return false;
  const std::size_t given_positional = static_cast<std::size_t>(given);

  std::size_t positional = 0;
  for (const Param& p : sig.params) positional += p.kind != Kind::KeywordOnly;
  if (!sig.has_args && given_positional > positional) {
    set_type_error(name + " takes " + std::to_string(positional) + " positional arguments but " +
                   std::to_string(given_positional) + " given");
    return true;
  }

  // Runs parallel to sig.params; null means the call gave no value for that parameter. The args
  // tuple and kwargs dict keep the objects alive.
  std::vector<PyObject*> values(sig.params.size(), nullptr);  // borrowed
  for (std::size_t i = 0; i < given_positional && i < sig.params.size(); ++i) {
    values[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i + (rec.is_method ? 1 : 0)));
  }
  if (kwargs) {
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      const char* keyword = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
      if (keyword == nullptr) {
        PyErr_Clear();
        return false;
      }
      std::size_t index = sig.params.size();
      for (std::size_t i = 0; i < sig.params.size(); ++i) {
        // A positional-only name cannot be matched by keyword, so it ends up as an unexpected
        // keyword, or is absorbed when the function takes **kwargs.
        if (sig.params[i].kind != Kind::PositionalOnly && sig.params[i].name == keyword) index = i;
      }
      if (index == sig.params.size()) {
        if (sig.has_kwargs) continue;
        set_type_error(name + " got an unexpected keyword argument '" + keyword + "'");
        return true;
      }
      // Positional arguments fill the slots from 0 up. For run(prompt) called as run('a',
      // prompt='b'), index 0 is below 1 given argument, so the slot is already taken.
      if (index < given_positional) {
        set_type_error(name + " got multiple values for argument '" + keyword + "'");
        return true;
      }
      values[index] = value;
    }
  }

  // Two passes, so that missing keyword-only arguments are named only when no positional one is
  // missing. Positional-only parameters belong to the first pass.
  for (Kind kind : {Kind::Positional, Kind::KeywordOnly}) {
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < sig.params.size(); ++i) {
      const Param& p = sig.params[i];
      bool of_kind = kind == Kind::KeywordOnly ? p.kind == Kind::KeywordOnly : p.kind != Kind::KeywordOnly;
      if (of_kind && !p.has_default && values[i] == nullptr) missing.push_back(p.name);
    }
    if (missing.empty()) continue;
    set_type_error(name + " missing " + std::to_string(missing.size()) + " required " +
                   (kind == Kind::KeywordOnly ? "keyword-only" : "positional") + " argument" +
                   (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
    return true;
  }

  // Every argument is there: one of them failed to convert.
  PyObject* module_dict = nullptr;
  if (rec.scope) {
    // A class names its module in __module__; when the scope is the module itself that lookup
    // fails and __name__ is used.
    PyObject* module_name = PyObject_GetAttrString(rec.scope.ptr(), "__module__");
    if (module_name == nullptr) {
      PyErr_Clear();
      module_name = PyObject_GetAttrString(rec.scope.ptr(), "__name__");
    }
    if (module_name) {
      PyObject* module = PyImport_GetModule(module_name);
      Py_DECREF(module_name);
      if (module) {
        module_dict = PyModule_Check(module) ? PyModule_GetDict(module) : nullptr;
        Py_DECREF(module);  // the module stays in sys.modules, and its dict with it
      }
    }
    // Drops what a failed lookup left behind. The caller has already fetched the original
    // TypeError, so it is not lost here.
    PyErr_Clear();
  }
  // The parameter count serves as "none found".
  std::size_t overflow_at = sig.params.size();
  for (std::size_t i = 0; i < sig.params.size(); ++i) {
    if (values[i] == nullptr) continue;
    const Expected e = expected_type(sig.params[i].annotation, module_dict);
    if (!may_accept(e, values[i])) {
      std::string message = std::string("'") + Py_TYPE(values[i])->tp_name + "' object is not an instance of '" + e.name + "'";
      set_type_error(message);
      add_note("while processing '" + sig.params[i].name + "'");
      return true;
    }
    // An int of suspicious size is only remembered, so that a wrong type in a later argument is
    // reported first. Bool is a subclass of int and has to be excluded by hand.
    if (e.check == Check::Int && overflow_at == sig.params.size() && PyLong_Check(values[i]) && !PyBool_Check(values[i])) {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(values[i], &overflow);
      // The annotation says "int" without width or sign, so a negative value or one above
      // 0x7fffffff is merely a candidate: -1 and 3000000000 both qualify, 5 does not.
      if (overflow != 0 || v < 0 || v > 0x7fffffffLL) overflow_at = i;
    }
  }
  if (overflow_at == sig.params.size()) return false;
  PyObject* value = values[overflow_at];
  int overflow = 0;
  (void)PyLong_AsLongLongAndOverflow(value, &overflow);
  // Picks the message by whether the value fits 64 bits, signed or unsigned. 3000000000 fits at
  // once; 2**63 overflows the signed read but passes the unsigned one; 2**64 fails both. A value
  // below -2**63 gives overflow -1 and skips the second try.
  bool fits_64 = overflow == 0;
  if (overflow > 0) {
    (void)PyLong_AsUnsignedLongLong(value);
    fits_64 = !PyErr_Occurred();
    PyErr_Clear();
  }
  PyErr_SetString(PyExc_OverflowError,
                  fits_64 ? "out of range integral type conversion attempted" : "Python int too large to convert to C long");
  add_note("while processing '" + sig.params[overflow_at].name + "'");
  return true;
}

// Whether `value` (a raised TypeError) is pybind11's report that no overload bound the call.
bool is_binding_failure(const detail::function_record& rec, PyObject* value) {
  if (value == nullptr) return false;
  PyObject* text = PyObject_Str(value);
  if (text == nullptr) {
    PyErr_Clear();
    return false;
  }
  const char* utf8 = PyUnicode_AsUTF8(text);
  // Stops after "incompatible " because pybind11 goes on with either "function" or "constructor".
  // A TypeError from a function body does not normally have this text and so passes through
  // untouched.
  const std::string prefix = std::string(rec.name ? rec.name : "") + "(): incompatible ";
  const bool ours = utf8 != nullptr && std::strncmp(utf8, prefix.c_str(), prefix.size()) == 0 &&
                    std::strstr(utf8, " arguments. The following argument types are supported:") != nullptr;
  if (utf8 == nullptr) PyErr_Clear();
  // Released only after the comparisons, since utf8 points into this object.
  Py_DECREF(text);
  return ours;
}

// pybind11_object, the base of every bound class.
PyTypeObject* instance_base = nullptr;

// An instance made by `T.__new__(T)` and never given to `__init__` holds no C++ value; a
// method would read storage nobody initialised.
bool holds_no_value(PyObject* object) {
  // Must come first: only an object derived from pybind11's base has the layout that the cast
  // below assumes.
  if (!PyObject_TypeCheck(object, instance_base)) return false;
  // The value pointer, not the holder: an instance handed out by reference has a value and
  // no holder of its own.
  auto* inst = reinterpret_cast<detail::instance*>(object);
  // In the simple layout the value pointer is slot 0. Otherwise an instance can have several C++
  // bases, and one without a value is enough to refuse the call.
  if (inst->simple_layout) return inst->simple_value_holder[0] == nullptr;
  for (auto& v_h : detail::values_and_holders(inst)) {
    if (v_h.value_ptr() == nullptr) return true;
  }
  return false;
}

// The function installed in place of pybind11's dispatcher. As there, self is the capsule with the
// function record, while the instance of a method is the first item of args.
PyObject* dispatch(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto* rec = static_cast<detail::function_record*>(PyCapsule_GetPointer(self, detail::get_function_record_capsule_name()));
  if (rec == nullptr) {
    PyErr_Clear();
    PyErr_SetString(PyExc_SystemError, "bound function without its record");
    return nullptr;
  }
  // Constructors are exempt because they are what gives the instance its value; they are expected
  // to see an empty one.
  if (rec->is_method && !rec->is_constructor && !rec->is_new_style_constructor && PyTuple_GET_SIZE(args) > 0 &&
      holds_no_value(PyTuple_GET_ITEM(args, 0))) {
    // Property getters and setters have no name of their own.
    std::string name = qualified_name(*rec);
    std::string cls = name.substr(0, name.find('.'));
    // A property accessor comes out as "Foo.()", which is shortened to "Foo".
    if (name.ends_with(".()")) name = cls;
    PyErr_Format(PyExc_TypeError, "%s: this %s was made by __new__ without __init__ and holds no value", name.c_str(),
                 cls.c_str());
    return nullptr;
  }
  PyObject* result = pybind11_dispatcher(self, args, kwargs);
  if (result != nullptr) return result;
  // Overloads have no one signature to explain against; their list stays.
  if (rec->next != nullptr || !PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  // Takes the error out of the interpreter, so that explain can use the C API and set its own. The
  // three references are now owned here: they are released if a new error replaces them, or handed
  // back by PyErr_Restore.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (is_binding_failure(*rec, value) && explain(*rec, args, kwargs)) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
  } else {
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
  }
  return nullptr;
}

// Binds an empty lambda and reads the method pointer pybind11 gave it. The pointer refers to a
// static function, so it stays valid after the probe is destroyed. The cast through void (*)(void)
// is the usual way to convert between unlike function pointer types.
PyCFunctionWithKeywords find_dispatcher() {
  pybind11::cpp_function probe([] {});
  auto* function = reinterpret_cast<PyCFunctionObject*>(probe.ptr());
  return reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void (*)(void)>(function->m_ml->ml_meth));
}

void patch(PyObject* object) {
  if (object == nullptr) return;
  // pybind11 wraps methods of a class in an instancemethod object; the C function is inside.
  if (PyInstanceMethod_Check(object)) object = PyInstanceMethod_GET_FUNCTION(object);
  if (!PyCFunction_Check(object)) return;
  auto* function = reinterpret_cast<PyCFunctionObject*>(object);
  PyMethodDef* def = function->m_ml;
  // Leaves other C functions alone, and also functions patched earlier, whose pointer is already
  // dispatch, so a second install changes nothing.
  if (def == nullptr || reinterpret_cast<void (*)(void)>(def->ml_meth) !=
                            reinterpret_cast<void (*)(void)>(pybind11_dispatcher)) {
    return;
  }
  PyObject* self = PyCFunction_GET_SELF(object);
  if (self == nullptr || !PyCapsule_CheckExact(self) ||
      PyCapsule_GetName(self) != detail::get_function_record_capsule_name()) {
    return;
  }
  // Changes the definition the function object points to, so references handed out earlier get the
  // new behaviour too. The record stays as it was, and overloads chained to it are covered by the
  // one change.
  def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(dispatch));
}

void patch_attribute(PyObject* object, const char* name) {
  PyObject* inner = PyObject_GetAttrString(object, name);
  if (inner == nullptr) {
    PyErr_Clear();
    return;
  }
  patch(inner);
  // The wrapper still holds the function, so releasing this reference does not free it. An absent
  // setter is None, which patch ignores.
  Py_DECREF(inner);
}

void patch_class(PyObject* type) {
  PyObject* dict = reinterpret_cast<PyTypeObject*>(type)->tp_dict;
  PyObject *key = nullptr, *value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    // These wrappers are not C functions themselves, so the function has to be reached through its
    // attribute. The subclass-aware check also catches pybind11's static property type, which
    // derives from property.
    if (PyObject_TypeCheck(value, &PyStaticMethod_Type) || PyObject_TypeCheck(value, &PyClassMethod_Type)) {
      patch_attribute(value, "__func__");
    } else if (PyObject_TypeCheck(value, &PyProperty_Type)) {
      patch_attribute(value, "fget");
      patch_attribute(value, "fset");
    } else {
      patch(value);
    }
  }
}

// Has to run before patch, which compares against the dispatcher, and before dispatch can be
// called, which uses both globals. Repeated calls do nothing.
void ensure_dispatcher() {
  if (pybind11_dispatcher == nullptr) pybind11_dispatcher = find_dispatcher();
  if (instance_base == nullptr) instance_base = reinterpret_cast<PyTypeObject*>(detail::get_internals().instance_base);
}

}  // namespace

void install_argument_errors_on(PyObject* function) {
  ensure_dispatcher();
  patch(function);
}

void bind_arguments(std::string_view function, std::span<const std::string_view> names, std::size_t required,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  // A hot road: the name is only put together for an error.
  auto fail = [function](const std::string& rest) { throw_python(PyExc_TypeError, std::string(function) + "() " + rest); };
  const std::size_t count = names.size();
  if (static_cast<std::size_t>(nargs) > count) {
    fail("takes " + std::to_string(count) + " positional arguments but " + std::to_string(nargs) + " given");
  }
  // Clears the slots that got no positional value, because null is what the duplicate and missing
  // checks below look for. The pointers are borrowed from the caller's array.
  for (std::size_t i = 0; i < count; ++i) out[i] = i < static_cast<std::size_t>(nargs) ? args[i] : nullptr;
  const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    const char* key = PyUnicode_AsUTF8(PyTuple_GET_ITEM(kwnames, k));
    if (key == nullptr) throw pybind11::error_already_set();
    std::size_t slot = 0;
    for (std::string_view candidate : names) {
      if (candidate == key) break;
      ++slot;
    }
    if (slot == count) fail(std::string("got an unexpected keyword argument '") + key + "'");
    if (out[slot] != nullptr) fail(std::string("got multiple values for argument '") + key + "'");
    // In a vectorcall the keyword values follow the positional ones in the order of kwnames. For
    // f(1, b=2) nargs is 1, so b is args[1] and goes to the slot of "b".
    out[slot] = args[nargs + k];
  }
  // A first pass that allocates nothing; the list of names is built only when something is
  // missing.
  bool complete = true;
  for (std::size_t i = 0; i < required && i < count; ++i) complete = complete && out[i] != nullptr;
  if (complete) return;
  std::vector<std::string> missing;
  std::size_t i = 0;
  for (std::string_view n : names) {
    if (i < required && out[i] == nullptr) missing.emplace_back(n);
    ++i;
  }
  fail("missing " + std::to_string(missing.size()) + " required positional argument" + (missing.size() == 1 ? "" : "s") +
       ": " + quoted_list(missing));
}

// Walks the dict as it is now, so functions and classes added to the module later are not covered.
void install_argument_errors(pybind11::module_ module) {
  ensure_dispatcher();
  PyObject* dict = PyModule_GetDict(module.ptr());
  PyObject *key = nullptr, *value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (PyType_Check(value)) patch_class(value);
    else patch(value);
  }
}

}  // namespace rudivir::python
