#include "vuzuvozu/express_values.h"

#include <array>
#include <memory>
#include <string_view>
#include <utility>

#include "core/debug_text.h"
#include "toolkit/binding.h"
#include "toolkit/sequence.h"
#include "vuzuvozu/clearance.h"

namespace rudivir::python::vuzuvozu {

namespace dz = dudirar_evuvozaz;

namespace {

struct FilterObject {
  dz::FilterCondition value;
};
struct AggregateOpObject {
  dz::AggregateFunction value;
};
struct SpecObject {
  dz::AggregateSpec value;
};
struct WriteScopeObject {
  dz::WriteScope value;
  BorrowFlag borrow;
};

ClassType filter_class{"FilterCondition"};
ClassType op_class{"AggregateOp"};
ClassType spec_class{"AggregateSpec"};
ClassType scope_class{"WriteScope"};

struct OperatorText {
  std::string_view text;
  dz::FilterOp op;
  bool is_null;
};
constexpr std::array<OperatorText, 16> kOperatorTexts{{
    {"eq", dz::FilterOp::Eq, true},       {"==", dz::FilterOp::Eq, true},      {"=", dz::FilterOp::Eq, true},
    {"ne", dz::FilterOp::Ne, true},       {"!=", dz::FilterOp::Ne, true},      {"<>", dz::FilterOp::Ne, true},
    {"gt", dz::FilterOp::Gt, true},       {">", dz::FilterOp::Gt, true},       {"gte", dz::FilterOp::Gte, true},
    {">=", dz::FilterOp::Gte, true},      {"lt", dz::FilterOp::Lt, true},      {"<", dz::FilterOp::Lt, true},
    {"lte", dz::FilterOp::Lte, true},     {"<=", dz::FilterOp::Lte, true},     {"like", dz::FilterOp::Like, true},
    {"in", dz::FilterOp::In, true},
}};

std::string_view operator_name(const dz::FilterCondition& c) {
  switch (c.op) {
    case dz::FilterOp::Eq: return "eq";
    case dz::FilterOp::Ne: return "ne";
    case dz::FilterOp::Gt: return "gt";
    case dz::FilterOp::Gte: return "gte";
    case dz::FilterOp::Lt: return "lt";
    case dz::FilterOp::Lte: return "lte";
    case dz::FilterOp::Like: return "like";
    case dz::FilterOp::In: return "in";
    case dz::FilterOp::IsNull: return c.is_null ? "is_null" : "is_not_null";
  }
  return "eq";
}

std::string quoted(std::string_view text) {
  std::string out;
  core::append_debug_str(out, text);
  return out;
}

constexpr std::array<std::string_view, 5> kOpNames{"count", "sum", "avg", "min", "max"};

py::object new_filter(dz::FilterCondition c) {
  return py::cast(FilterObject{std::move(c)}, py::return_value_policy::move);
}

std::string column_arg(py::handle column) {
  return std::string(argument("column", [&] { return extract_str(column); }));
}

// One shorthand: a single operand, whatever its type.
template <dz::FilterOp Op>
void def_single(py::class_<FilterObject>& cls, const char* name, const char* operand) {
  const std::string doc = std::string(name) + "(column, " + operand + ")\n--\n\nShorthand: FilterCondition." + name +
                          "(column, " + operand + ")";
  cls.def_static(
      name,
      [](py::handle column, py::handle value) {
        dz::FilterCondition c;
        c.column = column_arg(column);
        c.op = Op;
        c.values.push_back(py_any_to_framework_value(value));
        return new_filter(std::move(c));
      },
      py::arg("column"), py::arg(operand), doc.c_str());
}

py::object new_op(dz::AggregateFunction f) { return py::cast(AggregateOpObject{f}, py::return_value_policy::move); }

std::string spec_text(const dz::AggregateSpec& s) {
  std::string out = "AggregateSpec(op=";
  out += dz::aggregate_function_name(s.function);
  out += ", field=" + quoted(s.field);
  if (s.alias) out += ", alias=" + quoted(*s.alias);
  out += ')';
  return out;
}

// A required text key of from_dict's argument.
std::optional<py::object> dict_item(py::handle dict, const char* key) {
  PyObject* item = PyDict_GetItemWithError(dict.ptr(), py::str(key).ptr());
  if (item == nullptr) {
    if (PyErr_Occurred()) throw_current();
    return std::nullopt;
  }
  return py::reinterpret_borrow<py::object>(item);
}

}  // namespace

py::handle filter_condition_type(py::module_ module) {
  return filter_class.get_or_create([&] {
    DocOptions options;
    py::class_<FilterObject> cls(module, filter_class.name(),
                                 signature_doc("FilterCondition", "column, operator, value=None",
                                               "A single query filter condition.\n\n"
                                               "A list value gives one operand per item; any other value one operand.")
                                     .c_str());
    cls.def(py::init([](py::handle column, py::handle op, py::handle value) {
              dz::FilterCondition c;
              c.column = column_arg(column);
              const std::string_view text = argument("operator", [&] { return extract_str(op); });
              if (text == "is_null" || text == "is_not_null") {
                c.op = dz::FilterOp::IsNull;
                c.is_null = text == "is_null";
              } else {
                bool found = false;
                for (const auto& t : kOperatorTexts) {
                  if (t.text == text) {
                    c.op = t.op;
                    found = true;
                    break;
                  }
                }
                if (!found) throw_python(PyExc_ValueError, "unknown filter operator: " + quoted(text));
              }
              if (!value.is_none()) {
                if (PyList_Check(value.ptr())) {
                  const Py_ssize_t n = PyList_GET_SIZE(value.ptr());
                  for (Py_ssize_t i = 0; i < n; ++i) c.values.push_back(py_any_to_framework_value(PyList_GET_ITEM(value.ptr(), i)));
                } else if (PyTuple_Check(value.ptr())) {
                  // A tuple is one operand, an array.
                  c.values.push_back(py_any_to_framework_value(py::reinterpret_steal<py::object>(checked(PySequence_List(value.ptr())))));
                } else {
                  c.values.push_back(py_any_to_framework_value(value));
                }
              }
              return std::make_unique<FilterObject>(FilterObject{std::move(c)});
            }),
            py::arg("column"), py::arg("operator"), py::arg("value") = py::none(),
            signature_doc("__init__", "self, column, operator, value=None").c_str());
    cls.def_property_readonly(
        "column", [](const FilterObject& self) { return to_py_str(self.value.column); }, "The column tested.");
    cls.def_property_readonly(
        "operator", [](const FilterObject& self) { return to_py_str(operator_name(self.value)); },
        "The operator's canonical name.");
    def_single<dz::FilterOp::Eq>(cls, "eq", "value");
    def_single<dz::FilterOp::Ne>(cls, "ne", "value");
    def_single<dz::FilterOp::Gt>(cls, "gt", "value");
    def_single<dz::FilterOp::Gte>(cls, "gte", "value");
    def_single<dz::FilterOp::Lt>(cls, "lt", "value");
    def_single<dz::FilterOp::Lte>(cls, "lte", "value");
    def_single<dz::FilterOp::Like>(cls, "like", "pattern");
    cls.def_static(
        "in_list",
        [](py::handle column, py::handle values) {
          dz::FilterCondition c;
          c.column = column_arg(column);
          c.op = dz::FilterOp::In;
          argument("values", [&] {
            if (!PyList_Check(values.ptr())) throw_not_instance(values, "list");
          });
          const Py_ssize_t n = PyList_GET_SIZE(values.ptr());
          c.values.reserve(static_cast<std::size_t>(n));
          for (Py_ssize_t i = 0; i < n; ++i) c.values.push_back(py_any_to_framework_value(PyList_GET_ITEM(values.ptr(), i)));
          return new_filter(std::move(c));
        },
        py::arg("column"), py::arg("values"),
        "in_list(column, values)\n--\n\nShorthand: FilterCondition.in_list(column, values)");
    for (const bool is_null : {true, false}) {
      const char* name = is_null ? "is_null" : "is_not_null";
      const std::string doc =
          std::string(name) + "(column)\n--\n\nShorthand: FilterCondition." + name + "(column)";
      cls.def_static(
          name,
          [is_null](py::handle column) {
            dz::FilterCondition c;
            c.column = column_arg(column);
            c.op = dz::FilterOp::IsNull;
            c.is_null = is_null;
            return new_filter(std::move(c));
          },
          py::arg("column"), doc.c_str());
    }
    cls.def(
        "__repr__",
        [](const FilterObject& self) {
          std::string out = "FilterCondition(" + quoted(self.value.column) + ", " + quoted(operator_name(self.value)) + ", [";
          for (std::size_t i = 0; i < self.value.values.size(); ++i) {
            if (i) out += ", ";
            self.value.values[i].append_debug(out);
          }
          out += "])";
          return to_py_str(out);
        },
        signature_doc("__repr__", "self, /").c_str());
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

py::handle aggregate_op_type(py::module_ module) {
  return op_class.get_or_create([&] {
    DocOptions options;
    py::class_<AggregateOpObject> cls(module, op_class.name(), "Aggregate operation type for grouped queries.",
                                      py::is_final());
    for (std::size_t i = 0; i < kOpNames.size(); ++i) {
      const auto f = static_cast<dz::AggregateFunction>(i);
      const std::string name(kOpNames[i]);
      cls.def_static(
          name.c_str(), [f] { return new_op(f); },
          signature_doc(name, "", "The " + std::string(dz::aggregate_function_name(f)) + " aggregate.").c_str());
    }
    auto text = [](const AggregateOpObject& self) {
      return to_py_str("AggregateOp." + std::string(kOpNames[static_cast<std::size_t>(self.value)]));
    };
    cls.def("__repr__", text, signature_doc("__repr__", "self, /").c_str());
    cls.def("__str__", text, signature_doc("__str__", "self, /").c_str());
    set_class_module(cls, "builtins");
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

py::handle aggregate_spec_type(py::module_ module) {
  return spec_class.get_or_create([&] {
    DocOptions options;
    py::class_<SpecObject> cls(module, spec_class.name(),
                               signature_doc("AggregateSpec", "op, field, alias=None",
                                             "Specification for a single aggregate column in a query.\n\n"
                                             "Without an alias the result column is the operation's name, an\n"
                                             "underscore and the field (sum_amount), or count_star for \"*\".")
                                   .c_str());
    cls.def(py::init([](py::handle op, py::handle field, py::handle alias) {
              dz::AggregateSpec s;
              s.function = argument("op", [&] {
                check_instance(op, op_class.get(), "AggregateOp");
                return op.cast<const AggregateOpObject&>().value;
              });
              s.field = std::string(argument("field", [&] { return extract_str(field); }));
              if (!alias.is_none()) s.alias = std::string(argument("alias", [&] { return extract_str(alias); }));
              return std::make_unique<SpecObject>(SpecObject{std::move(s)});
            }),
            py::arg("op"), py::arg("field"), py::arg("alias") = py::none(),
            signature_doc("__init__", "self, op, field, alias=None").c_str());
    cls.def_property_readonly(
        "op", [](const SpecObject& self) { return new_op(self.value.function); }, "The aggregate operation.");
    cls.def_property_readonly(
        "field", [](const SpecObject& self) { return to_py_str(self.value.field); }, "The aggregated column, or \"*\".");
    cls.def_property_readonly(
        "alias",
        [](const SpecObject& self) -> py::object {
          if (!self.value.alias) return py::none();
          return to_py_str(*self.value.alias);
        },
        "The result column's name, or None for the default.");
    cls.def_static(
        "from_dict",
        [](py::handle dict) {
          argument("dict", [&] {
            if (!PyDict_Check(dict.ptr())) throw_not_instance(dict, "PyDict");
          });
          auto op = dict_item(dict, "op");
          if (!op) throw_python(PyExc_ValueError, "AggregateSpec dict missing required key 'op'");
          const std::string op_text(extract_str(*op));
          auto field = dict_item(dict, "field");
          if (!field) throw_python(PyExc_ValueError, "AggregateSpec dict missing required key 'field'");
          dz::AggregateSpec s;
          s.field = std::string(extract_str(*field));
          if (auto alias = dict_item(dict, "alias")) s.alias = std::string(extract_str(*alias));
          bool found = false;
          for (std::size_t i = 0; i < kOpNames.size(); ++i) {
            if (kOpNames[i] == op_text) {
              s.function = static_cast<dz::AggregateFunction>(i);
              found = true;
            }
          }
          if (!found) {
            throw_python(PyExc_ValueError,
                         "unknown aggregate op: " + quoted(op_text) + " (expected count/sum/avg/min/max)");
          }
          return py::cast(SpecObject{std::move(s)}, py::return_value_policy::move);
        },
        py::arg("dict"),
        "from_dict(dict)\n--\n\n"
        "Create an AggregateSpec from a dict.\n\n"
        "Keys:\n"
        "    \"op\" (required): one of \"count\", \"sum\", \"avg\", \"min\", \"max\".\n"
        "    \"field\" (required): a column name, or \"*\".\n"
        "    \"alias\" (optional): the result column alias.\n\n"
        "Example:\n"
        "    AggregateSpec.from_dict({\"op\": \"sum\", \"field\": \"amount\", \"alias\": \"total\"})");
    auto text = [](const SpecObject& self) { return to_py_str(spec_text(self.value)); };
    cls.def("__repr__", text, signature_doc("__repr__", "self, /").c_str());
    cls.def("__str__", text, signature_doc("__str__", "self, /").c_str());
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

py::handle write_scope_type(py::module_ module) {
  return scope_class.get_or_create([&] {
    DocOptions options;
    py::class_<WriteScopeObject> cls(
        module, scope_class.name(),
        signature_doc("WriteScope", "tenant_id=None, classification=None",
                      "The write-path scoping dimensions a caller declares for a row written through the\n"
                      "*_scoped methods: the owning tenant (multi-tenant models) and the row's\n"
                      "classification (row-classified models). A future dimension extends this class,\n"
                      "not the method surface: each _scoped method takes one WriteScope.")
            .c_str());
    cls.def(py::init([](py::handle tenant_id, py::handle classification) {
              auto out = std::make_unique<WriteScopeObject>();
              if (!tenant_id.is_none()) {
                out->value.tenant_id = std::string(argument("tenant_id", [&] { return extract_str(tenant_id); }));
              }
              if (!classification.is_none()) out->value.classification = classification_arg("classification", classification);
              return out;
            }),
            py::arg("tenant_id") = py::none(), py::arg("classification") = py::none(),
            signature_doc("__init__", "self, tenant_id=None, classification=None").c_str());
    cls.def_property_readonly(
        "tenant_id",
        [](const WriteScopeObject& self) -> py::object {
          if (!self.value.tenant_id) return py::none();
          return to_py_str(*self.value.tenant_id);
        },
        "The declared tenant id, if any.");
    cls.def_property_readonly(
        "classification",
        [](const WriteScopeObject& self) -> py::object {
          if (!self.value.classification) return py::none();
          return classification_to_py(*self.value.classification);
        },
        "The declared row classification, if any.");
    cls.def(
        "__repr__",
        [](const WriteScopeObject& self) {
          std::string out = "WriteScope(tenant_id=";
          out += self.value.tenant_id ? "Some(" + quoted(*self.value.tenant_id) + ")" : std::string("None");
          out += ", classification=";
          out += self.value.classification
                     ? "Some(" + quoted(dz::classification_name(*self.value.classification)) + ")"
                     : std::string("None");
          out += ')';
          return to_py_str(out);
        },
        signature_doc("__repr__", "self, /").c_str());
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

std::optional<std::vector<dz::FilterCondition>> filters_arg(const char* name, py::handle value) {
  if (value.is_none()) return std::nullopt;
  return required_filters_arg(name, value);
}

std::vector<dz::FilterCondition> required_filters_arg(const char* name, py::handle value) {
  return argument(name, [&] {
    std::vector<dz::FilterCondition> out;
    if (value.is_none()) throw_not_instance(value, "Sequence");
    for (const py::object& item : sequence_items(value)) {
      check_instance(item, filter_class.get(), "FilterCondition");
      out.push_back(item.cast<const FilterObject&>().value);
    }
    return out;
  });
}

std::vector<dz::AggregateSpec> specs_arg(const char* name, py::handle value) {
  return argument(name, [&] {
    std::vector<dz::AggregateSpec> out;
    for (const py::object& item : sequence_items(value)) {
      check_instance(item, spec_class.get(), "AggregateSpec");
      out.push_back(item.cast<const SpecObject&>().value);
    }
    return out;
  });
}

dz::WriteScope write_scope_arg(const char* name, py::handle value) {
  return argument(name, [&] {
    check_instance(value, scope_class.get(), "WriteScope");
    auto& scope = value.cast<WriteScopeObject&>();
    SharedBorrow hold(scope.borrow);
    return scope.value;
  });
}

}  // namespace rudivir::python::vuzuvozu
