// The shared coroutine helpers, under the names the store suites use.
#pragma once

#include "test_support/run.h"

namespace rudivir::stores::testing {

using test_support::ok;
using test_support::run;
using test_support::test_host;

}  // namespace rudivir::stores::testing
