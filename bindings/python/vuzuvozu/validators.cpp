// Field validators, their error record, the validation layer and the cross-field rule
// record. The checks themselves are the engine's; this file converts arguments and
// answers, and builds the custom rule's call into Python.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/debug_text.h"
#include "core/float_format.h"
#include "dudirar_evuvozaz/validation.h"
#include "dudirar_evuvozaz/validators.h"
#include "toolkit/binding.h"
#include "vuzuvozu/data_rules.h"

namespace rudivir::python::vuzuvozu {

namespace dz = dudirar_evuvozaz;

namespace {

struct FieldErrorObject {
  std::string field;
  std::string message;
  std::string validator;
};

template <typename Engine>
struct ValidatorObject {
  Engine engine;
};

struct PatternObject {
  dz::PatternValidator engine;
  std::string pattern;
};

struct LayerObject {
  dz::ValidationLayer layer;
  mutable BorrowFlag borrow;
};

struct CrossFieldObject {
  std::string field_a;
  std::string field_b;
  std::string comparison;
  std::string message;
};

ClassType field_error_class{"FieldValidationError"};
ClassType email_class{"EmailValidator"};
ClassType url_class{"UrlValidator"};
ClassType uuid_class{"UuidValidator"};
ClassType phone_class{"PhoneValidator"};
ClassType length_class{"LengthValidator"};
ClassType range_class{"RangeValidator"};
ClassType pattern_class{"PatternValidator"};
ClassType layer_class{"ValidationLayer"};
ClassType cross_class{"CrossFieldRule"};

std::string quoted(std::string_view text) {
  std::string out;
  core::append_debug_str(out, text);
  return out;
}

std::string optional_number(const std::optional<double>& value) {
  return value ? core::display_float(*value) : std::string("None");
}

py::object to_python(dz::FieldValidation result) {
  if (!result) return py::none();
  field_error_class.get();
  return py::cast(FieldErrorObject{std::move(result->field), std::move(result->message), std::move(result->validator)});
}

// validate(field_name, value) for the validators that judge texts.
template <typename Object>
void def_text_validate(py::class_<Object>& cls, const char* doc) {
  cls.def(
      "validate",
      [](const Object& self, py::handle field_name, py::handle value) {
        const std::string_view field = argument("field_name", [&] { return extract_str(field_name); });
        const std::string_view text = argument("value", [&] { return extract_str(value); });
        return to_python(self.engine.validate(field, core::Value(text)));
      },
      py::arg("field_name"), py::arg("value"), signature_doc("validate", "self, field_name, value", doc).c_str());
}

template <typename Engine>
py::handle stateless_validator(py::module_ module, ClassType& cell, const char* name, const char* doc,
                               const char* validate_doc) {
  return cell.get_or_create([&] {
    DocOptions options;
    using Object = ValidatorObject<Engine>;
    py::class_<Object> cls(module, cell.name(), signature_doc(cell.name(), "", doc).c_str(), py::is_final());
    cls.def(py::init([] { return Object{}; }), signature_doc("__init__", "self").c_str());
    def_text_validate(cls, validate_doc);
    cls.def_property_readonly(
        "name", [name](const Object&) { return to_py_str(name); }, "The validator's name in its errors.");
    const std::string repr = std::string(cell.name()) + "()";
    cls.def(
        "__repr__", [repr](const Object&) { return to_py_str(repr); }, signature_doc("__repr__", "self, /").c_str());
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

// The outcome of a custom rule's callable: nothing when it answered True.
std::optional<std::string> run_custom(const py::object& callable, std::string_view field, const std::string& message,
                                      const core::Value& value) {
  py::gil_scoped_acquire gil;
  py::object argument_object;
  try {
    argument_object = json_value_to_py(value);
  } catch (py::error_already_set& error) {
    return fmt::format("custom rule on '{}': value not convertible ({})", field, render_python_error(error.value()));
  }
  PyObject* raw = PyObject_CallOneArg(callable.ptr(), argument_object.ptr());
  if (raw == nullptr) {
    py::error_already_set error;
    return fmt::format("custom rule on '{}' raised: {}", field, render_python_error(error.value()));
  }
  py::object result = py::reinterpret_steal<py::object>(raw);
  if (raw == Py_True) return std::nullopt;
  if (raw == Py_False) return message;
  // A NumPy boolean scalar counts as a boolean; anything else is refused by name.
  try {
    if (!PyLong_Check(raw) && result.is_none() == false) {
      const bool truth = extract_bool(result);
      return truth ? std::nullopt : std::optional<std::string>(message);
    }
  } catch (py::error_already_set&) {
  }
  PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(raw)), "__name__");
  std::string shown = "<unknown>";
  if (name != nullptr && PyUnicode_Check(name)) {
    Py_ssize_t size = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(name, &size)) shown.assign(text, static_cast<std::size_t>(size));
  }
  Py_XDECREF(name);
  PyErr_Clear();
  return fmt::format("custom rule on '{}' returned {}, expected bool", field, shown);
}

dz::ValidationRule rule_from(std::string_view rule_type, py::handle value) {
  if (rule_type == "min_length" || rule_type == "max_length") {
    const std::uint64_t n = argument("value", [&] { return extract_u64(value); });
    return rule_type == "min_length" ? dz::ValidationRule::min_length(n) : dz::ValidationRule::max_length(n);
  }
  if (rule_type == "pattern") {
    return dz::ValidationRule::pattern(std::string(argument("value", [&] { return extract_str(value); })));
  }
  if (rule_type == "range") {
    if (!PyList_Check(value.ptr())) throw_python(PyExc_TypeError, "range rule value must be a list [min, max]");
    if (PyList_GET_SIZE(value.ptr()) != 2) {
      throw_python(PyExc_ValueError, "range rule value must be a list [min, max] with exactly 2 elements");
    }
    const double lo = argument("value", [&] { return extract_f64(PyList_GET_ITEM(value.ptr(), 0)); });
    const double hi = argument("value", [&] { return extract_f64(PyList_GET_ITEM(value.ptr(), 1)); });
    return dz::ValidationRule::range(lo, hi);
  }
  if (rule_type == "one_of") {
    if (!PyList_Check(value.ptr())) throw_python(PyExc_TypeError, "one_of rule value must be a list of strings");
    std::vector<std::string> allowed;
    const Py_ssize_t size = PyList_GET_SIZE(value.ptr());
    allowed.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
      allowed.emplace_back(argument("value", [&] { return extract_str(PyList_GET_ITEM(value.ptr(), i)); }));
    }
    return dz::ValidationRule::one_of(std::move(allowed));
  }
  throw_python(PyExc_ValueError,
               fmt::format("unknown rule type: '{}'. Valid types: min_length, max_length, pattern, range, one_of",
                           rule_type));
}

}  // namespace

