// Precompiled for every binding translation unit: pybind11 and the standard
// headers the toolkit uses. Only stable outside headers belong here.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
