/*
 * Tests the loopback sign-in listener: a browser request line becomes a Code, a Refused or a
 * NotCallback, each of which has an exact HTTP answer, and the listener's start, take, wait and
 * cancel steps are run over real sockets. The listener is process-wide state. start_sign_in opens
 * it and returns its port, take_sign_in_listener hands it to a single waiter, and a later start or
 * cancel stops any running wait. The last test reaches the same functions through the SignIn
 * methods of the app module.
 */
#include "app/src/signin.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/src/module.h"
#include "qev-core/src/element/host_module.h"

namespace app::signin {
namespace {

using namespace std::chrono_literals;

TEST(SignInTest, RequestLinesAndQueryValues) {
  struct Case {
    const char* line;
    const char* code;     // a Code with this value
    const char* refused;  // a Refused with this message
  };
  // Only a query name that matches exactly counts, and the first code wins. An empty code falls
  // through to the error. '+' becomes a space, a broken escape is kept as it is, and bytes that
  // are not UTF-8 become U+FFFD. A request that is not a GET, or that has neither code nor error,
  // is not the callback.
  const Case cases[] = {
      {"GET /cb/path?code=abc&state=1 HTTP/1.1", "abc", nullptr},
      {"GET /?codex=no&code=yes&code=later HTTP/1.1", "yes", nullptr},
      {"GET /?code=&error=access_denied HTTP/1.1", nullptr,
       "The sign-in was cancelled or refused (access_denied)."},
      {"GET /?error=a%3Cb%3E HTTP/1.1", nullptr, "The sign-in was cancelled or refused (a<b>)."},
      {"GET /?error=a+b%2Bc HTTP/1.1", nullptr, "The sign-in was cancelled or refused (a b+c)."},
      {"GET /?error=50% HTTP/1.1", nullptr, "The sign-in was cancelled or refused (50%)."},
      {"GET /?error=%zz HTTP/1.1", nullptr, "The sign-in was cancelled or refused (%zz)."},
      {"GET /?error=%ff HTTP/1.1", nullptr, "The sign-in was cancelled or refused (\xEF\xBF\xBD)."},
      {"GET /favicon.ico HTTP/1.1", nullptr, nullptr},
      {"GET /?state=1 HTTP/1.1", nullptr, nullptr},
      {"GET", nullptr, nullptr},
      {"POST /?code=abc HTTP/1.1", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto r = parse_sign_in_request_line(c.line);
    if (c.code) {
      ASSERT_TRUE(std::holds_alternative<Code>(r)) << c.line;
      EXPECT_EQ(std::get<Code>(r).code, c.code);
    } else if (c.refused) {
      ASSERT_TRUE(std::holds_alternative<Refused>(r)) << c.line;
      EXPECT_EQ(std::get<Refused>(r).message, c.refused);
    } else {
      EXPECT_TRUE(std::holds_alternative<NotCallback>(r)) << c.line;
    }
  }
  // The value runs up to the next '&', so later '=' signs belong to it; a name with no '=' has no
  // value.
  EXPECT_EQ(query_value("a=1=2&b", "a"), "1=2");
  EXPECT_EQ(query_value("b&a", "a"), std::nullopt);
}

TEST(SignInTest, AnswersAreExact) {
  // This size is the Content-Length of the success answer checked below.
  EXPECT_EQ(kSuccessPage.size(), 188u);
  // The message is HTML-escaped and the length counts the escaped body: 15 + 20 + 3 + 15 + 4 = 57
  // bytes.
  EXPECT_EQ(sign_in_answer(Refused{"x&<y>"}),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 57\r\n"
            "Connection: close\r\n\r\n<!doctype html><meta charset=utf-8><p>x&amp;&lt;y&gt;</p>");
  EXPECT_EQ(sign_in_answer(NotCallback{}),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(sign_in_answer(Code{"c"}), "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                                       "Content-Length: 188\r\nConnection: close\r\n\r\n" +
                                           std::string(kSuccessPage));
}

// Sends one request to the port and returns everything the listener answered.
std::string exchange(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  // Reads until the listener closes the connection, which each answer's "Connection: close"
  // allows.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

TEST(SignInTest, LoopbackExchangeGivesTheCode) {
  auto port = start_sign_in();
  ASSERT_TRUE(port) << port.error();
  ASSERT_NE(port.value(), 0);
  // The listener can be taken only once; the second take finds nothing started.
  auto taken = take_sign_in_listener();
  ASSERT_TRUE(taken);
  EXPECT_EQ(take_sign_in_listener().error(), kNotStarted);
  // The wait runs on another thread because exchange blocks this one until the answer comes.
  auto wait = std::async(std::launch::async, [&] {
    return wait_for_sign_in_code(taken.value().first, taken.value().second, 10s);
  });
  // A request that is not the callback gets the 404, and the wait goes on.
  EXPECT_EQ(exchange(port.value(), "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n"),
            sign_in_answer(NotCallback{}));
  // Every Code gets the same success page, so Code{""} builds the expected answer; the code itself
  // comes back percent-decoded, with %2F as '/'.
  EXPECT_EQ(exchange(port.value(), "GET /?code=4%2F0abc&scope=x HTTP/1.1\r\nHost: x\r\n\r\n"),
            sign_in_answer(Code{""}));
  auto r = wait.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value(), "4/0abc");
}

TEST(SignInTest, RefusalTimeOutCancelAndStaleWaits) {
  {
    auto port = start_sign_in();
    ASSERT_TRUE(port);
    auto taken = take_sign_in_listener();
    auto wait = std::async(std::launch::async, [&] {
      return wait_for_sign_in_code(taken.value().first, taken.value().second, 10s);
    });
    EXPECT_EQ(exchange(port.value(), "GET /?error=a%3Cb%3E HTTP/1.1\r\n\r\n"),
              sign_in_answer(Refused{"The sign-in was cancelled or refused (a<b>)."}));
    // The message of a refusal becomes the error of the wait.
    EXPECT_EQ(wait.get().error(), "The sign-in was cancelled or refused (a<b>).");
  }
  {
    ASSERT_TRUE(start_sign_in());
    auto taken = take_sign_in_listener();
    // A zero timeout ends the wait at once with kTimedOut.
    EXPECT_EQ(wait_for_sign_in_code(taken.value().first, taken.value().second, 0ns).error(), kTimedOut);
  }
  {
    ASSERT_TRUE(start_sign_in());
    auto taken = take_sign_in_listener();
    auto wait = std::async(std::launch::async, [&] {
      return wait_for_sign_in_code(taken.value().first, taken.value().second, 10s);
    });
    // The pause lets the wait block first; ending in under 1 s shows that cancel wakes it rather
    // than the 10 s timeout.
    std::this_thread::sleep_for(20ms);
    auto before = std::chrono::steady_clock::now();
    cancel_sign_in();
    EXPECT_EQ(wait.get().error(), kStopped);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  }
  {
    // A new start makes the running wait stale and keeps its own listener for the next wait.
    ASSERT_TRUE(start_sign_in());
    auto taken = take_sign_in_listener();
    auto wait = std::async(std::launch::async, [&] {
      return wait_for_sign_in_code(taken.value().first, taken.value().second, 10s);
    });
    ASSERT_TRUE(start_sign_in());
    EXPECT_EQ(wait.get().error(), kStopped);
    EXPECT_TRUE(take_sign_in_listener());
  }
  // After cancel there is no listener left to take.
  cancel_sign_in();
  EXPECT_EQ(take_sign_in_listener().error(), kNotStarted);
}

TEST(SignInTest, MethodsThroughTheModule) {
  auto set = build_app_module();
  // Finds a method by name among the functions of the "SignIn" module record.
  auto method = [&](const char* name) {
    for (const auto& f : set.module_named("SignIn")->functions)
      if (f.name == name) return f.host_method;
    return std::shared_ptr<const qev_core::element::HostMethodRecord>();
  };
  // Calls code with the timeout and then runs the pending call it returns, right here on this
  // thread.
  auto code = [&](double ms) -> std::string {
    auto r = qev_core::element::call_host_method_json(*method("code"), {ms});
    if (!r) return "threw " + r.error().message;
    auto out = qev_core::element::run_pending_call_json(std::move(std::get<qev_core::element::PendingCall>(r.value().value)));
    return out ? out.value().dump() : out.error().message;
  };
  // Clears any listener left by earlier tests, so code finds nothing started.
  cancel_sign_in();
  EXPECT_EQ(code(1000), kNotStarted);
  auto port = qev_core::element::call_host_method_json(*method("start"), {});
  ASSERT_TRUE(port);
  EXPECT_TRUE(std::get<nlohmann::ordered_json>(port.value().value).is_number());
  // A bad timeout throws at the call itself, before any pending call is made.
  EXPECT_EQ(code(-1), "threw SignIn.code: `timeoutMs`: expected an integer that fits u32, got number -1");
  EXPECT_EQ(code(0), kTimedOut);  // the refused call left the listener for this one
  // The call that timed out used up the listener.
  EXPECT_EQ(code(0), kNotStarted);
}

}  // namespace
}  // namespace app::signin
