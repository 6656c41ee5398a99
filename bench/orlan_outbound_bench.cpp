// Sequential keep-alive GETs of a small body through the guarded outbound client.
// bench/orlan_outbound_bench.py starts the loopback server and runs this beside
// python3-requests (one Session) against it in the same run.
//
//   orlan_outbound_bench <url> [requests]   prints "<requests per second>"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "orlan/outbound/http_client.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <url> [requests]\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  const int requests = argc > 2 ? std::atoi(argv[2]) : 2000;
  rudivir::orlan::GuardedHttpClient client;
  client.with_first_hop_policy(rudivir::netguard::PrivateAddressPolicy::AllowLoopback);
  // Warm the connection first.
  if (!client.get(url)) return 1;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < requests; ++i) {
    auto answer = client.get(url);
    if (!answer || answer->status != 200) return 1;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.1f\n", requests / took.count());
  return 0;
}
