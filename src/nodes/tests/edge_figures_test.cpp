// The edge nodes that reason about figures handed to them: resource analyzer, optimizer,
// scaler, monitoring and the platform node.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "nodes/tests/edge_test_support.h"

namespace rudivir::nodes {
namespace {

using core::Value;
using core::ValueMap;
using testing::err;
using testing::json;
using testing::json_map;
using testing::ok;

// One table row: inputs and configuration as JSON object text, where a configuration of "{}"
// leaves the node on its defaults.
struct Case {
  const char* inputs;
  const char* config;
  const char* expected;  // the whole output map
};

// Because whole maps are compared, a missing or extra output fails the row just as a wrong value
// does. The type, inputs and configuration are printed since many rows share this one call.
void expect_outputs(const char* type, const Case& c) {
  EXPECT_EQ(ok(type, c.inputs, c.config), json_map(c.expected)) << type << " " << c.inputs << " " << c.config;
}

TEST(ResourceAnalyzer, TrendsAndStatistics) {
  // The trend is the slope divided by the mean, held against a threshold of 0.05 by default. With
  // 0.01 configured, 0.2/10.1 is about 0.02 and counts as increasing; the Integer 0 leaves the
  // default in force, so the same samples are stable. For -10 and -5 the ratio is 5/-7.5, about
  // -0.67, hence decreasing. In recommend, trend and level are judged separately, so an increasing
  // average of 95.0 earns two messages, while an empty analysis falls back to a stable trend at
  // 0.0.
  const Case cases[] = {
      {R"j({"operation":"analyze","samples":[42]})j", "{}",
       R"j({"resource_name":"unknown","trend":"stable","average":42.0,"min":42.0,"max":42.0,"sample_count":1})j"},
      // Relative slope 1/10.5 is above 0.05; 0.2/10.1 is not.
      {R"j({"operation":"analyze","samples":[10.0,11.0],"resource_name":"cpu"})j", "{}",
       R"j({"resource_name":"cpu","trend":"increasing","average":10.5,"min":10.0,"max":11.0,"sample_count":2})j"},
      {R"j({"operation":"analyze","samples":[10.0,10.2]})j", "{}",
       R"j({"resource_name":"unknown","trend":"stable","average":10.1,"min":10.0,"max":10.2,"sample_count":2})j"},
      // A rising series of negative figures divides by a negative mean.
      {R"j({"operation":"analyze","samples":[-10.0,-5.0]})j", "{}",
       R"j({"resource_name":"unknown","trend":"decreasing","average":-7.5,"min":-10.0,"max":-5.0,"sample_count":2})j"},
      // A threshold from the configuration; an Integer threshold is ignored.
      {R"j({"operation":"analyze","samples":[10.0,10.2]})j", R"j({"trend_threshold":0.01})j",
       R"j({"resource_name":"unknown","trend":"increasing","average":10.1,"min":10.0,"max":10.2,"sample_count":2})j"},
      {R"j({"operation":"analyze","samples":[10.0,10.2]})j", R"j({"trend_threshold":0})j",
       R"j({"resource_name":"unknown","trend":"stable","average":10.1,"min":10.0,"max":10.2,"sample_count":2})j"},
      {R"j({"operation":"summarize","nodes_data":[]})j", "{}",
       R"j({"summary":{"total_nodes":0,"average_cpu_percent":0.0,"average_memory_percent":0.0},"total_nodes":0})j"},
      {R"j({"operation":"recommend","analysis":{}})j", "{}", R"j({"recommendations":["OK: resource usage is stable at 0.0%."]})j"},
      {R"j({"operation":"recommend","analysis":{"trend":"increasing","average":95.0,"resource_name":"cpu"}})j", "{}",
       R"j({"recommendations":["CRITICAL: cpu usage is increasing and already at 95.0%. Consider scaling up immediately.",
                              "CRITICAL: cpu usage at 95.0% exceeds 90% threshold. Immediate action required."]})j"},
      {R"j({"operation":"recommend","analysis":{"trend":"increasing","average":75.0}})j", "{}",
       R"j({"recommendations":["CRITICAL: resource usage is increasing and already at 75.0%. Consider scaling up immediately.",
                              "WARNING: resource usage at 75.0% exceeds 70% threshold."]})j"},
      {R"j({"operation":"recommend","analysis":{"trend":"decreasing","average":10.0}})j", "{}",
       R"j({"recommendations":["INFO: resource usage is decreasing and at 10.0%. Consider scaling down to save costs."]})j"},
      // An Integer average counts as absent.
      {R"j({"operation":"recommend","analysis":{"trend":"increasing","average":95}})j", "{}",
       R"j({"recommendations":["WARNING: resource usage is increasing. Monitor closely."]})j"},
  };
  for (const Case& c : cases) expect_outputs("ResourceAnalyzerNode", c);

  // Two Objects and a String: the String counts in the total but adds nothing.
  ValueMap out = ok("ResourceAnalyzerNode",
                    R"j({"operation":"summarize","nodes_data":[{"cpu_percent":40.0},{"cpu_percent":60.0,"memory_percent":50},"x"]})j");
  // The string "x" is counted here, and the averages below divide by this same total.
  EXPECT_EQ(*out.get("total_nodes"), Value(3));
  // (40 + 60 + 0) / 3 has no exact binary form, so the check allows a tiny tolerance.
  EXPECT_NEAR(*out.get("summary")->object_unchecked().get("average_cpu_percent")->as_float(), 100.0 / 3, 1e-12);
  // The one memory figure given is the Integer 50, which is not read as a Float and so adds
  // nothing to the average.
  EXPECT_EQ(*out.get("summary")->object_unchecked().get("average_memory_percent"), Value(0.0));
  // The slope is 0.5 per sample and the mean 1/3, a ratio of 1.5, far above the threshold although
  // the first two samples are flat.
  EXPECT_EQ(ok("ResourceAnalyzerNode", R"j({"operation":"analyze","samples":[0.0,0.0,1.0]})j").get("trend")->as_str(),
            "increasing");
}

