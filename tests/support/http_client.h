// The client side of the web tests: plain blocking sockets on loopback, used
// from threads of their own while the test's thread runs the server's event
// loop (or against another process), and raw requests so that malformed and
// slow ones can be sent too.
#pragma once

#include "event_loop.h"

#include <QCoreApplication>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace dorvane::testing {

struct HttpReply {
  int status = 0;  // 0: no full answer
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string raw;

  [[nodiscard]] std::string header(const std::string& lowerName) const {
    const auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

class Socket {
 public:
  // From is the loopback address to connect from ("127.0.0.2"), so that a
  // test can stand in for another client.
  explicit Socket(quint16 port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      if (::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
          ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  [[nodiscard]] bool ok() const { return fd_ >= 0; }
  bool Send(const std::string& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // What arrives within the time; empty on time-out, or on close with
  // closed set.
  std::string ReceiveSome(std::chrono::milliseconds within, bool* closed = nullptr) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return {};
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      return {};
    }
    return std::string(buf, static_cast<std::size_t>(n));
  }
  // True when the server has closed the connection within the time.
  bool ClosedWithin(std::chrono::milliseconds within) const {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
    return false;
  }

  // Reads one whole answer: the head, then Content-Length bytes, or up to
  // the close when there is none.
  HttpReply ReadReply(std::chrono::milliseconds within = std::chrono::seconds(10)) {
    HttpReply r;
    const auto end = std::chrono::steady_clock::now() + within;
    std::size_t headEnd = std::string::npos;
    std::size_t need = std::string::npos;
    for (;;) {
      if (headEnd == std::string::npos) {
        headEnd = pending_.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
          ParseHead(pending_.substr(0, headEnd), r);
          if (r.status == 100) {  // 100 Continue: the real answer follows
            pending_.erase(0, headEnd + 4);
            r = HttpReply{};
            headEnd = std::string::npos;
            continue;
          }
          const std::string length = r.header("content-length");
          if (!length.empty()) need = headEnd + 4 + std::stoull(length);
        }
      }
      if (need != std::string::npos && pending_.size() >= need) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return HttpReply{};
      bool closed = false;
      const std::string got = ReceiveSome(std::min(left, std::chrono::milliseconds(100)), &closed);
      if (closed) break;
      pending_ += got;
    }
    if (headEnd == std::string::npos) return HttpReply{};
    const std::size_t bodyEnd = need == std::string::npos ? pending_.size() : need;
    if (bodyEnd > pending_.size()) return HttpReply{};
    r.body = pending_.substr(headEnd + 4, bodyEnd - headEnd - 4);
    r.raw = pending_.substr(0, bodyEnd);
    pending_.erase(0, bodyEnd);
    return r;
  }

 private:
  static void ParseHead(const std::string& head, HttpReply& r) {
    std::size_t pos = head.find("\r\n");
    const std::string status = head.substr(0, pos);
    if (status.size() >= 12) r.status = std::stoi(status.substr(9, 3));
    while (pos != std::string::npos && pos < head.size()) {
      const std::size_t next = head.find("\r\n", pos + 2);
      const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers[name] = value;
      }
      pos = next;
    }
  }

  int fd_ = -1;
  std::string pending_;
};

// A loopback port that was free a moment ago, for a program to listen on.
inline quint16 FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  quint16 port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// A request as the bytes sent: method, target, extra header lines, body.
inline std::string RequestBytes(const std::string& method, const std::string& target,
                                const std::string& headers = {}, const std::string& body = {},
                                const std::string& host = "127.0.0.1") {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers;
  if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "Connection: close\r\n\r\n" + body;
}


// One request on a connection of its own, answered in full.
inline HttpReply Exchange(quint16 port, const std::string& request) {
  return WhileRunning([port, request] {
    Socket s(port);
    if (!s.ok() || !s.Send(request)) return HttpReply{};
    return s.ReadReply();
  });
}

}  // namespace dorvane::testing
