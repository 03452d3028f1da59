// A small HTTP/1.1 server on 127.0.0.1 for the network tests: one connection at a time on
// its own thread; each request is recorded and answered by the test's handler.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qev_engine::testing {

// One request as the server parsed it: header names keep the case they were sent with, and the
// body is taken from Content-Length or from chunked framing.
struct SeenRequest {
  std::string method, path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Compares names byte by byte after ASCII lowercasing and returns the first match. A missing
  // header and a header with an empty value both give an empty string. The casts to unsigned char
  // keep std::tolower defined for bytes above 127.
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          }))
        return v;
    return {};
  }
};

class LoopbackServer {
 public:
  // The handler writes the whole answer on the socket (it may also stall or close early).
  using Handler = std::function<void(const SeenRequest&, int fd)>;

  // Binding to port 0 lets the kernel choose a free port, which getsockname reads back into port_.
  // The accept thread starts last, after fd_ and port_ are set, because url() and run() use them.
  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // Setting stopping_ and shutting down the listening socket make the accept in run() fail, so
  // thread_ can be joined. Connection threads are joined afterwards, once run() can no longer add
  // to connections_, so every handler has finished before the members go away.
  ~LoopbackServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& t : connections_) t.join();
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Returns a copy taken under m_, because connection threads append to seen_ at any time.
  std::vector<SeenRequest> seen() {
    std::lock_guard lk(m_);
    return seen_;
  }

  // send may write only part of the data, so this loops until everything is sent. It gives up
  // without a report on an error or a closed peer. MSG_NOSIGNAL keeps a closed peer from raising
  // SIGPIPE.
  static void write_all(int fd, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The blank line is appended straight after extra_headers, so each extra header must end in
  // CRLF. For example, response(200, "OK", "hi") gives "HTTP/1.1 200 OK\r\nContent-Length:
  // 2\r\nConnection: close\r\n\r\nhi".
  static std::string response(int status, std::string_view reason, std::string_view body,
                              std::string_view extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n" + std::string(extra_headers) + "\r\n" +
           std::string(body);
  }

 private:
  // Each accepted socket gets its own thread running serve(). connections_ is only appended to
  // while m_ is held.
  void run() {
    while (!stopping_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard lk(m_);
      connections_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    std::string buf;
    char tmp[4096];
    auto fill = [&]() {
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<std::size_t>(n));
      return true;
    };
    // If the peer closes before a full head has arrived, the socket is closed and nothing is
    // recorded.
    while (buf.find("\r\n\r\n") == std::string::npos)
      if (!fill()) return (void)::close(c);
    std::size_t end = buf.find("\r\n\r\n");
    SeenRequest r;
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    r.method = first.substr(0, first.find(' '));
    // The path is the text between the first and the last space, so "GET /hop/3 HTTP/1.1" gives
    // "/hop/3".
    r.path = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    // at always points at a CRLF. The line runs from just after it to the next CRLF, or to the end
    // of head. Lines without a colon are skipped, and leading spaces are stripped from values.
    for (std::size_t at = line_end; at != std::string::npos && at < head.size();) {
      std::size_t next = head.find("\r\n", at + 2);
      std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        r.headers.emplace_back(line.substr(0, colon), v);
      }
      at = next;
    }
    // Content-Length is checked before chunked framing. If the peer closes early, the body is
    // whatever arrived, up to want bytes.
    if (auto cl = r.header("content-length"); !cl.empty()) {
      std::size_t want = std::stoul(cl);
      while (buf.size() < want && fill()) {
      }
      r.body = buf.substr(0, want);
    } else if (r.header("transfer-encoding") == "chunked") {
      while (true) {
        std::size_t eol;
        while ((eol = buf.find("\r\n")) == std::string::npos)
          if (!fill()) return (void)::close(c);
        // A chunk is used only once its hex size line, its data and its closing CRLF are all
        // buffered. For example, "2\r\nxy\r\n" appends "xy" and erases 7 bytes. A zero-size chunk
        // ends the loop.
        std::size_t size = std::stoul(buf.substr(0, eol), nullptr, 16);
        while (buf.size() < eol + 2 + size + 2)
          if (!fill()) return (void)::close(c);
        r.body += buf.substr(eol + 2, size);
        buf.erase(0, eol + 2 + size + 2);
        if (size == 0) break;
      }
    }
    {
      // The request is recorded before the handler runs, so seen() includes it even if the handler
      // stalls.
      std::lock_guard lk(m_);
      seen_.push_back(r);
    }
    handler_(r, c);
    ::close(c);
  }

  Handler handler_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<std::thread> connections_;
  std::vector<SeenRequest> seen_;
};

}  // namespace qev_engine::testing