TEST(ResourceAnalyzer, RefusedInputs) {
  // Data inputs tell absent from wrongly typed: no samples is "missing", while samples of 5 is
  // "invalid" and shows the value. The operation does not make that difference, so an Integer
  // there reads as missing. Inside samples, Integers are accepted, and the message names the first
  // element that is not a number. Operation names are case-sensitive.
  const std::pair<const char*, const char*> cases[] = {
      {R"j({"operation":"Analyze"})j", "invalid input 'operation': expected analyze, summarize, recommend, got Analyze"},
      {R"j({"operation":"analyze"})j", "missing required input: samples"},
      {R"j({"operation":"analyze","samples":5})j", "invalid input 'samples': expected array of numbers, got Integer(5)"},
      {R"j({"operation":"analyze","samples":[1,"x",2]})j", "invalid input 'samples': expected numeric value, got String(\"x\")"},
      {R"j({"operation":"analyze","samples":[]})j", "invalid input 'samples': expected non-empty array, got empty array"},
      {R"j({"operation":"summarize","nodes_data":{}})j", "invalid input 'nodes_data': expected array of objects, got Object({})"},
      {R"j({"operation":"recommend","analysis":[1]})j", "invalid input 'analysis': expected object, got Array([Integer(1)])"},
      {R"j({"operation":"recommend"})j", "missing required input: analysis"},
      {R"j({"operation":1})j", "missing required input: operation"},
  };
  // The complete message is compared, so any change to its wording or to the way a value is
  // printed shows up here.
  for (const auto& [inputs, message] : cases) EXPECT_EQ(err("ResourceAnalyzerNode", inputs), message) << inputs;
}

