// Cron expressions, workflow schedules and the lightweight Scheduler (a schedule
// table and a stop signal; nothing fires). All run on the calling thread with the
// interpreter lock held.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

#include "runtime/scheduler.h"

namespace rudivir::python::durability {

pybind11::handle workflow_schedule_type(pybind11::module_ module);
pybind11::handle cron_expression_type(pybind11::module_ module);
pybind11::handle scheduler_type(pybind11::module_ module);

// A copy of the schedule inside a WorkflowSchedule object (TypeError naming the argument otherwise).
runtime::WorkflowSchedule extract_workflow_schedule_arg(pybind11::handle object, std::string_view name);
pybind11::object make_workflow_schedule(runtime::WorkflowSchedule schedule);

}  // namespace rudivir::python::durability
