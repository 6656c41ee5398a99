// WorkflowScheduler and WorkflowSchedulerBuilder: an in-memory cron schedule table
// with four administrative operations run on the process-wide scheduler pool, and
// the SchedulerError hierarchy.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/uuid.h"
#include "infra/common.h"
#include "registration.h"
#include "runtime/scheduler.h"

namespace rudivir::python {
namespace {

using infra::str_argument;

struct SchedulerObject {
  std::shared_ptr<runtime::WorkflowScheduler> scheduler;
};

struct SchedulerBuilderObject {
  // Present until build() takes it.
  std::optional<runtime::WorkflowSchedulerBuilder> builder;
  BorrowFlag borrow;
};

ClassType scheduler_class{"WorkflowScheduler"};
ClassType scheduler_builder_class{"WorkflowSchedulerBuilder"};

ExceptionType scheduler_error{"SchedulerError",
                              "Root exception for all WorkflowScheduler admin errors.\n\n"
                              "InvalidCron and ScheduleNotFound inherit from it.",
                              [] { return PyExc_RuntimeError; }};
ExceptionType invalid_cron{"InvalidCron",
                           "Raised when a cron expression cannot be parsed.\n\n"
                           "update_cron parses before any write, so the prior expression stays in place.",
                           [] { return scheduler_error.get(); }};
ExceptionType schedule_not_found{"ScheduleNotFound",
                                 "Raised when an administrative operation names a schedule id that does not\n"
                                 "exist. Unlike remove(), which returns False, the named operations make\n"
                                 "absence an error.",
                                 [] { return scheduler_error.get(); }};

[[noreturn]] void raise_scheduler_error(const runtime::SchedulerError& error) {
  switch (error.kind()) {
    case runtime::SchedulerError::Kind::InvalidCron:
      invalid_cron.raise(error.to_string());
    case runtime::SchedulerError::Kind::ScheduleNotFound:
      schedule_not_found.raise(error.to_string());
    case runtime::SchedulerError::Kind::WorkflowNotFound:
    case runtime::SchedulerError::Kind::Enqueue:
      break;
  }
  scheduler_error.raise(error.to_string());
}

void check(std::expected<void, runtime::SchedulerError>&& result) {
  if (!result) raise_scheduler_error(result.error());
}

// Two worker threads, built on the first administrative operation.
core::async::ThreadPoolHost& scheduler_shared_runtime() {
  try {
    static GuardedRuntime* runtime = new GuardedRuntime(GuardedRuntime::create("rudivir-sched", 2));
    return runtime->get();
  } catch (const std::exception& e) {
    throw_python(PyExc_RuntimeError, std::string("failed to create the shared scheduler runtime: ") + e.what());
  }
}

void run_admin(const SchedulerObject& self,
               boost::asio::awaitable<std::expected<void, runtime::SchedulerError>> (*start)(
                   runtime::WorkflowScheduler&, std::string, std::string),
               std::string schedule_id, std::string extra) {
  std::shared_ptr<runtime::WorkflowScheduler> scheduler = self.scheduler;
  auto pending = start(*scheduler, std::move(schedule_id), std::move(extra));
  check(infra::run_on(scheduler_shared_runtime(), infra::keep_alive(scheduler, std::move(pending))));
}

core::ValueMap inputs_argument(py::handle inputs, std::string_view name) {
  if (inputs.is_none()) return {};
  argument(name, [&] { (void)extract_dict(inputs); });
  return py_dict_to_json_object(inputs);
}

std::string dict_text(const py::dict& dict, const char* key) {
  if (!dict.contains(key)) throw_python(PyExc_RuntimeError, std::string("schedule dict missing '") + key + "'");
  return extract_string(dict[key]);
}

py::object optional_secs(const std::optional<core::Duration>& d) {
  if (!d) return py::none();
  return py::float_(static_cast<double>(d->secs()) + static_cast<double>(d->subsec_nanos()) / 1e9);
}

py::dict schedule_to_py(const runtime::WorkflowSchedule& s) {
  py::dict out;
  out["schedule_id"] = to_py_str(s.schedule_id);
  out["cron_expr"] = to_py_str(s.cron_expr);
  out["workflow_hash"] = to_py_str(s.workflow_hash);
  out["enabled"] = py::bool_(s.enabled);
  out["time_limit_secs"] = optional_secs(s.time_limit);
  out["soft_time_limit_secs"] = optional_secs(s.soft_time_limit);
  out["inputs"] = json_object_to_py_dict(s.inputs);
  out["retry_policy"] = py::none();
  return out;
}

py::handle scheduler_builder_type(py::module_ module);

py::handle scheduler_type(py::module_ module) {
  return scheduler_class.get_or_create([&] {
    DocOptions options;
    py::class_<SchedulerObject> cls(module, "WorkflowScheduler",
                                    "A registry of cron schedules, each naming a workflow by its hash.\n\n"
                                    "Schedules are kept in memory only; nothing here fires them.");
    cls.def_static(
        "builder",
        []() {
          auto object = std::make_unique<SchedulerBuilderObject>();
          object->builder.emplace();
          return object;
        },
        signature_doc("builder", "", "Returns a new WorkflowSchedulerBuilder.").c_str());
    cls.def(
        "schedule_cron",
        [](const SchedulerObject& self, py::handle workflow_hash, py::handle cron_expr, py::handle inputs,
           py::handle queue_name) {
          runtime::WorkflowSchedule s;
          s.workflow_hash = str_argument(workflow_hash, "workflow_hash");
          s.cron_expr = str_argument(cron_expr, "cron_expr");
          if (!inputs.is_none()) argument("inputs", [&] { (void)extract_dict(inputs); });
          std::optional<std::string> queue;
          if (!queue_name.is_none()) queue = str_argument(queue_name, "queue_name");
          s.inputs = inputs_argument(inputs, "inputs");
          auto id = core::Uuid::new_v4();
          if (!id) throw_python(PyExc_RuntimeError, "failed to generate a schedule id: " + id.error());
          s.schedule_id = id->hyphenated();
          if (queue) runtime::route_to_queue(s, std::move(*queue));
          std::string result = s.schedule_id;
          check(self.scheduler->insert_schedule(std::move(s)));
          return to_py_str(result);
        },
        py::arg("workflow_hash"), py::arg("cron_expr"), py::arg("inputs") = py::none(),
        py::arg("queue_name") = py::none(),
        signature_doc("schedule_cron", "self, workflow_hash, cron_expr, inputs=None, queue_name=None",
                      "Registers a six-field cron schedule (sec min hour dom month dow) and returns its\n"
                      "generated id.")
            .c_str());
    cls.def(
        "add_schedule",
        [](const SchedulerObject& self, py::handle schedule) {
          py::dict dict = argument("schedule", [&] { return extract_dict(schedule); });
          runtime::WorkflowSchedule s;
          s.schedule_id = dict_text(dict, "schedule_id");
          s.cron_expr = dict_text(dict, "cron_expr");
          s.workflow_hash = dict_text(dict, "workflow_hash");
          if (dict.contains("enabled")) s.enabled = extract_bool(dict["enabled"]);
          if (dict.contains("inputs")) s.inputs = inputs_argument(dict["inputs"], "inputs");
          check(self.scheduler->insert_schedule(std::move(s)));
        },
        py::arg("schedule"),
        signature_doc("add_schedule", "self, schedule",
                      "Registers a schedule from a dict with schedule_id, cron_expr, workflow_hash and\n"
                      "optional enabled and inputs; replaces one with the same id.")
            .c_str());
    cls.def(
        "remove",
        [](const SchedulerObject& self, py::handle schedule_id) {
          return self.scheduler->remove(str_argument(schedule_id, "schedule_id")).has_value();
        },
        py::arg("schedule_id"),
        signature_doc("remove", "self, schedule_id", "Removes a schedule; True if it was present.").c_str());
    cls.def(
        "set_enabled",
        [](const SchedulerObject& self, py::handle schedule_id, py::handle enabled) {
          std::string id = str_argument(schedule_id, "schedule_id");
          const bool flag = argument("enabled", [&] { return extract_bool(enabled); });
          check(self.scheduler->set_enabled(id, flag));
        },
        py::arg("schedule_id"), py::arg("enabled"),
        signature_doc("set_enabled", "self, schedule_id, enabled", "Sets a schedule's enabled flag.").c_str());
    cls.def(
        "pause_schedule",
        [](const SchedulerObject& self, py::handle schedule_id) {
          run_admin(
              self, [](runtime::WorkflowScheduler& s, std::string id, std::string) { return s.pause_schedule(std::move(id)); },
              str_argument(schedule_id, "schedule_id"), {});
        },
        py::arg("schedule_id"), signature_doc("pause_schedule", "self, schedule_id", "Disables a schedule.").c_str());
    cls.def(
        "resume_schedule",
        [](const SchedulerObject& self, py::handle schedule_id) {
          run_admin(
              self, [](runtime::WorkflowScheduler& s, std::string id, std::string) { return s.resume_schedule(std::move(id)); },
              str_argument(schedule_id, "schedule_id"), {});
        },
        py::arg("schedule_id"),
        signature_doc("resume_schedule", "self, schedule_id", "Enables a schedule again.").c_str());
    cls.def(
        "update_cron",
        [](const SchedulerObject& self, py::handle schedule_id, py::handle cron_expr) {
          std::string id = str_argument(schedule_id, "schedule_id");
          std::string expr = str_argument(cron_expr, "cron_expr");
          run_admin(
              self,
              [](runtime::WorkflowScheduler& s, std::string i, std::string e) {
                return s.update_cron(std::move(i), std::move(e));
              },
              std::move(id), std::move(expr));
        },
        py::arg("schedule_id"), py::arg("cron_expr"),
        signature_doc("update_cron", "self, schedule_id, cron_expr",
                      "Replaces a schedule's cron expression; an invalid one changes nothing.")
            .c_str());
    cls.def(
        "delete_schedule",
        [](const SchedulerObject& self, py::handle schedule_id) {
          run_admin(
              self, [](runtime::WorkflowScheduler& s, std::string id, std::string) { return s.delete_schedule(std::move(id)); },
              str_argument(schedule_id, "schedule_id"), {});
        },
        py::arg("schedule_id"),
        signature_doc("delete_schedule", "self, schedule_id", "Deletes a schedule; an absent id is an error.")
            .c_str());
    cls.def(
        "list_schedules",
        [](const SchedulerObject& self) {
          py::list out;
          for (const auto& s : self.scheduler->list_schedules()) out.append(schedule_to_py(s));
          return out;
        },
        signature_doc("list_schedules", "self", "Every schedule as a dict, in no defined order.").c_str());
    cls.def(
        "schedule_count", [](const SchedulerObject& self) { return self.scheduler->schedule_count(); },
        signature_doc("schedule_count", "self", "The number of schedules.").c_str());
    cls.def(
        "__repr__",
        [](const SchedulerObject& self) {
          return to_py_str("WorkflowScheduler(schedules=" + std::to_string(self.scheduler->schedule_count()) + ")");
        },
        signature_doc("__repr__", "self, /").c_str());
    return infra::finish_class(cls, false);
  });
}

py::handle scheduler_builder_type(py::module_ module) {
  return scheduler_builder_class.get_or_create([&] {
    DocOptions options;
    py::class_<SchedulerBuilderObject> cls(module, "WorkflowSchedulerBuilder",
                                           "Builder of a WorkflowScheduler; consumed by build().");
    cls.def(
        "build",
        [](SchedulerBuilderObject& self) {
          ExclusiveBorrow borrow(self.borrow);
          if (!self.builder) {
            throw_python(PyExc_RuntimeError, "WorkflowSchedulerBuilder.build() already called \u2014 builder is consumed");
          }
          runtime::WorkflowSchedulerBuilder builder = std::move(*self.builder);
          self.builder.reset();
          return SchedulerObject{builder.build()};
        },
        signature_doc("build", "self", "Builds the scheduler; the builder cannot be used again.").c_str());
    return infra::finish_class(cls, false);
  });
}

}  // namespace

void register_workflow_scheduler(py::module_& module) {
  add_to_module(module, "WorkflowScheduler", scheduler_type(module));
  add_to_module(module, "WorkflowSchedulerBuilder", scheduler_builder_type(module));
  add_to_module(module, "SchedulerError", scheduler_error.handle());
  add_to_module(module, "InvalidCron", invalid_cron.handle());
  add_to_module(module, "ScheduleNotFound", schedule_not_found.handle());
}

}  // namespace rudivir::python