TEST(ResourceOptimizer, Operations) {
  // One high figure is enough to scale out, but scaling in needs both to be low: CPU 10 with
  // memory 50 changes nothing. Scaling in halves 4 to 2, a saving of 50 percent; a single instance
  // cannot shrink, so the action still reads scale_in but the savings are 0.0 and the
  // recommendations empty. right_size follows the busier figure towards 60 percent: 2 * 90 / 60 is
  // 3, where the mean of 90 and 30 would have kept 2. Its result is at least 1, even starting from
  // 0 instances.
  const Case cases[] = {
      {R"j({"operation":"optimize","cpu_percent":85.0,"memory_percent":50.0,"current_instances":2})j", "{}",
       R"j({"action":"scale_out","target_instances":3,"estimated_savings":0.0,
           "recommendations":["Scale out from 2 to 3 instances due to high utilization (CPU: 85.0%, Memory: 50.0%)"]})j"},
      {R"j({"operation":"optimize","cpu_percent":81.0})j", "{}",
       R"j({"action":"scale_out","target_instances":2,"estimated_savings":0.0,
           "recommendations":["Scale out from 1 to 2 instances due to high utilization (CPU: 81.0%, Memory: 50.0%)"]})j"},
      // At the threshold nothing scales; an Integer figure reads as the default.
      {R"j({"operation":"optimize","cpu_percent":80.0,"current_instances":3})j", "{}",
       R"j({"action":"none","target_instances":3,"estimated_savings":0.0,
           "recommendations":["Current resource allocation is within acceptable thresholds"]})j"},
      {R"j({"operation":"optimize","cpu_percent":95})j", "{}",
       R"j({"action":"none","target_instances":1,"estimated_savings":0.0,
           "recommendations":["Current resource allocation is within acceptable thresholds"]})j"},
      {R"j({"operation":"optimize","cpu_percent":10.0,"memory_percent":10.0,"current_instances":4})j", "{}",
       R"j({"action":"scale_in","target_instances":2,"estimated_savings":50.0,
           "recommendations":["Scale in from 4 to 2 instances due to low utilization (CPU: 10.0%, Memory: 10.0%)"]})j"},
      {R"j({"operation":"optimize","cpu_percent":10.0,"memory_percent":10.0,"current_instances":1})j", "{}",
       R"j({"action":"scale_in","target_instances":1,"estimated_savings":0.0,"recommendations":[]})j"},
      {R"j({"operation":"optimize","cpu_percent":10.0,"memory_percent":50.0})j", "{}",
       R"j({"action":"none","target_instances":1,"estimated_savings":0.0,
           "recommendations":["Current resource allocation is within acceptable thresholds"]})j"},
      // Thresholds from the configuration.
      {R"j({"operation":"optimize","cpu_percent":60.0,"current_instances":2})j", R"j({"high_cpu_threshold":50.0})j",
       R"j({"action":"scale_out","target_instances":3,"estimated_savings":0.0,
           "recommendations":["Scale out from 2 to 3 instances due to high utilization (CPU: 60.0%, Memory: 50.0%)"]})j"},
      {R"j({"operation":"evaluate","cpu_percent":90.0,"memory_percent":50.0})j", "{}",
       R"j({"efficiency_score":80.0,"action":"none","recommendations":["Resource allocation is efficient."]})j"},
      {R"j({"operation":"evaluate","cpu_percent":200.0,"memory_percent":200.0})j", "{}",
       R"j({"efficiency_score":0.0,"action":"right_size",
           "recommendations":["Resource allocation is inefficient. Consider right-sizing."]})j"},
      {R"j({"operation":"right_size","cpu_percent":90.0,"memory_percent":30.0,"current_instances":2})j", "{}",
       R"j({"target_instances":3,"action":"resize",
           "recommendations":["Increase instances from 2 to 3 to achieve ~60% utilization"]})j"},
      {R"j({"operation":"right_size","cpu_percent":60.0,"memory_percent":60.0,"current_instances":5})j", "{}",
       R"j({"target_instances":5,"action":"none","recommendations":["Current instance count is already right-sized"]})j"},
      {R"j({"operation":"right_size","cpu_percent":6.0,"memory_percent":6.0,"current_instances":0})j", "{}",
       R"j({"target_instances":1,"action":"resize",
           "recommendations":["Increase instances from 0 to 1 to achieve ~60% utilization"]})j"},
  };
  for (const Case& c : cases) expect_outputs("ResourceOptimizerNode", c);
  // Low use costs points just as overload does: 10 percent on both figures scores a third of the
  // scale. The score has no exact binary form, so it is checked apart from the table with a
  // tolerance.
  ValueMap low = ok("ResourceOptimizerNode", R"j({"operation":"evaluate","cpu_percent":10.0,"memory_percent":10.0})j");
  EXPECT_NEAR(*low.get("efficiency_score")->as_float(), 100.0 / 3, 1e-9);
  // The message lists the accepted names in a fixed order that is part of the expected text.
  EXPECT_EQ(err("ResourceOptimizerNode", R"j({"operation":"shrink"})j"),
            "invalid input 'operation': expected optimize, evaluate, right_size, got shrink");
}

