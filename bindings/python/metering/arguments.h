// The argument conversions the metering classes share: granularity names, usage
// timestamps (RFC 3339 text or a date-time object), metadata dicts, and roll-up
// rows as Python dicts. Each raises the ValueError its caller documents.
#pragma once

#include <pybind11/pybind11.h>

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "metering/engine.h"
#include "metering/usage_event.h"

namespace rudivir::python::metering_args {

// "hour" or "day" after lower-casing ASCII letters; otherwise ValueError
// "invalid metering granularity \"<name>\": expected 'hour' or 'day'".
metering::MeteringGranularity parse_granularity(std::string_view name);
// A `granularity` argument: a str (named in the TypeError otherwise).
metering::MeteringGranularity granularity_argument(pybind11::handle object);
// None gives `fallback`.
metering::MeteringGranularity optional_granularity_argument(pybind11::handle object,
                                                            metering::MeteringGranularity fallback);

// A str parsed as RFC 3339, or an object whose isoformat() gives RFC 3339 text or a
// date-time without offset (taken as UTC).
metering::Timestamp timestamp_argument(pybind11::handle object);

// None or a dict (TypeError naming `metadata` otherwise).
void check_metadata_argument(pybind11::handle object);
// The dict's str pairs in key order; None gives the empty map.
std::map<std::string, std::string> metadata_argument(pybind11::handle object);

// [{"meter": ..., "quantity": ..., "unit": ... or None}, ...] in the given order.
pybind11::list rows_to_py(std::span<const metering::MeterTotal> rows);

}  // namespace rudivir::python::metering_args
