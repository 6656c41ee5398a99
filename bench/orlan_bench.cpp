// The platform's multipart reader and WebSocket broadcast against Python peers measured in
// the same run: python3-multipart for multipart bodies (one 10 MB part; 1,000 small fields)
// and a python3-websockets server for a broadcast to 200 clients.
//
// Each multipart case runs in a child process so its peak RSS is its own; the reported
// time is seconds per parse, the counter peak_rss_kb the child's (or the Python process's)
// peak resident size. The WebSocket cases time one burst of broadcasts, seen by the same
// native clients for both servers.
#include "core/async/executor_host.h"
#include "orlan/multipart.h"
#include "orlan/server.h"
#include "orlan/ws_broadcaster.h"

#include <benchmark/benchmark.h>

#include "python_peer.h"

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace rudivir::orlan;

// Compares multipart parsing and WebSocket fan-out with Python peers, using measurements taken
// outside the library's own timing. The multipart rows build a body, have ours() or python() parse
// it several times in a separate process, and pass the resulting Measure to report(). The
// WebSocket rows start a server, let run_clients() connect and time one burst, and then stop the
// server. Each row therefore runs its work once before the state loop, which only hands over the
// seconds, and all rows are registered with manual time and one iteration.
const std::string kBoundary = "bench-boundary-7f3a";

// The content cycles through the letters a to z, so it holds no line break or dash and the
// boundary cannot turn up inside the part.
std::string ten_mb_body() {
  std::string content(10'000'000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n" +
         "Content-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + kBoundary + "--\r\n";
}

std::string thousand_fields_body() {
  std::string b;
  for (int i = 0; i < 1000; ++i)
    b += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"field" + std::to_string(i) + "\"\r\n\r\nvalue-" +
         std::to_string(i) + "\r\n";
  // The last field already ends with a line break, so the closing delimiter adds none, unlike in
  // ten_mb_body().
  return b + "--" + kBoundary + "--\r\n";
}

// The child in ours() sends this struct through a pipe as raw bytes, so it must stay trivially
// copyable; a string or pointer member would not survive the trip.
struct Measure {
  double seconds = 0;  // per parse
  long peak_rss_kb = 0;
};

// Parses `body` `rounds` times in a child process.
Measure ours(const std::string& body, int rounds) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  // The child finds `body` in its inherited memory, so only the result has to cross the pipe.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    rudivir::orlan::http::Headers h;
    h.add("content-type", "multipart/form-data; boundary=" + kBoundary);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
      // Both limits are 64 MiB, or 67,108,864 bytes, so the 10 MB part stays well below them.
      auto files = parse_multipart_body(h, body, MultipartLimits{.max_body_bytes = 64u << 20, .max_field_bytes = 64u << 20});
      // The child leaves without writing. _exit also skips the exit handlers and stdio buffers
      // inherited from the parent, which must run only there.
      if (!files) ::_exit(2);
      benchmark::DoNotOptimize(files->size());
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    // On Linux ru_maxrss is in kilobytes, the unit the field name gives.
    Measure m{secs, ru.ru_maxrss};
    (void)!::write(fds[1], &m, sizeof m);
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its own write end by now, so if the child dies early the read reports
  // end of file instead of blocking, and the zeros remain.
  Measure m;
  (void)!::read(fds[0], &m, sizeof m);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return m;
}

std::string run(const std::string& command) { return rudivir::bench::run_command(command); }