TEST(ResourceScaler, Operations) {
  // Targets are clamped to 1..100 by default, and the direction compares the clamped target with
  // the current count: 500 becomes 100, 0 becomes 1. With min 10 and max 5, a target of 1 is
  // raised to 10 and then cut to 5. auto_scale rounds current * cpu / target upwards: 4 * 90 / 60
  // is 6, and 3 * 30 / 60 is 1.5, so 2. plan takes the larger of its two targets; the memory one
  // does not use the CPU target, as 5 * 84 / 60 would give 7, not 6. Both stay unclamped in the
  // plan, so 0 instances show 0 there but 1 as the final target.
  const Case cases[] = {
      {R"j({"operation":"scale_horizontal","current_instances":3,"target_instances":500})j", "{}",
       R"j({"action":"scale_horizontal","current_instances":3,"target_instances":100,"scale_direction":"up",
           "message":"Horizontal scaling from 3 to 100 instances (direction: up)"})j"},
      {R"j({"operation":"scale_horizontal","current_instances":3,"target_instances":0})j", "{}",
       R"j({"action":"scale_horizontal","current_instances":3,"target_instances":1,"scale_direction":"down",
           "message":"Horizontal scaling from 3 to 1 instances (direction: down)"})j"},
      {R"j({"operation":"scale_horizontal","current_instances":3})j", "{}",
       R"j({"action":"scale_horizontal","current_instances":3,"target_instances":3,"scale_direction":"none",
           "message":"Horizontal scaling from 3 to 3 instances (direction: none)"})j"},
      // min above max: the upper bound wins. A Float min_instances is ignored.
      {R"j({"operation":"scale_horizontal","current_instances":3,"target_instances":1})j",
       R"j({"min_instances":10,"max_instances":5})j",
       R"j({"action":"scale_horizontal","current_instances":3,"target_instances":5,"scale_direction":"up",
           "message":"Horizontal scaling from 3 to 5 instances (direction: up)"})j"},
      {R"j({"operation":"scale_horizontal","current_instances":3,"target_instances":0})j", R"j({"min_instances":2.0})j",
       R"j({"action":"scale_horizontal","current_instances":3,"target_instances":1,"scale_direction":"down",
           "message":"Horizontal scaling from 3 to 1 instances (direction: down)"})j"},
      {R"j({"operation":"scale_vertical"})j", "{}",
       R"j({"action":"scale_vertical","cpu_cores":2,"memory_gb":4,"scale_direction":"up",
           "message":"Vertical scaling to 2 CPU cores and 4 GB memory"})j"},
      {R"j({"operation":"auto_scale","cpu_percent":90.0,"current_instances":4})j", "{}",
       R"j({"action":"auto_scale","current_instances":4,"target_instances":6,"scale_direction":"up",
           "message":"Auto-scale: CPU at 90.0% (target: 60.0%), scaling from 4 to 6 instances"})j"},
      {R"j({"operation":"auto_scale","cpu_percent":30.0,"current_instances":3})j", "{}",
       R"j({"action":"auto_scale","current_instances":3,"target_instances":2,"scale_direction":"down",
           "message":"Auto-scale: CPU at 30.0% (target: 60.0%), scaling from 3 to 2 instances"})j"},
      // An Integer cpu reads as 50.0; a target of 0 gives an infinite quotient, clamped.
      {R"j({"operation":"auto_scale","cpu_percent":90,"current_instances":6})j", "{}",
       R"j({"action":"auto_scale","current_instances":6,"target_instances":5,"scale_direction":"down",
           "message":"Auto-scale: CPU at 50.0% (target: 60.0%), scaling from 6 to 5 instances"})j"},
      {R"j({"operation":"auto_scale","current_instances":2})j", R"j({"target_cpu_percent":0.0})j",
       R"j({"action":"auto_scale","current_instances":2,"target_instances":100,"scale_direction":"up",
           "message":"Auto-scale: CPU at 50.0% (target: 0.0%), scaling from 2 to 100 instances"})j"},
      {R"j({"operation":"plan","cpu_percent":30.0,"memory_percent":84.0,"current_instances":5})j", "{}",
       R"j({"action":"plan","target_instances":6,"message":"Scaling plan generated: 5 -> 6 instances",
           "plan":{"current_instances":5,"target_instances":6,"min_instances":1,"max_instances":100,
                   "target_cpu_percent":60.0,"cooldown_seconds":300,
                   "metrics":{"cpu_percent":30.0,"memory_percent":84.0},
                   "cpu_based_target":3,"memory_based_target":6}})j"},
      {R"j({"operation":"plan","current_instances":0})j", "{}",
       R"j({"action":"plan","target_instances":1,"message":"Scaling plan generated: 0 -> 1 instances",
           "plan":{"current_instances":0,"target_instances":1,"min_instances":1,"max_instances":100,
                   "target_cpu_percent":60.0,"cooldown_seconds":300,
                   "metrics":{"cpu_percent":50.0,"memory_percent":50.0},
                   "cpu_based_target":0,"memory_based_target":0}})j"},
  };
  // Every row goes through the whole-map comparison, which for plan includes the nested plan
  // object with its limits, cooldown and metrics.
  for (const Case& c : cases) expect_outputs("ResourceScalerNode", c);
}

