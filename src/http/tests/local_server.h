// A tiny HTTP/1.1 server on 127.0.0.1 for tests: one thread accepts, one
// thread per connection answers with whatever the handler returns, then
// closes the connection. No outside traffic ever.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace rudivir::http::testing {

// One parsed request. Header names and values keep the order and spelling received, and repeated
// headers stay as separate entries.
struct ServerRequest {
  std::string method;
  std::string target;  // as on the request line: a path, or an absolute URL through a proxy
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Compares names without regard to case and returns the first match. An absent header and one
  // with an empty value both give an empty string; has_header tells them apart.
  std::string header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() &&
          std::equal(key.begin(), key.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return value;
      }
    }
    return {};
  }
  bool has_header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() &&
          std::equal(key.begin(), key.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return true;
      }
    }
    return false;
  }
  // Path without the query.
  std::string path() const { return target.substr(0, target.find('?')); }
  // Value of one query parameter (no decoding).
  std::string query(std::string_view key) const {
    std::size_t q = target.find('?');
    if (q == std::string::npos) return {};
    // For the target "/a?x=1&y", query("x") gives "1", while query("y") gives an empty string, the
    // same as a missing key.
    std::string_view rest = std::string_view(target).substr(q + 1);
    while (!rest.empty()) {
      std::string_view pair = rest.substr(0, rest.find('&'));
      // Drops the pair and its '&'. The last pair has no '&' after it, so the count is capped at
      // what remains.
      rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
      std::size_t eq = pair.find('=');
      if (pair.substr(0, eq) == key) return eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
    }
    return {};
  }
};

// What a handler returns. serve adds Connection: close and the length or chunked framing after
// these headers.
struct ServerReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Waits this long before the first byte of the answer.
  std::chrono::milliseconds delay{0};
  // Sends the body in chunked encoding, in pieces of this size (0: Content-Length).
  std::size_t chunk_size = 0;
  // Waits this long between chunks.
  std::chrono::milliseconds chunk_delay{0};
};

// The accept thread starts one worker per connection, and each worker handles a single request.
// mutex_ guards workers_ and requests_, which the threads share; stopping_ ends their waits early.
class LocalServer {
 public:
  using Handler = std::function<ServerReply(const ServerRequest&)>;

  explicit LocalServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so servers in parallel tests don't collide;
    // getsockname below reads back which one it was.
    address.sin_port = 0;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listen_fd_, 64);
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last because the loop polls listen_fd_ at once.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~LocalServer() {
    stopping_ = true;
    // The acceptor must end first: after this nobody polls listen_fd_, so it can be closed, and no
    // new worker can be added.
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      // Takes the threads out so they are joined without the lock. serve needs mutex_ to record
      // its request, so joining while holding it could deadlock.
      workers.swap(workers_);
    }
    for (std::thread& worker : workers) worker.join();
  }

  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Returns a copy taken under the lock, as workers may still be appending.
  std::vector<ServerRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd pfd{listen_fd_, POLLIN, 0};
      // The 20 ms timeout brings the loop back to check stopping_ even when no client connects.
      if (::poll(&pfd, 1, 20) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      // Finished workers stay in the list too; the destructor joins them all.
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Reads with a short poll so a stopping server never hangs on a silent client.
  bool read_more(int fd, std::string& buffer) {
    // Counts only quiet polls: 250 of 20 ms make a limit of about 5 seconds for each call. False
    // means timeout, shutdown, a closed peer or an error; true means at least one byte was
    // appended.
    for (int waited = 0; waited < 5000 && !stopping_; waited += 20) {
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      char chunk[16384];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  }

  static bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      // send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns
      // a vanished client into an error return instead of a SIGPIPE that would kill the test
      // process.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Sleeps in 5 ms slices so that a long reply delay does not hold up the destructor.
  void sleep_for(std::chrono::milliseconds delay) {
    auto until = std::chrono::steady_clock::now() + delay;
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void serve(int fd) {
    std::string buffer;
    std::size_t end;
    // The head may arrive in several reads, so the search repeats until the blank line is in. The
    // buffer may then already hold part of the body.
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more(fd, buffer)) {
        ::close(fd);
        return;
      }
    }
    ServerRequest request;
    // A view into buffer, which must stay unchanged while the head is parsed; later body bytes go
    // into a separate string.
    std::string_view head(buffer.data(), end);
    std::size_t line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    std::size_t s1 = request_line.find(' ');
    std::size_t s2 = request_line.find(' ', s1 + 1);
    request.method = std::string(request_line.substr(0, s1));
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target starts at 4 and is 6 - 3 - 1
    // = 2 characters long.
    request.target = std::string(request_line.substr(s1 + 1, s2 - s1 - 1));
    std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    std::size_t content_length = 0;
    while (!rest.empty()) {
      std::size_t e = rest.find("\r\n");
      std::string_view line = rest.substr(0, e);
      // The last header line has no CRLF of its own, since head stops before the blank line.
      rest.remove_prefix(e == std::string_view::npos ? rest.size() : e + 2);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string value(line.substr(colon + 1));
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      request.headers.emplace_back(std::string(line.substr(0, colon)), value);
    }
    if (std::string cl = request.header("content-length"); !cl.empty()) content_length = std::stoul(cl);
    std::string body = buffer.substr(end + 4);
    // Fetches what did not come with the head. If the client stops early, the request is still
    // recorded and answered with the shorter body.
    while (body.size() < content_length) {
      if (!read_more(fd, body)) break;
    }
    request.body = body.substr(0, content_length);
    {
      std::lock_guard lock(mutex_);
      // Recorded before the handler runs, so a client that has its answer finds its request
      // already counted.
      requests_.push_back(request);
    }
    // Called without the lock and on the connection's own thread, so handlers for different
    // connections may run at the same time.
    ServerReply reply = handler_(request);
    sleep_for(reply.delay);
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    out += "Connection: close\r\n";
    if (reply.chunk_size == 0) {
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
      out += "\r\n";
      // An answer to HEAD states the length of the body but leaves the body out.
      if (request.method != "HEAD") out += reply.body;
      send_all(fd, out);
    } else {
      out += "Transfer-Encoding: chunked\r\n\r\n";
      bool ok = send_all(fd, out);
      // A 10-byte body with chunk_size 4 goes out as pieces of 4, 4 and 2 bytes, each after its
      // size in hex. A failed send ends the loop.
      for (std::size_t at = 0; ok && at < reply.body.size(); at += reply.chunk_size) {
        std::string_view piece = std::string_view(reply.body).substr(at, reply.chunk_size);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        ok = send_all(fd, std::string(size) + std::string(piece) + "\r\n");
        if (ok) sleep_for(reply.chunk_delay);
      }
      // The zero-size chunk tells the client that the body is complete.
      if (ok) send_all(fd, "0\r\n\r\n");
    }
    ::shutdown(fd, SHUT_WR);
    // Let the client read everything before the socket goes away.
    std::string drain;
    while (read_more(fd, drain) && drain.size() < (1u << 20)) drain.clear();
    ::close(fd);
  }

  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  // Mutable so that the const getters can lock it.
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<ServerRequest> requests_;
};

}  // namespace rudivir::http::testing
