/*
 * Runs the local end of a browser sign-in: a listening socket on the loopback address with a
 * kernel-chosen port, to which the browser is sent back with a code or an error in the query.
 * start_sign_in binds it and parks it in a locked slot, and take_sign_in_listener moves it out
 * together with the current generation. wait_for_sign_in_code polls accept until a connection
 * carries a code or an error, the deadline passes, or the generation moves on. Each connection
 * gets one request line read and a small HTML page as answer.
 */
#include "app/src/signin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "archive/src/text.h"
#include "winlayer/src/os_error.h"
#include "winlayer/src/poison_lock.h"

namespace app::signin {

using winlayer::err;
using winlayer::Fd;

// The page sent for a request line that carries a code; its byte length goes into Content-Length.
const std::string_view kSuccessPage =
    "<!doctype html><meta charset=utf-8><title>Signed in</title><body style=\""
    "font-family:sans-serif;text-align:center;padding-top:4em\"><h2>Signed in to Mirvex</h2>"
    "<p>You can close this tab.</p>";

namespace {

// Holds at most one parked listener. Starting replaces it, and taking or cancelling empties it,
// all under the lock.
struct ListenerSlot {
  winlayer::PoisonMutex lock;
  std::optional<Fd> listener;
};

ListenerSlot& listener_slot() {
  static ListenerSlot slot;
  return slot;
}

// Bumped by each start and each cancel. A waiter compares it with the value it took and stops as
// soon as they differ.
std::atomic<std::uint64_t>& sign_in_generation() {
  static std::atomic<std::uint64_t> generation{0};
  return generation;
}

std::string start_failure(int code) { return "Could not start the sign-in: " + winlayer::os_error_text(code); }

bool set_nonblocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  // Only O_NONBLOCK is changed; the other status flags read by F_GETFL are written back as they
  // were.
  flags = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only &, < and > are replaced. The result is placed only inside element content, where quotes
// need no escaping.
std::string escape_html(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

// One request line: the bytes up to and including the first LF, or to the end of the
// stream; none when a read fails (the time-out included).
std::optional<std::string> read_line(int fd) {
  std::string line;
  char buf[8192];
  for (;;) {
    // Peeking leaves the bytes queued, so the end of the line can be found before deciding how
    // many bytes to consume.
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // A closed stream returns whatever was read so far, possibly nothing.
    if (n == 0) return line;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    auto lf = chunk.find('\n');
    // Example: a peek of "GET /?code=x HTTP/1.1\r\nHost: ..." makes take run up to and including
    // the \n. Without an LF the whole chunk is taken and the loop peeks again.
    std::size_t take = lf == std::string_view::npos ? chunk.size() : lf + 1;
    // Consume only the line: nothing after it is read.
    for (;;) {
      // take never exceeds the peeked count n, which fits in buf.
      ssize_t got = ::recv(fd, buf, take, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::nullopt;
      line.append(buf, static_cast<std::size_t>(got));
      break;
    }
    if (lf != std::string_view::npos) return line;
  }
}

}  // namespace

winlayer::Result<Fd, std::string> bind_sign_in_listener() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return err(start_failure(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free port, and the loopback address keeps the listener
  // unreachable from other hosts.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 16) != 0)
    return err(start_failure(errno));
  // Non-blocking, so accept returns at once and the wait loop can check the generation and
  // deadline between attempts.
  if (!set_nonblocking(fd.get(), true)) return err(start_failure(errno));
  return fd;
}

winlayer::Result<std::uint16_t, std::string> start_sign_in() {
  auto listener = bind_sign_in_listener();
  if (!listener) return err(std::move(listener.error()));
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // Without its port the browser cannot be sent back here: refuse rather than answer 0.
  if (::getsockname(listener.value().get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return err(start_failure(errno));
  // Bumped before the new listener is parked, so a waiter still holding an earlier listener stops
  // with kStopped.
  sign_in_generation().fetch_add(1);
  auto& slot = listener_slot();
  auto guard = slot.lock.lock();
  if (guard.broken()) return err(std::string(kStuck));
  slot.listener = std::move(listener.value());
  return static_cast<std::uint16_t>(ntohs(addr.sin_port));
}

void cancel_sign_in() {
  sign_in_generation().fetch_add(1);
  auto& slot = listener_slot();
  std::optional<Fd> taken;
  {
    auto guard = slot.lock.lock();
    if (guard.broken()) return;
    // The listener is taken out under the lock, and the taken value goes out of scope only after
    // the guard's block has ended.
    taken = std::exchange(slot.listener, std::nullopt);
  }
}

winlayer::Result<std::pair<Fd, std::uint64_t>, std::string> take_sign_in_listener() {
  auto& slot = listener_slot();
  std::optional<Fd> taken;
  {
    auto guard = slot.lock.lock();
    if (guard.broken()) return err(std::string(kStuck));
    taken = std::exchange(slot.listener, std::nullopt);
  }
  if (!taken) return err(std::string(kNotStarted));
  // The generation is read after the take. A later start or cancel changes it and so ends the
  // wait.
  return std::make_pair(std::move(*taken), sign_in_generation().load());
}

winlayer::Result<std::string, std::string> wait_for_sign_in_code(const Fd& listener, std::uint64_t generation,
                                                                 std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  auto now = Clock::now();
  // A limit beyond the clock's range waits without a deadline.
  std::optional<Clock::time_point> deadline;
  // Example: nanoseconds::max as the timeout fails this test, so deadline stays empty and only the
  // generation or an error ends the loop.
  if (timeout < Clock::time_point::max() - now) deadline = now + timeout;
  for (;;) {
    if (sign_in_generation().load() != generation) return err(std::string(kStopped));
    if (deadline && Clock::now() >= *deadline) return err(std::string(kTimedOut));
    int c = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      auto result = answer_sign_in_connection(Fd(c));
      // A code ends the wait with that code, and an error query ends it as a failure. Any other
      // request, such as one for another path, is answered 404 and the wait goes on.
      if (auto* code = std::get_if<Code>(&result)) return std::move(code->code);
      if (auto* refused = std::get_if<Refused>(&result)) return err(std::move(refused->message));
      continue;
    }
    int e = errno;
    // No connection is pending, so sleep one poll interval and then recheck the generation and the
    // deadline.
    if (e == EAGAIN || e == EWOULDBLOCK) {
      std::this_thread::sleep_for(kPollInterval);
      continue;
    }
    // An interrupted call, or a connection aborted before it was accepted, is retried at once.
    if (e == EINTR || e == ECONNABORTED) continue;
    return err("The sign-in stopped: " + winlayer::os_error_text(e));
  }
}

std::string sign_in_answer(const SignInCallback& callback) {
  std::string status = "200 OK", body;
  if (std::holds_alternative<Code>(callback)) {
    body = kSuccessPage;
  } else if (const auto* r = std::get_if<Refused>(&callback)) {
    body = "<!doctype html><meta charset=utf-8><p>" + escape_html(r->message) + "</p>";
  } else {
    // A request that is not the callback gets 404 with an empty body.
    status = "404 Not Found";
  }
  // Content-Length counts the body's bytes, and Connection: close tells the browser that no
  // further request will be read.
  return "HTTP/1.1 " + status + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

SignInCallback answer_sign_in_connection(Fd connection) {
  timeval tv{};
  tv.tv_sec = kReadTimeout.count();
  // Set back to blocking so recv waits, bounded by an SO_RCVTIMEO of kReadTimeout seconds. If
  // either setting fails, the connection gets no answer.
  if (!set_nonblocking(connection.get(), false) ||
      ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    return NotCallback{};
  auto line = read_line(connection.get());
  // A failed or timed-out read, or bytes that are not valid UTF-8, are classified as not the
  // callback without sending any answer.
  if (!line || !archive::is_valid_utf8(*line)) return NotCallback{};
  std::string_view trimmed = *line;
  // Strips the trailing CR LF and any other trailing white space before parsing.
  while (!trimmed.empty() && archive::is_white_space(static_cast<unsigned char>(trimmed.back())))
    trimmed.remove_suffix(1);
  auto result = parse_sign_in_request_line(trimmed);
  auto answer = sign_in_answer(result);
  std::string_view rest = answer;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a peer that has closed into an error return instead of SIGPIPE. A partial
    // send resumes from where it stopped.
    ssize_t n = ::send(connection.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the browser went away: nothing to tell it
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The classification is returned whether or not the answer reached the browser.
  return result;
}

SignInCallback parse_sign_in_request_line(std::string_view line) {
  auto space = line.find(' ');
  if (space == std::string_view::npos) return NotCallback{};
  // Only the browser's redirect, a GET, is the callback.
  if (line.substr(0, space) != "GET") return NotCallback{};
  auto target = line.substr(space + 1);
  // Example: "GET /cb?code=abc&state=1 HTTP/1.1" gives the target "/cb?code=abc&state=1" and the
  // query "code=abc&state=1", hence Code "abc". The path before ? is not checked.
  target = target.substr(0, target.find(' '));
  auto q = target.find('?');
  if (q == std::string_view::npos) return NotCallback{};
  auto query = target.substr(q + 1);
  // An empty code does not count, and the query is then checked for error, so "code=&error=x" is
  // refused.
  if (auto code = query_value(query, "code"); code && !code->empty()) return Code{std::move(*code)};
  if (auto error = query_value(query, "error"))
    return Refused{"The sign-in was cancelled or refused (" + *error + ")."};
  return NotCallback{};
}

std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  for (;;) {
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    // A name must match whole. A piece without = never matches, and the first matching piece wins.
    if (auto eq = piece.find('='); eq != std::string_view::npos && piece.substr(0, eq) == name) {
      auto value = piece.substr(eq + 1);
      std::string bytes;
      for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        // Example: "a%20b+c" decodes to "a b c". A % without two hex digits after it is kept as it
        // is.
        if (c == '+') {
          bytes += ' ';
        } else if (c == '%' && i + 2 < value.size() &&
                   hex_digit(value[i + 1]) >= 0 && hex_digit(value[i + 2]) >= 0) {
          bytes += static_cast<char>(hex_digit(value[i + 1]) * 16 + hex_digit(value[i + 2]));
          i += 2;
        } else {
          bytes += c;
        }
      }
      // The decoded bytes may not be valid UTF-8, so they pass through lossy_utf8 before being
      // returned.
      return archive::lossy_utf8(bytes);
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace app::signin