TEST(EdgeMonitoring, ClassificationAndAlerts) {
  // A fragment without outer braces, to be spliced in after an operation, so that several
  // operations run on the same node. Its CPU figure sits exactly on the default unhealthy
  // threshold of 90, which is what separates the operations below.
  const char* one = R"j("nodes_metrics":[{"node_id":"a","cpu_percent":90.0,"memory_percent":10.0}])j";
  const std::string aggregate = std::string(R"j({"operation":"aggregate",)j") + one + "}";
  // Shared by the aggregate and health checks. A CPU of 90.0 makes the node unhealthy although its
  // memory is at 10.0, so the worse figure decides.
  const ValueMap unhealthy = json_map(R"j({"overall_status":"unhealthy","avg_cpu":90.0,"avg_memory":10.0,"node_count":1,
      "healthy_count":0,"degraded_count":0,"unhealthy_count":1,
      "message":"Aggregated metrics from 1 nodes: 0 healthy, 0 degraded, 1 unhealthy"})j");
  EXPECT_EQ(ok("EdgeMonitoringNode", aggregate), unhealthy);
  // health is aggregate under another name; thresholds given as input change nothing.
  EXPECT_EQ(ok("EdgeMonitoringNode", std::string(R"j({"operation":"health","thresholds":{"cpu_unhealthy_threshold":99.0},)j") + one + "}"),
            unhealthy);
  // At the threshold: unhealthy for aggregate, no alert for threshold (strictly above).
  EXPECT_EQ(ok("EdgeMonitoringNode", std::string(R"j({"operation":"threshold",)j") + one + "}"),
            json_map(R"j({"alerts":[],"all_ok":true,"node_count":1,"message":"All nodes within thresholds"})j"));

  // Position names, skipped non-objects, Integer figures read as 0.0.
  const char* mixed = R"j({"operation":"summary","nodes_metrics":["x",{"cpu_percent":72.0,"memory_percent":10.0},
      {"cpu_percent":95,"memory_percent":96.5},{"node_id":"n3","cpu_percent":10.0,"memory_percent":20.0}]})j";
  // The skipped string at index 0 still takes up a position, so the nameless objects after it are
  // called node-1 and node-2.
  ValueMap summary = ok("EdgeMonitoringNode", mixed);
  // Three objects are counted; the string is left out, unlike in the analyzer's summarize, where
  // it adds to the total.
  EXPECT_EQ(*summary.get("node_count"), Value(3));
  // A single unhealthy node is enough to make the overall status unhealthy, even with a degraded
  // and a healthy one beside it.
  EXPECT_EQ(*summary.get("overall_status"), Value("unhealthy"));
  // node-2 has the Integer CPU 95, read as 0.0, and is unhealthy through its memory of 96.5 alone.
  // The healthy n3 produces no alert.
  EXPECT_EQ(*summary.get("alerts"), json(R"j(["WARNING: node-1 is degraded (CPU: 72.0%, Memory: 10.0%)",
      "CRITICAL: node-2 is unhealthy (CPU: 0.0%, Memory: 96.5%)"])j"));

  // CPU and memory are checked separately, so one node can raise two alerts, CPU first. The
  // figures print with one decimal, the thresholds without.
  EXPECT_EQ(ok("EdgeMonitoringNode", R"j({"operation":"threshold","nodes_metrics":[{"node_id":"b","cpu_percent":91.5,"memory_percent":99.0}]})j"),
            json_map(R"j({"alerts":["ALERT: b CPU at 91.5% exceeds unhealthy threshold (90%)",
                                   "ALERT: b memory at 99.0% exceeds unhealthy threshold (95%)"],
                         "all_ok":false,"node_count":1,"message":"Some nodes exceed thresholds"})j"));
  // Thresholds from the configuration; an Integer one is ignored.
  EXPECT_EQ(*ok("EdgeMonitoringNode", aggregate, R"j({"cpu_unhealthy_threshold":95.0})j").get("overall_status"), Value("degraded"));
  // Had the Integer 95 been taken, the CPU of 90.0 would lie below it and the status would be
  // degraded, as in the check above; unhealthy shows that the default of 90 still applies.
  EXPECT_EQ(*ok("EdgeMonitoringNode", aggregate, R"j({"cpu_unhealthy_threshold":95})j").get("overall_status"), Value("unhealthy"));

  // With no nodes the averages are set to 0.0 and the status is unknown. The healthy, degraded and
  // unhealthy counts are absent from this map, so a reader of the output must not rely on them.
  const ValueMap empty = json_map(R"j({"overall_status":"unknown","node_count":0,"avg_cpu":0.0,"avg_memory":0.0,
      "message":"No nodes to aggregate"})j");
  EXPECT_EQ(ok("EdgeMonitoringNode", R"j({"operation":"aggregate","nodes_metrics":[]})j"), empty);
  ValueMap empty_summary = empty;
  // An empty summary is the empty aggregate plus an alerts list, which is present even when there
  // is nothing to report.
  empty_summary.insert("alerts", Value::empty_array());
  EXPECT_EQ(ok("EdgeMonitoringNode", R"j({"operation":"summary","nodes_metrics":[]})j"), empty_summary);

  // An object in place of the array is refused as invalid, whereas the absent input below is
  // missing and an empty array is accepted.
  EXPECT_EQ(err("EdgeMonitoringNode", R"j({"operation":"aggregate","nodes_metrics":{}})j"),
            "invalid input 'nodes_metrics': expected array of objects, got Object({})");
  EXPECT_EQ(err("EdgeMonitoringNode", R"j({"operation":"threshold"})j"), "missing required input: nodes_metrics");
}