// The suffix keeps the files of one process apart, for example the body and the script that
// python() needs together. The stream closes within its statement, so a reader started afterwards
// sees the whole text.
std::string write_temp(const std::string& text, const char* suffix) {
  std::string path = std::string("/tmp/orlan-bench-") + std::to_string(::getpid()) + suffix;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// The body is read before the clock starts. The output is one line with seconds per parse and peak
// size, in the order python() scans them.
constexpr const char* kPythonMultipart = R"PY(
import io, resource, sys, time, multipart
path, boundary, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
body = open(path, "rb").read()
def once():
    parts = []
    multipart.parse_form({"Content-Type": "multipart/form-data; boundary=" + boundary, "Content-Length": str(len(body))},
                         io.BytesIO(body), parts.append, parts.append)
    return len(parts)
start = time.perf_counter()
for _ in range(rounds):
    once()
print((time.perf_counter() - start) / rounds, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
)PY";

Measure python(const std::string& body, int rounds) {
  std::string data = write_temp(body, ".body");
  std::string script = write_temp(kPythonMultipart, ".py");
  std::string out = run("/usr/bin/python3 " + script + " " + data + " " + kBoundary + " " + std::to_string(rounds));
  ::unlink(data.c_str());
  ::unlink(script.c_str());
  Measure m;
  // Fields that cannot be scanned keep their zero defaults.
  std::sscanf(out.c_str(), "%lf %ld", &m.seconds, &m.peak_rss_kb);
  return m;
}

void report(benchmark::State& state, const Measure& m) {
  for (auto _ : state) state.SetIterationTime(m.seconds);
  state.counters["peak_rss_kb"] = static_cast<double>(m.peak_rss_kb);
}

// The measurement runs while the argument is evaluated, before report() enters the loop. Since the
// result is seconds per parse, the round counts can differ between the two sides.
void BM_Multipart10MB_Orlan(benchmark::State& s) { report(s, ours(ten_mb_body(), 20)); }
void BM_Multipart10MB_PythonMultipart(benchmark::State& s) { report(s, python(ten_mb_body(), 5)); }
void BM_Multipart1000Fields_Orlan(benchmark::State& s) { report(s, ours(thousand_fields_body(), 200)); }
void BM_Multipart1000Fields_PythonMultipart(benchmark::State& s) { report(s, python(thousand_fields_body(), 20)); }

// WebSocket broadcast -------------------------------------------------------------------

constexpr int kClients = 200;
constexpr int kMessages = 200;

// Port 0 lets the system choose a free port, and printing it with a flush tells the waiting parent
// both the number and that the server is listening. The sender is left out of the broadcast, which
// is why client 0 receives nothing.
constexpr const char* kPeerServer = R"PY(
import asyncio, websockets
clients = set()
async def handler(ws, path=None):
    clients.add(ws)
    try:
        async for m in ws:
            if m.startswith("bench:"):
                others = [c for c in clients if c is not ws]
                for _ in range(int(m[6:])):
                    websockets.broadcast(others, "x" * 100)
    finally:
        clients.discard(ws)
async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, max_queue=None) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()
asyncio.run(main())
)PY";

