#include "durability/schedule_classes.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "durability/internal/value_object.h"
#include "runtime/cron.h"
#include "toolkit/binding.h"

namespace rudivir::python::durability {
namespace {

using namespace internal;

using ScheduleObject = ValueObject<runtime::WorkflowSchedule>;

struct CronObject {
  CronObject(runtime::CronExpression e, std::string t) : expression(std::move(e)), text(std::move(t)) {}
  runtime::CronExpression expression;
  std::string text;  // as given
  BorrowFlag borrow;
};

struct SchedulerObject {
  runtime::Scheduler scheduler;
  BorrowFlag borrow;
};

ClassType workflow_schedule_class{"WorkflowSchedule"};
ClassType cron_expression_class{"CronExpression"};
ClassType scheduler_class{"Scheduler"};

std::string text_arg(const char* name, py::handle value) {
  return argument(name, [&] { return extract_string(value); });
}

std::string schedule_text(const runtime::WorkflowSchedule& s) {
  return "WorkflowSchedule(" + debug_quoted(s.schedule_id) + ", " + debug_quoted(s.cron_expr) +
         ", enabled=" + (s.enabled ? "true" : "false") + ")";
}

py::object define_workflow_schedule(py::module_ module) {
  DocOptions options;
  py::class_<ScheduleObject> cls(
      module, "WorkflowSchedule",
      signature_doc("WorkflowSchedule", "schedule_id, cron_expr, workflow_hash, enabled=True, inputs=None",
                    "A scheduled workflow execution definition.\n\n"
                    "Example: WorkflowSchedule(\"hourly\", \"0 0 * * * *\", \"abc123\")")
          .c_str());
  cls.def(py::init([](py::handle schedule_id, py::handle cron_expr, py::handle workflow_hash, py::handle enabled,
                      py::handle inputs) {
            runtime::WorkflowSchedule s;
            s.schedule_id = text_arg("schedule_id", schedule_id);
            s.cron_expr = text_arg("cron_expr", cron_expr);
            s.workflow_hash = text_arg("workflow_hash", workflow_hash);
            s.enabled = argument("enabled", [&] { return extract_bool(enabled); });
            if (!inputs.is_none()) {
              s.inputs = argument("inputs", [&] { return py_dict_to_json_object(extract_dict(inputs)); });
            }
            auto object = std::make_unique<ScheduleObject>();
            object->value = std::move(s);
            return object;
          }),
          py::arg("schedule_id"), py::arg("cron_expr"), py::arg("workflow_hash"), py::arg("enabled") = true,
          py::arg("inputs") = py::none(),
          signature_doc("__init__", "self, schedule_id, cron_expr, workflow_hash, enabled=True, inputs=None").c_str());
  using S = runtime::WorkflowSchedule;
  getter(cls, "schedule_id", "The schedule ID.", [](const S& s) { return to_py_str(s.schedule_id); });
  getter(cls, "cron_expr", "The cron expression.", [](const S& s) { return to_py_str(s.cron_expr); });
  getter(cls, "workflow_hash", "The workflow hash.", [](const S& s) { return to_py_str(s.workflow_hash); });
  getter(cls, "enabled", "Whether this schedule is enabled.", [](const S& s) { return py::bool_(s.enabled); });
  getter(cls, "inputs", "The inputs as a dict.", [](const S& s) { return json_object_to_py_dict(s.inputs); });
  repr(cls, schedule_text);
  cls.def(
      "__str__",
      [](ScheduleObject& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str(schedule_text(self.value));
      },
      signature_doc("__str__", "self").c_str());
  set_class_module(cls, "builtins");
  return py::object(cls);
}

py::object define_cron_expression(py::module_ module) {
  DocOptions options;
  py::class_<CronObject> cls(
      module, "CronExpression",
      signature_doc("CronExpression", "expr",
                    "A parsed cron expression for matching against timestamps.\n\n"
                    "Six fields: second minute hour day-of-month month day-of-week\n"
                    "(0-59, 0-59, 0-23, 1-31, 1-12, 0-6 with 0 = Sunday), e.g. \"0 */5 * * * *\".")
          .c_str());
  cls.def(py::init([](py::handle expr) {
            std::string text = text_arg("expr", expr);
            auto parsed = runtime::CronExpression::parse(text);
            if (!parsed) throw_python(PyExc_ValueError, parsed.error().to_string());
            return std::make_unique<CronObject>(std::move(*parsed), std::move(text));
          }),
          py::arg("expr"), signature_doc("__init__", "self, expr").c_str());
  cls.def(
      "matches",
      [](CronObject& self, py::handle sec, py::handle min, py::handle hour, py::handle day, py::handle month,
         py::handle dow) {
        auto u32 = [](const char* name, py::handle v) {
          return argument(name, [&] { return extract_int<std::uint32_t>(v); });
        };
        const std::uint32_t s = u32("sec", sec), mi = u32("min", min), h = u32("hour", hour), d = u32("day", day),
                            mo = u32("month", month), w = u32("dow", dow);
        SharedBorrow borrow(self.borrow);
        return self.expression.matches(s, mi, h, d, mo, w);
      },
      py::arg("sec"), py::arg("min"), py::arg("hour"), py::arg("day"), py::arg("month"), py::arg("dow"),
      signature_doc("matches", "self, sec, min, hour, day, month, dow",
                    "Whether the time components match the expression.")
          .c_str());
  cls.def(
      "__str__",
      [](CronObject& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str(self.text);
      },
      signature_doc("__str__", "self").c_str());
  cls.def(
      "__repr__",
      [](CronObject& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str("CronExpression(" + debug_quoted(self.text) + ")");
      },
      signature_doc("__repr__", "self").c_str());
  set_class_module(cls, "builtins");
  return py::object(cls);
}

std::size_t schedule_count(SchedulerObject& self) {
  SharedBorrow borrow(self.borrow);
  return self.scheduler.list_schedules().size();
}

py::object define_scheduler(py::module_ module) {
  DocOptions options;
  py::class_<SchedulerObject> cls(
      module, "Scheduler",
      signature_doc("Scheduler", "",
                    "A lightweight cron-based workflow scheduler.\n\n"
                    "Holds workflow schedules by id; when started it checks them against the\n"
                    "current time once per second.\n\n"
                    "Example: s = Scheduler(); s.add(WorkflowSchedule(\"hourly\", \"0 0 * * * *\", \"abc\"));\n"
                    "s.schedule_count() == 1")
          .c_str());
  cls.def(py::init([] { return std::make_unique<SchedulerObject>(); }), signature_doc("__init__", "self").c_str());
  cls.def(
      "add",
      [](SchedulerObject& self, py::handle schedule) {
        runtime::WorkflowSchedule s = extract_workflow_schedule_arg(schedule, "schedule");
        SharedBorrow borrow(self.borrow);
        auto added = self.scheduler.insert_schedule(std::move(s));
        if (!added) throw_python(PyExc_ValueError, "failed to add schedule: " + added.error().to_string());
      },
      py::arg("schedule"), signature_doc("add", "self, schedule", "Adds a workflow schedule.").c_str());
  cls.def(
      "remove",
      [](SchedulerObject& self, py::handle schedule_id) {
        std::string id = text_arg("schedule_id", schedule_id);
        SharedBorrow borrow(self.borrow);
        return self.scheduler.remove(id).has_value();
      },
      py::arg("schedule_id"),
      signature_doc("remove", "self, schedule_id", "Removes a schedule by its ID. Returns True if found and removed.")
          .c_str());
  cls.def(
      "set_enabled",
      [](SchedulerObject& self, py::handle schedule_id, py::handle enabled) {
        std::string id = text_arg("schedule_id", schedule_id);
        const bool on = argument("enabled", [&] { return extract_bool(enabled); });
        SharedBorrow borrow(self.borrow);
        auto done = self.scheduler.set_enabled(id, on);
        if (!done) throw_python(PyExc_ValueError, done.error().to_string());
      },
      py::arg("schedule_id"), py::arg("enabled"),
      signature_doc("set_enabled", "self, schedule_id, enabled", "Enables or disables a schedule.").c_str());
  cls.def("schedule_count", &schedule_count,
          signature_doc("schedule_count", "self", "Returns the number of registered schedules.").c_str());
  cls.def("__len__", &schedule_count, signature_doc("__len__", "self, /").c_str());
  cls.def(
      "list_schedules",
      [](SchedulerObject& self) {
        std::vector<runtime::WorkflowSchedule> schedules;
        {
          SharedBorrow borrow(self.borrow);
          schedules = self.scheduler.list_schedules();
        }
        py::list out(schedules.size());
        for (std::size_t i = 0; i < schedules.size(); ++i) out[i] = make_workflow_schedule(std::move(schedules[i]));
        return out;
      },
      signature_doc("list_schedules", "self", "Returns a list of all registered schedules.").c_str());
  cls.def(
      "stop",
      [](SchedulerObject& self) {
        SharedBorrow borrow(self.borrow);
        self.scheduler.stop();
      },
      signature_doc("stop", "self", "Stops the scheduler background task.").c_str());
  cls.def(
      "__repr__",
      [](SchedulerObject& self) { return to_py_str("Scheduler(schedules=" + std::to_string(schedule_count(self)) + ")"); },
      signature_doc("__repr__", "self").c_str());
  set_class_module(cls, "builtins");
  return py::object(cls);
}

}  // namespace

py::handle workflow_schedule_type(py::module_ module) {
  return workflow_schedule_class.get_or_create([&] { return define_workflow_schedule(module); });
}
py::handle cron_expression_type(py::module_ module) {
  return cron_expression_class.get_or_create([&] { return define_cron_expression(module); });
}
py::handle scheduler_type(py::module_ module) {
  return scheduler_class.get_or_create([&] { return define_scheduler(module); });
}

runtime::WorkflowSchedule extract_workflow_schedule_arg(py::handle object, std::string_view name) {
  return extract_value<runtime::WorkflowSchedule>(workflow_schedule_class, object, name);
}

py::object make_workflow_schedule(runtime::WorkflowSchedule schedule) {
  return make_object(workflow_schedule_class, std::move(schedule));
}

}  // namespace rudivir::python::durability