TEST(Platform, ReportsThisBuild) {
  // The unknown configuration key must neither fail the call nor appear among the outputs.
  ValueMap info = ok("PlatformNode", R"j({"operation":"info"})j", R"j({"anything":1})j");
  // Stops the test if the number of entries differs, because the lines below dereference the
  // entries by name.
  ASSERT_EQ(info.size(), 6u);
  // The operating system, architecture and suffixes are fixed values, so this test passes just on
  // a 64-bit x86 Linux build.
  EXPECT_EQ(*info.get("os"), Value("linux"));
  EXPECT_EQ(*info.get("arch"), Value("x86_64"));
  EXPECT_EQ(*info.get("family"), Value("unix"));
  EXPECT_EQ(*info.get("exe_suffix"), Value(""));
  EXPECT_EQ(*info.get("dll_suffix"), Value(".so"));
  // The count is that of the processors online now, asked from the system in the same test, so it
  // fits whatever machine runs it. The cast turns sysconf's long into the integer type used here.
  EXPECT_EQ(*info.get("cpus"), Value(static_cast<std::int64_t>(::sysconf(_SC_NPROCESSORS_ONLN))));
  EXPECT_EQ(ok("PlatformNode", R"j({"operation":"os"})j"), json_map(R"j({"os":"linux"})j"));

  ::setenv("RUDIVIR_EDGE_PLATFORM_TEST", "set-value", 1);
  // The variable belongs to the whole process, so it is set just before this call and removed
  // right after it.
  EXPECT_EQ(ok("PlatformNode", R"j({"operation":"env","env_var":"RUDIVIR_EDGE_PLATFORM_TEST"})j"),
            json_map(R"j({"value":"set-value"})j"));
  ::unsetenv("RUDIVIR_EDGE_PLATFORM_TEST");
  // An unset variable gives an empty string rather than an error, so a caller cannot tell it from
  // one that is set but empty.
  EXPECT_EQ(ok("PlatformNode", R"j({"operation":"env","env_var":"RUDIVIR_EDGE_PLATFORM_TEST"})j"),
            json_map(R"j({"value":""})j"));
  // A name that is not a string is treated as absent, the same way a wrongly typed operation is in
  // the analyzer.
  EXPECT_EQ(err("PlatformNode", R"j({"operation":"env","env_var":5})j"), "missing required input: env_var");
  EXPECT_EQ(err("PlatformNode", R"j({"operation":"Info"})j"),
            "invalid input 'operation': expected info, os, arch, cpus, env, got Info");
}

}  // namespace
}  // namespace rudivir::nodes
