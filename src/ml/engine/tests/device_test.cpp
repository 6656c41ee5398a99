/*
 * Checks the path from a device string to the backend in use: parsing, falling back to the CPU
 * with a warning, and pinning a device for a scope. The pin tests read the chosen backend through
 * its diagnostic text, which tells an explicit CPU, a fallback and a missing pin apart. Log output
 * is captured per test, so the number of warnings can be checked along with the result.
 */
#include "ml/engine/device.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "core/log.h"

namespace rudivir::ml {
namespace {

TEST(DeviceParse, AcceptedNames) {
  struct Case {
    std::string_view text;
    BackendKind backend;
    std::optional<std::uint32_t> ordinal;
    std::string_view rendered;
  };
  // Outer whitespace, the wide U+3000 included, and letter case do not matter. A missing index
  // means 0 for cuda, while mps and cpu drop a given one. 4294967295 is the largest index that
  // fits 32 bits.
  const Case cases[] = {
      {" CUDA:2 ", BackendKind::Cuda, 2, "cuda:2"},
      {"cuda", BackendKind::Cuda, 0, "cuda:0"},
      {"cuda:+1", BackendKind::Cuda, 1, "cuda:1"},
      {"cuda:4294967295", BackendKind::Cuda, 4294967295u, "cuda:4294967295"},
      {"MPS:7", BackendKind::Mps, std::nullopt, "mps"},
      {"cpu:3", BackendKind::Cpu, std::nullopt, "cpu"},
      {"\u3000Rocm:01\t", BackendKind::Rocm, 1, "rocm:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto device = parse_device(c.text);
    ASSERT_TRUE(device) << device.error().to_string();
    EXPECT_EQ(device->backend, c.backend);
    EXPECT_EQ(device->ordinal, c.ordinal);
    EXPECT_EQ(device->to_string(), c.rendered);
  }
}

TEST(DeviceParse, RefusedNames) {
  // The index is judged before the backend name, so "foo:x" reports the index. Whitespace inside
  // the string is kept: "cuda :0" fails on the name "cuda " and "cuda:1 2" on the index.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "device string is empty"},
      {"  \t ", "device string is empty"},
      {":1", "unknown backend: "},
      {"cuda:", "bad device index: "},
      {"cuda:-1", "bad device index: -1"},
      {"cuda:+", "bad device index: +"},
      {"cuda:4294967296", "bad device index: 4294967296"},
      {"cuda:1 2", "bad device index: 1 2"},
      {"foo:x", "bad device index: x"},
      {"cuda :0", "unknown backend: cuda "},
      {"tpu", "unknown backend: tpu"},
      {"TPU:0", "unknown backend: tpu"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto device = parse_device(text);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().to_string(), message);
  }
}

TEST(DeviceResolve, AcceleratorsFallBackToCpuWithOneWarning) {
  core::ScopedLogCapture capture;
  const BackendInfo cpu = resolve_device(*parse_device("cpu"));
  EXPECT_EQ(cpu, (BackendInfo{BackendKind::Cpu, "cpu", "cpu", 1, true, "explicit cpu"}));
  EXPECT_TRUE(capture.events().empty());

  const std::pair<std::string_view, std::string_view> cases[] = {
      {"cuda", "fallback:cuda:0:feature_disabled"},
      {"MPS:7", "fallback:mps:feature_disabled"},
      {"rocm:3", "fallback:rocm:3:feature_disabled"},
  };
  for (const auto& [text, diagnostic] : cases) {
    SCOPED_TRACE(text);
    // Emptied for each case, so the count of one below covers this case's warning alone.
    capture.sink().clear();
    const BackendInfo info = resolve_device(*parse_device(text));
    EXPECT_EQ(info, (BackendInfo{BackendKind::Cpu, "cpu", "cpu", 1, true, std::string(diagnostic)}));
    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, core::LogLevel::Warn);
    EXPECT_EQ(events[0].target, "rudivir_ml::device");
    EXPECT_EQ(events[0].field("event_name"), "device.fallback");
    // The event carries the normalized name, so "MPS:7" is logged as "mps".
    EXPECT_EQ(events[0].field("requested_device"), parse_device(text)->to_string());
    EXPECT_EQ(events[0].field("fallback_backend"), "cpu");
    EXPECT_EQ(events[0].field("fallback_reason"), "feature_disabled");
  }
}

TEST(DevicePin, ScopesNestAndRestoreEvenOnException) {
  core::ScopedLogCapture capture;
  EXPECT_EQ(current_backend().diagnostic_source, "no override; default ladder");
  // Having no pin is not a fallback and logs nothing.
  EXPECT_TRUE(capture.events().empty());
  {
    DevicePinScope outer(*parse_device("cuda:1"));
    EXPECT_EQ(current_backend().diagnostic_source, "fallback:cuda:1:feature_disabled");
    try {
      DevicePinScope inner(*parse_device("cpu"));
      EXPECT_EQ(current_backend().diagnostic_source, "explicit cpu");
      throw std::runtime_error("block failed");
    } catch (const std::runtime_error&) {
    }
    // Unwinding ended the inner scope, which must bring back the outer pin rather than clear it.
    EXPECT_EQ(device_pin(), parse_device("cuda:1").value());
    // Another thread never sees this thread's pin.
    std::optional<Device> seen = Device{};
    std::thread([&] { seen = device_pin(); }).join();
    EXPECT_FALSE(seen);
  }
  EXPECT_FALSE(device_pin());
  EXPECT_EQ(current_backend().diagnostic_source, "no override; default ladder");
}

}  // namespace
}  // namespace rudivir::ml