py::handle field_validation_error_type(py::module_ module) {
  return field_error_class.get_or_create([&] {
    DocOptions options;
    py::class_<FieldErrorObject> cls(
        module, field_error_class.name(),
        signature_doc("FieldValidationError", "field, message, validator",
                      "A failed field check: the field, the reason and the validator's name.")
            .c_str(),
        py::is_final());
    cls.def(py::init([](py::handle field, py::handle message, py::handle validator) {
              return FieldErrorObject{argument("field", [&] { return extract_string(field); }),
                                      argument("message", [&] { return extract_string(message); }),
                                      argument("validator", [&] { return extract_string(validator); })};
            }),
            py::arg("field"), py::arg("message"), py::arg("validator"),
            signature_doc("__init__", "self, field, message, validator").c_str());
    cls.def_property_readonly(
        "field", [](const FieldErrorObject& self) { return to_py_str(self.field); }, "The field name.");
    cls.def_property_readonly(
        "message", [](const FieldErrorObject& self) { return to_py_str(self.message); }, "Why the value failed.");
    cls.def_property_readonly(
        "validator", [](const FieldErrorObject& self) { return to_py_str(self.validator); },
        "The name of the validator that failed.");
    cls.def(
        "__str__",
        [](const FieldErrorObject& self) {
          return to_py_str(dz::FieldValidationError{self.field, self.message, self.validator}.display());
        },
        signature_doc("__str__", "self, /").c_str());
    cls.def(
        "__repr__",
        [](const FieldErrorObject& self) {
          return to_py_str(ReprBuilder("FieldValidationError")
                               .str("field", self.field)
                               .str("message", self.message)
                               .str("validator", self.validator)
                               .finish());
        },
        signature_doc("__repr__", "self, /").c_str());
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

py::handle email_validator_type(py::module_ module) {
  return stateless_validator<dz::EmailValidator>(
      module, email_class, "email", "Checks that a text is an e-mail address with a dotted domain.",
      "None when `value` is an e-mail address, else a FieldValidationError.");
}

py::handle url_validator_type(py::module_ module) {
  return stateless_validator<dz::UrlValidator>(module, url_class, "url",
                                               "Checks that a text is an http:// or https:// URL with a host.",
                                               "None when `value` is a URL, else a FieldValidationError.");
}

py::handle uuid_validator_type(py::module_ module) {
  return stateless_validator<dz::UuidValidator>(module, uuid_class, "uuid",
                                                "Checks that a text is a UUID in 8-4-4-4-12 hex form.",
                                                "None when `value` is a UUID, else a FieldValidationError.");
}

py::handle phone_validator_type(py::module_ module) {
  return stateless_validator<dz::PhoneValidator>(
      module, phone_class, "phone", "Checks that a text is an international phone number: +, then 7 to 15 digits.",
      "None when `value` is an international phone number, else a FieldValidationError.");
}

py::handle length_validator_type(py::module_ module) {
  return length_class.get_or_create([&] {
    DocOptions options;
    using Object = ValidatorObject<dz::LengthValidator>;
    py::class_<Object> cls(module, length_class.name(),
                           signature_doc("LengthValidator", "min=None, max=None",
                                         "Checks a text's length in characters against inclusive bounds.")
                               .c_str(),
                           py::is_final());
    cls.def(py::init([](py::handle min, py::handle max) {
              Object object;
              object.engine.min = argument("min", [&] { return extract_optional(min, extract_u64); });
              object.engine.max = argument("max", [&] { return extract_optional(max, extract_u64); });
              return object;
            }),
            py::arg("min") = py::none(), py::arg("max") = py::none(),
            signature_doc("__init__", "self, min=None, max=None").c_str());
    def_text_validate(cls, "None when the length of `value` is within the bounds, else a FieldValidationError.");
    cls.def_property_readonly(
        "name", [](const Object&) { return to_py_str("length"); }, "The validator's name in its errors.");
    cls.def_property_readonly(
        "min", [](const Object& self) -> py::object { return self.engine.min ? py::object(py::int_(*self.engine.min)) : py::none(); },
        "The least length, or None.");
    cls.def_property_readonly(
        "max", [](const Object& self) -> py::object { return self.engine.max ? py::object(py::int_(*self.engine.max)) : py::none(); },
        "The greatest length, or None.");
    cls.def(
        "__repr__",
        [](const Object& self) {
          auto bound = [](const std::optional<std::size_t>& b) { return b ? std::to_string(*b) : std::string("None"); };
          return to_py_str(fmt::format("LengthValidator(min={}, max={})", bound(self.engine.min), bound(self.engine.max)));
        },
        signature_doc("__repr__", "self, /").c_str());
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

py::handle range_validator_type(py::module_ module) {
  return range_class.get_or_create([&] {
    DocOptions options;
    using Object = ValidatorObject<dz::RangeValidator>;
    py::class_<Object> cls(
        module, range_class.name(),
        signature_doc("RangeValidator", "min=None, max=None", "Checks a finite number against inclusive bounds.").c_str(),
        py::is_final());
    cls.def(py::init([](py::handle min, py::handle max) {
              Object object;
              object.engine.min = argument("min", [&] { return extract_optional(min, extract_f64); });
              object.engine.max = argument("max", [&] { return extract_optional(max, extract_f64); });
              return object;
            }),
            py::arg("min") = py::none(), py::arg("max") = py::none(),
            signature_doc("__init__", "self, min=None, max=None").c_str());
    cls.def(
        "validate",
        [](const Object& self, py::handle field_name, py::handle value) {
          const std::string_view field = argument("field_name", [&] { return extract_str(field_name); });
          const double number = argument("value", [&] { return extract_f64(value); });
          return to_python(self.engine.validate(field, core::Value(number)));
        },
        py::arg("field_name"), py::arg("value"),
        signature_doc("validate", "self, field_name, value",
                      "None when `value` is finite and within the bounds, else a FieldValidationError.")
            .c_str());
    cls.def_property_readonly(
        "name", [](const Object&) { return to_py_str("range"); }, "The validator's name in its errors.");
    cls.def_property_readonly(
        "min",
        [](const Object& self) -> py::object { return self.engine.min ? py::object(py::float_(*self.engine.min)) : py::none(); },
        "The least value, or None.");
    cls.def_property_readonly(
        "max",
        [](const Object& self) -> py::object { return self.engine.max ? py::object(py::float_(*self.engine.max)) : py::none(); },
        "The greatest value, or None.");
    cls.def(
        "__repr__",
        [](const Object& self) {
          return to_py_str(fmt::format("RangeValidator(min={}, max={})", optional_number(self.engine.min),
                                       optional_number(self.engine.max)));
        },
        signature_doc("__repr__", "self, /").c_str());
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

py::handle pattern_validator_type(py::module_ module) {
  return pattern_class.get_or_create([&] {
    DocOptions options;
    py::class_<PatternObject> cls(
        module, pattern_class.name(),
        signature_doc("PatternValidator", "pattern",
                      "Checks that a regular expression matches somewhere in a text (linear-time matching).")
            .c_str(),
        py::is_final());
    cls.def(py::init([](py::handle pattern) {
              std::string text(argument("pattern", [&] { return extract_str(pattern); }));
              auto compiled = dz::PatternValidator::create(text);
              // The engine's own diagnosis stays out of the message.
              if (!compiled) throw_python(PyExc_ValueError, fmt::format("invalid regular expression: '{}'", text));
              return PatternObject{std::move(*compiled), std::move(text)};
            }),
            py::arg("pattern"), signature_doc("__init__", "self, pattern").c_str());
    cls.def(
        "validate",
        [](const PatternObject& self, py::handle field_name, py::handle value) {
          const std::string_view field = argument("field_name", [&] { return extract_str(field_name); });
          const std::string_view text = argument("value", [&] { return extract_str(value); });
          return to_python(self.engine.validate(field, core::Value(text)));
        },
        py::arg("field_name"), py::arg("value"),
        signature_doc("validate", "self, field_name, value",
                      "None when the pattern matches somewhere in `value`, else a FieldValidationError.")
            .c_str());
    cls.def_property_readonly(
        "name", [](const PatternObject&) { return to_py_str("pattern"); }, "The validator's name in its errors.");
    cls.def_property_readonly(
        "pattern", [](const PatternObject& self) { return to_py_str(self.pattern); }, "The pattern as given.");
    cls.def(
        "__repr__",
        [](const PatternObject& self) { return to_py_str("PatternValidator(pattern=" + quoted(self.pattern) + ")"); },
        signature_doc("__repr__", "self, /").c_str());
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

py::handle validation_layer_type(py::module_ module) {
  return layer_class.get_or_create([&] {
    DocOptions options;
    py::class_<LayerObject> cls(module, layer_class.name(),
                                signature_doc("ValidationLayer", "",
                                              "Per-model field rules, checked against a record before it is written.\n"
                                              "Checking returns a list of error dicts; it never raises for bad data.")
                                    .c_str(),
                                py::is_final());
    cls.def(py::init([] { return std::make_unique<LayerObject>(); }), signature_doc("__init__", "self").c_str());
    cls.def(
        "add_rule",
        [](LayerObject& self, py::handle model, py::handle field, py::handle rule_type, py::handle value) {
          const std::string_view model_name = argument("model", [&] { return extract_str(model); });
          const std::string_view field_name = argument("field", [&] { return extract_str(field); });
          const std::string_view type = argument("rule_type", [&] { return extract_str(rule_type); });
          ExclusiveBorrow borrow(self.borrow);
          dz::ValidationRule rule = rule_from(type, value);
          self.layer.add_rule(model_name, field_name, std::move(rule));
        },
        py::arg("model"), py::arg("field"), py::arg("rule_type"), py::arg("value"),
        signature_doc("add_rule", "self, model, field, rule_type, value",
                      "Adds a min_length, max_length, pattern, range or one_of rule to a field.")
            .c_str());
    cls.def(
        "add_custom_rule",
        [](LayerObject& self, py::handle model, py::handle field, py::handle callable, py::handle error_message) {
          const std::string_view model_name = argument("model", [&] { return extract_str(model); });
          std::string field_name(argument("field", [&] { return extract_str(field); }));
          std::string message(argument("error_message", [&] { return extract_str(error_message); }));
          if (PyCallable_Check(callable.ptr()) == 0) {
            throw_python(PyExc_TypeError,
                         fmt::format("add_custom_rule: `callable` must be callable, got {}", type_name(callable)));
          }
          ExclusiveBorrow borrow(self.borrow);
          auto check = [function = py::reinterpret_borrow<py::object>(callable), field_name,
                        message = std::move(message)](const core::Value& value) {
            return run_custom(function, field_name, message, value);
          };
          self.layer.add_rule(model_name, field_name, dz::ValidationRule::custom("custom", std::move(check)));
        },
        py::arg("model"), py::arg("field"), py::arg("callable"), py::arg("error_message") = "custom validation failed",
        signature_doc("add_custom_rule", "self, model, field, callable, error_message=\"custom validation failed\"",
                      "Adds a rule that calls `callable(value)`; anything but True fails the value.")
            .c_str());
    cls.def(
        "validate",
        [](const LayerObject& self, py::handle model, py::handle data) {
          const std::string_view model_name = argument("model", [&] { return extract_str(model); });
          py::dict dict = argument("data", [&] { return extract_dict(data); });
          SharedBorrow borrow(self.borrow);
          const core::ValueMap record = py_dict_to_framework_map(dict);
          py::list out;
          for (const dz::ValidationError& error : self.layer.validate_fields(model_name, record)) {
            py::dict item;
            item["field"] = to_py_str(error.field);
            item["rule"] = to_py_str(error.rule);
            item["message"] = to_py_str(error.message);
            out.append(std::move(item));
          }
          return out;
        },
        py::arg("model"), py::arg("data"),
        signature_doc("validate", "self, model, data",
                      "The errors of `data` against the model's rules, as dicts with field, rule and message.")
            .c_str());
    cls.def(
        "has_rules",
        [](const LayerObject& self, py::handle model) {
          const std::string_view model_name = argument("model", [&] { return extract_str(model); });
          SharedBorrow borrow(self.borrow);
          return self.layer.has_rules(model_name);
        },
        py::arg("model"), signature_doc("has_rules", "self, model", "Whether any rule was added for the model.").c_str());
    cls.def(
        "rule_count",
        [](const LayerObject& self, py::handle model) {
          const std::string_view model_name = argument("model", [&] { return extract_str(model); });
          SharedBorrow borrow(self.borrow);
          return self.layer.rule_count(model_name);
        },
        py::arg("model"),
        signature_doc("rule_count", "self, model", "The number of rules added for the model, over all its fields.")
            .c_str());
    cls.def(
        "__repr__", [](const LayerObject&) { return to_py_str("ValidationLayer()"); },
        signature_doc("__repr__", "self, /").c_str());
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

py::handle cross_field_rule_type(py::module_ module) {
  return cross_class.get_or_create([&] {
    DocOptions options;
    py::class_<CrossFieldObject> cls(
        module, cross_class.name(),
        signature_doc("CrossFieldRule", "field_a, field_b, comparison, message",
                      "A named relation between two fields of a model (lt, lte, gt, gte, eq, neq), kept as text.")
            .c_str(),
        py::is_final());
    cls.def(py::init([](py::handle field_a, py::handle field_b, py::handle comparison, py::handle message) {
              return CrossFieldObject{argument("field_a", [&] { return extract_string(field_a); }),
                                      argument("field_b", [&] { return extract_string(field_b); }),
                                      argument("comparison", [&] { return extract_string(comparison); }),
                                      argument("message", [&] { return extract_string(message); })};
            }),
            py::arg("field_a"), py::arg("field_b"), py::arg("comparison"), py::arg("message"),
            signature_doc("__init__", "self, field_a, field_b, comparison, message").c_str());
    cls.def_property_readonly(
        "field_a", [](const CrossFieldObject& self) { return to_py_str(self.field_a); }, "The first field.");
    cls.def_property_readonly(
        "field_b", [](const CrossFieldObject& self) { return to_py_str(self.field_b); }, "The second field.");
    cls.def_property_readonly(
        "comparison", [](const CrossFieldObject& self) { return to_py_str(self.comparison); }, "The relation's name.");
    cls.def_property_readonly(
        "message", [](const CrossFieldObject& self) { return to_py_str(self.message); }, "The error message.");
    cls.def(
        "__repr__",
        [](const CrossFieldObject& self) {
          return to_py_str(fmt::format("CrossFieldRule({} {} {}, message={})", self.field_a, self.comparison,
                                       self.field_b, quoted(self.message)));
        },
        signature_doc("__repr__", "self, /").c_str());
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

}  // namespace rudivir::python::vuzuvozu
