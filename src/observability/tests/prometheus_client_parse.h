// Test helper: parses a Prometheus text exposition with Debian's prometheus_client (run
// by /usr/bin/python3), so tests check what a real scraper reads.
#pragma once

#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace rudivir::observability::testing {

// Parses `text` with the Prometheus client library's own parser and returns one line per
// sample: "family|type|sample name|label=value,...|value", plus "help|family|text" lines.
// An empty optional-like result (first element "ERROR ...") reports a parse failure.
inline std::vector<std::string> parse_with_prometheus_client(const std::string& text) {
  auto dir = std::filesystem::temp_directory_path();
  auto input = dir / fmt::format("rudivir_metrics_{}.txt", ::getpid());
  auto output = dir / fmt::format("rudivir_metrics_{}.out", ::getpid());
  std::ofstream(input, std::ios::binary) << text;
  std::string script =
      "import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "text = open(sys.argv[1], encoding='utf-8').read()\n"
      "out = open(sys.argv[2], 'w', encoding='utf-8')\n"
      "try:\n"
      "  for f in text_string_to_metric_families(text):\n"
      "    if f.documentation: out.write('help|%s|%s\\n' % (f.name, f.documentation))\n"
      "    for s in f.samples:\n"
      "      labels = ','.join('%s=%s' % kv for kv in sorted(s.labels.items()))\n"
      "      out.write('%s|%s|%s|%s|%r\\n' % (f.name, f.type, s.name, labels, s.value))\n"
      "except Exception as e:\n"
      "  out.write('ERROR %r\\n' % (e,))\n";
  std::string command = fmt::format("/usr/bin/python3 -c \"$RUDIVIR_PARSE_SCRIPT\" '{}' '{}'",
                                    input.string(), output.string());
  ::setenv("RUDIVIR_PARSE_SCRIPT", script.c_str(), 1);
  int rc = std::system(command.c_str());
  std::vector<std::string> lines;
  std::ifstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::filesystem::remove(input);
  std::filesystem::remove(output);
  if (rc != 0) lines.insert(lines.begin(), fmt::format("ERROR python exit {}", rc));
  return lines;
}

inline bool python_has_prometheus_client() {
  return std::system("/usr/bin/python3 -c 'import prometheus_client' >/dev/null 2>&1") == 0;
}

}  // namespace rudivir::observability::testing
