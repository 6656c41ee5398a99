// A keep-alive HTTP/1.1 server on 127.0.0.1 for tests and benchmarks: every request
// on a connection gets the same 200 answer and the connection stays open. It counts
// the connections it accepted, so tests can see whether a client reused one.
//
// Scripted form: several bodies and a marker; a request whose body holds the marker n
// times gets body n (the last one beyond), so a conversation that grows by one marked
// message per turn walks the script whatever the connections and threads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace rudivir::http::testing {

class KeepAliveServer {
 public:
  explicit KeepAliveServer(std::string body, std::string content_type = "application/json")
      : KeepAliveServer(std::vector<std::string>{std::move(body)}, {}, std::move(content_type)) {}
  KeepAliveServer(std::vector<std::string> bodies, std::string marker, std::string content_type = "application/json")
      : marker_(std::move(marker)) {
    for (const auto& body : bodies) {
      replies_.push_back("HTTP/1.1 200 OK\r\nContent-Type: " + content_type +
                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] {
      while (true) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        ++accepted_;
        std::lock_guard lock(mutex_);
        connections_.push_back(c);
        threads_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  KeepAliveServer(const KeepAliveServer&) = delete;
  KeepAliveServer& operator=(const KeepAliveServer&) = delete;
  ~KeepAliveServer() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
    std::lock_guard lock(mutex_);
    for (int c : connections_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (int c : connections_) ::close(c);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }

 private:
  // Acknowledge at once: a client that writes head and body separately would otherwise
  // wait out the delayed ACK, which would measure the kernel rather than the clients.
  static void quick_ack(int c) {
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  }
  void serve(int c) const {
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    quick_ack(c);
    std::string buffer;
    char chunk[65536];
    while (true) {
      std::size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
        quick_ack(c);
      }
      std::size_t length = 0;
      std::string head = buffer.substr(0, end);
      for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (auto at = head.find("content-length:"); at != std::string::npos) length = std::stoul(head.substr(at + 15));
      while (buffer.size() < end + 4 + length) {
        ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
        quick_ack(c);
      }
      const std::string& reply = replies_[reply_index(std::string_view(buffer).substr(end + 4, length))];
      buffer.erase(0, end + 4 + length);
      if (::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) <= 0) return;
    }
  }

  std::size_t reply_index(std::string_view body) const {
    if (marker_.empty()) return 0;
    std::size_t count = 0;
    for (auto at = body.find(marker_); at != std::string_view::npos; at = body.find(marker_, at + marker_.size())) {
      ++count;
    }
    return std::min(count, replies_.size() - 1);
  }

  std::vector<std::string> replies_;
  std::string marker_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::thread acceptor_;
  std::vector<int> connections_;
  std::vector<std::thread> threads_;
};

}  // namespace rudivir::http::testing