// The clients: 200 plain sockets on one poll loop in this process, so the time measured is
// the server's (a Python asyncio client spent longer receiving than either server sending).
// Client 0 asks for the burst; the others count the frames they receive.
int connect_ws(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  std::string hello = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  // A short write counts as failure; the request is small enough to go out in one piece.
  if (::write(fd, hello.data(), hello.size()) != static_cast<ssize_t>(hello.size())) {
    ::close(fd);
    return -1;
  }
  // Read the 101 answer byte by byte so no frame after it is swallowed.
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n") && ::read(fd, &c, 1) == 1) head.push_back(c);
  if (!head.starts_with("HTTP/1.1 101")) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whole frames at the front of `buf` are counted and removed.
int take_frames(std::string& buf) {
  int frames = 0;
  std::size_t at = 0;
  for (;;) {
    // Two bytes are the smallest header. An incomplete frame stays in the buffer until a later
    // read brings the rest.
    if (buf.size() - at < 2) break;
    // The top bit is the mask flag. Frames from a server are unmasked, so no mask key is added to
    // the header size.
    auto b1 = static_cast<unsigned char>(buf[at + 1]) & 0x7F;
    std::size_t header = 2, length = b1;
    if (b1 == 126) {
      if (buf.size() - at < 4) break;
      header = 4;
      // The extended length is big-endian, so the bytes 0x01 0x2C give 300.
      length = (static_cast<unsigned char>(buf[at + 2]) << 8) | static_cast<unsigned char>(buf[at + 3]);
    } else if (b1 == 127) {
      if (buf.size() - at < 10) break;
      header = 10;
      length = 0;
      for (int i = 2; i < 10; ++i) length = (length << 8) | static_cast<unsigned char>(buf[at + i]);
    }
    // A 100-character message takes 102 bytes, so a buffer of 250 yields two frames and keeps 46
    // bytes.
    if (buf.size() - at < header + length) break;
    at += header + length;
    ++frames;
  }
  // Erasing once after the scan moves the remaining bytes a single time, not once per frame.
  buf.erase(0, at);
  return frames;
}

double run_clients(std::uint16_t port) {
  std::vector<pollfd> fds;
  for (int i = 0; i < kClients; ++i) {
    int fd = connect_ws(port);
    // Stopping early leaves fewer than kClients entries, so the timing is skipped, the opened
    // sockets are still closed below and the result is -1.
    if (fd < 0) break;
    fds.push_back({fd, POLLIN, 0});
  }
  double secs = -1;
  if (fds.size() == static_cast<std::size_t>(kClients)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // every client registered
    // A masked text frame (mask 0) asking for the burst.
    std::string text = "bench:" + std::to_string(kMessages);
    // 0x81 marks a final text frame. "bench:200" is 9 bytes, so the second byte is 0x89; this
    // short form holds only for texts under 126 bytes. A zero mask leaves the text unchanged under
    // XOR.
    std::string frame = {static_cast<char>(0x81), static_cast<char>(0x80 | text.size()), 0, 0, 0, 0};
    frame += text;
    // One buffer per client, since a read can end in the middle of a frame.
    std::vector<std::string> pending(fds.size());
    std::vector<int> seen(fds.size(), 0);
    int done = 1;  // client 0 receives nothing
    auto start = std::chrono::steady_clock::now();
    if (::write(fds[0].fd, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size())) {
      char buf[1 << 16];
      while (done < kClients) {
        // Polling starts at index 1 to leave out the requesting client. Ten seconds without any
        // event ends the wait, and the result stays -1.
        if (::poll(fds.data() + 1, fds.size() - 1, 10'000) <= 0) break;
        for (std::size_t i = 1; i < fds.size(); ++i) {
          if (!(fds[i].revents & POLLIN)) continue;
          ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
          if (n <= 0) {
            fds[i].fd = -fds[i].fd;  // closed: poll skips negative descriptors
            ++done;
            continue;
          }
          pending[i].append(buf, static_cast<std::size_t>(n));
          int before = seen[i];
          seen[i] += take_frames(pending[i]);
          // Checking the count before and after adds each client once, at the read where it
          // reaches 200. A step from 198 to 200 counts; later frames do not.
          if (before < kMessages && seen[i] >= kMessages) ++done;
        }
      }
      if (done == kClients) secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
  }
  // Descriptors negated during polling are turned positive again, so each opened socket is closed.
  for (pollfd& p : fds) ::close(p.fd < 0 ? -p.fd : p.fd);
  return secs;
}

void BM_WsBroadcast200_Orlan(benchmark::State& state) {
  rudivir::core::async::ThreadPoolHost host("orlan-bench", 4);
  WsBroadcaster hub = WsBroadcaster::create(1024).value();
  // Follows the peer server's handler: "bench:200" leads to 200 broadcasts of 100 characters, with
  // the requester's connection id passed along.
  auto handler = [](const WsContext& ctx, std::string msg) -> boost::asio::awaitable<void> {
    if (msg.starts_with("bench:")) {
      int n = std::stoi(msg.substr(6));
      for (int i = 0; i < n; ++i) ctx.broadcaster.broadcast(ctx.connection_id, std::string(100, 'x'));
    }
    co_return;
  };
  auto server = http::HttpServer::bind(host.executor(), {}, build_websocket_route("/ws", handler, nullptr, hub));
  if (!server) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  (*server)->start();
  // The port is read back from the bound server, and the whole burst is over before the state loop
  // starts.
  double secs = run_clients((*server)->port());
  if (secs < 0) state.SkipWithError("the clients did not receive every frame");
  for (auto _ : state) state.SetIterationTime(secs < 0 ? 0 : secs);
  (*server)->shutdown(std::chrono::seconds(1));
}

void BM_WsBroadcast200_PythonWebsockets(benchmark::State& state) {
  std::string script = write_temp(kPeerServer, ".server.py");
  int fds[2];
  if (::pipe(fds) != 0) return state.SkipWithError("pipe failed");
  // The child points its standard output at the pipe before exec, so the port the script prints
  // arrives here. If exec fails it exits with 127.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl("/usr/bin/python3", "python3", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  char line[64] = {};
  FILE* out = ::fdopen(fds[0], "r");
  // Blocks until the port line arrives. If the child exits without printing, its end of the pipe
  // closes and fgets returns null.
  bool started = out && std::fgets(line, sizeof line, out);
  if (started) {
    double secs = run_clients(static_cast<std::uint16_t>(std::atoi(line)));
    if (secs < 0) state.SkipWithError("the clients did not receive every frame");
    for (auto _ : state) state.SetIterationTime(secs < 0 ? 0 : secs);
  } else {
    state.SkipWithError("peer server did not start");
  }
  ::kill(pid, SIGTERM);  // the peer server this benchmark started
  ::waitpid(pid, nullptr, 0);
  // Closing the stream also closes fds[0]. It comes after waitpid, so the peer's output pipe stays
  // open for as long as the peer runs.
  if (out) std::fclose(out);
  ::unlink(script.c_str());
}

// One iteration is enough because a call already averages its rounds; more would only record the
// same number again.
BENCHMARK(BM_Multipart10MB_Orlan)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Multipart10MB_PythonMultipart)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Multipart1000Fields_Orlan)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Multipart1000Fields_PythonMultipart)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WsBroadcast200_Orlan)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WsBroadcast200_PythonWebsockets)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
