// The shared test helpers under the names the task queue tests use: running queue
// operations from the test thread and a private SQL database per test.
#pragma once

#include "test_support/run.h"
#include "test_support/sql_test_database.h"

namespace rudivir::task_queue::testing {

using test_support::ok;
using test_support::run;
using test_support::skip_unavailable;
using test_support::sql_target_name;
using test_support::SqlTarget;
using test_support::TestDatabase;

}  // namespace rudivir::task_queue::testing
