// The call-time checks of WebSocket connect, read, write and close.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qev-core/src/access/manifest.h"
#include "qev-core/src/runtime/websocket.h"

namespace qev_core::runtime::websocket {
namespace {

// The manifest grants only the host chat.example, so other hosts fail the grant check.
access::AccessPolicy granted() {
  access::AccessPolicy p;
  p.manifest = access::parse_capability_file(R"({"network": {"hosts": ["chat.example"]}})").value();
  return p;
}

// Gives "" when the error has no "code" field, which is how the cases below express no code.
std::string code_of(const HostError& e) {
  const nlohmann::json* c = e.field("code");
  return c ? c->get<std::string>() : "";
}

TEST(WebSocketConnect, UrlAndGrantChecksInOrder) {
  auto quota = std::make_shared<QuotaTable>();
  struct Case {
    const char* url;
    Transport transport;
    const char* message;
    const char* code;
  };
  // Each Native case breaks one rule, so its message shows which check caught it; the Browser
  // transport reports scheme and credential problems with one combined message.
  std::vector<Case> cases = {
      {"not a url", Transport::Native, "invalid WebSocket URL: ", ""},
      {"https://chat.example/", Transport::Native, "connect(url) expects a ws:// or wss:// URL", ""},
      {"wss://me@chat.example/", Transport::Native, "connect(url) expects a URL without credentials or fragment", ""},
      {"wss://chat.example/#top", Transport::Native, "connect(url) expects a URL without credentials or fragment", ""},
      {"wss://other.example/", Transport::Native,
       "a WebSocket to `wss://other.example/` is not granted; add its host to capabilities.network.hosts or a GET "
       "rule in capabilities.network.http",
       "ERR_ACCESS_DENIED"},
      {"wss://me:pw@chat.example/", Transport::Browser,
       "connect(url) expects a ws:// or wss:// URL without credentials or fragment", ""},
      {"http://chat.example/", Transport::Browser,
       "connect(url) expects a ws:// or wss:// URL without credentials or fragment", ""},
  };
  for (auto& c : cases) {
    auto r = websocket_connect_checks({c.url, nullptr, c.transport}, granted(), nullptr, quota);
    ASSERT_FALSE(r.ok()) << c.url;
    // rfind at position 0 tests for a prefix, since the expected parse failure text is only the
    // start of the message.
    EXPECT_EQ(r.error().message().rfind(c.message, 0), 0u) << c.url << ": " << r.error().message();
    EXPECT_EQ(code_of(r.error()), c.code) << c.url;
  }
  EXPECT_EQ(quota->used(kConnectionsQuota), 0u);  // nothing failed after reserving

  auto denied = websocket_connect_checks({"wss://other.example/"}, granted(), nullptr, quota);
  // A grant denial also names the permission and the denied URL as fields.
  EXPECT_EQ(denied.error().field("permission")->get<std::string>(), "network");
  EXPECT_EQ(denied.error().field("resource")->get<std::string>(), "wss://other.example/");

  // A host hook that returns an error refuses even a granted URL, and its message is passed
  // through unchanged.
  auto host = [](const access::Url&) -> std::optional<HostError> { return HostError::error("the host says no"); };
  auto refused = websocket_connect_checks({"wss://chat.example/"}, granted(), host, quota);
  EXPECT_EQ(refused.error().message(), "the host says no");

  auto ok = websocket_connect_checks({"ws://chat.example/live"}, granted(), nullptr, quota);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->url.href(), "ws://chat.example/live");
  // The accepted plan in ok holds one connection in the quota.
  EXPECT_EQ(quota->used(kConnectionsQuota), 1u);
}

TEST(WebSocketConnect, TheThirtyThirdConnectionIsRefusedUntilOneIsDropped) {
  auto quota = std::make_shared<QuotaTable>();
  std::vector<ConnectPlan> open;
  // 32 plans are kept alive in open, each holding one slot of the shared quota.
  for (int i = 0; i < 32; ++i) {
    auto r = websocket_connect_checks({"wss://chat.example/"}, granted(), nullptr, quota);
    ASSERT_TRUE(r.ok()) << i;
    open.push_back(std::move(r).value());
  }
  auto extra = websocket_connect_checks({"wss://chat.example/"}, granted(), nullptr, quota);
  ASSERT_FALSE(extra.ok());
  EXPECT_EQ(extra.error().message(), "At most 32 concurrent WebSockets are allowed per VM");
  EXPECT_EQ(code_of(extra.error()), "ERR_QEV_QUOTA_EXCEEDED");
  // Destroying the last plan gives its slot back, so a 33rd connect succeeds again.
  open.pop_back();
  EXPECT_TRUE(websocket_connect_checks({"wss://chat.example/"}, granted(), nullptr, quota).ok());
}

TEST(WebSocketConnect, HeadersAreCheckedAndABadOneGivesTheReservationBack) {
  auto quota = std::make_shared<QuotaTable>();
  struct Case {
    nlohmann::json options;
    const char* message;  // nullptr: accepted
  };
  // Only the first case is accepted: a tab inside a value is allowed, while a newline, a
  // credential or handshake header, a name with a space, a non-string value and an array are
  // refused.
  std::vector<Case> cases = {
      {nlohmann::json{{"headers", {{"X-Trace", "1\tb"}}}}, nullptr},
      {nlohmann::json{{"headers", {{"X-Trace", "a\nb"}}}}, "failed to parse header value"},
      {nlohmann::json{{"headers", {{"Cookie", "a"}}}}, "headers may not set handshake-control or credential header `Cookie`"},
      {nlohmann::json{{"headers", {{"sec-websocket-key", "a"}}}},
       "headers may not set handshake-control or credential header `sec-websocket-key`"},
      {nlohmann::json{{"headers", {{"Bad Name", "a"}}}}, "invalid header name"},
      {nlohmann::json{{"headers", {{"X", 1}}}}, "headers: expected a plain object"},
      {nlohmann::json{{"headers", nlohmann::json::array()}}, "headers: expected a plain object"},
  };
  // Each iteration's plan is destroyed at its end, so the refused cases after the accepted one
  // expect the quota back at 0.
  for (auto& c : cases) {
    auto r = websocket_connect_checks({"wss://chat.example/", &c.options}, granted(), nullptr, quota);
    if (c.message) {
      ASSERT_FALSE(r.ok()) << c.options.dump();
      EXPECT_EQ(r.error().message(), c.message);
    } else {
      ASSERT_TRUE(r.ok()) << c.options.dump();
      EXPECT_EQ(r->headers, (HeaderPairs{{"X-Trace", "1\tb"}}));
    }
    EXPECT_EQ(quota->used(kConnectionsQuota), c.message ? 0u : 1u);  // held by an accepted plan only
  }
  nlohmann::json with_header = {{"headers", {{"X-A", "1"}}}};
  // With the Browser transport any custom header is refused outright.
  auto browser = websocket_connect_checks({"wss://chat.example/", &with_header, Transport::Browser, false}, granted(),
                                          nullptr, quota);
  EXPECT_EQ(browser.error().message(), "The browser WebSocket API does not support custom handshake headers");
}

TEST(WebSocketHeaderPairs, NamesAreTokensAndValuesHaveNoControls) {
  EXPECT_TRUE(websocket_header_pairs({{"X-Ok", "tab\there"}}).ok());
  // One bad pair fails the whole list even after a valid one; an empty name is invalid.
  EXPECT_EQ(websocket_header_pairs({{"X-Ok", "1"}, {"", "v"}}).error(), "invalid HTTP header name");
  EXPECT_EQ(websocket_header_pairs({{"X(", "v"}}).error(), "invalid HTTP header name");
  // The DEL byte 0x7f counts as a control in a value, while a tab does not.
  EXPECT_EQ(websocket_header_pairs({{"X", "a\x7f"}}).error(), "failed to parse header value");
}

TEST(WebSocketConnection, ReadWriteAndCloseLimits) {
  ConnectionCallState s;
  // The first read starts; a second while it is outstanding is refused without an error code until
  // the first settles.
  EXPECT_FALSE(websocket_begin_read(s).has_value());
  auto second = websocket_begin_read(s);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->message(), "WebSocketConnection.read() already has an outstanding read");
  EXPECT_EQ(code_of(*second), "");
  websocket_read_settled(s);
  EXPECT_FALSE(websocket_begin_read(s).has_value());

  struct Write {
    std::size_t n;
    Transport transport;
    std::size_t buffered;
    const char* code;
  };
  // A single Native write one byte over 8388608 is out of range; a Browser write is judged with
  // the buffered amount passed in; Native writes add up in s until settled, so a second 5,000,000
  // makes 10,000,000 waiting and exceeds the quota. The accepted Browser write is not added to s,
  // since the Native 5,000,000 after it still passes.
  std::vector<Write> writes = {
      {8'388'609, Transport::Native, 0, "ERR_OUT_OF_RANGE"},
      {8'388'608, Transport::Browser, 1, "ERR_QEV_QUOTA_EXCEEDED"},
      {8'388'608, Transport::Browser, 0, ""},
      {5'000'000, Transport::Native, 0, ""},
      {5'000'000, Transport::Native, 0, "ERR_QEV_QUOTA_EXCEEDED"},
  };
  for (auto& w : writes) {
    auto e = websocket_check_write(s, w.n, w.transport, w.buffered);
    EXPECT_EQ(e ? code_of(*e) : "", w.code) << w.n;
  }
  EXPECT_EQ(websocket_check_write(s, 8'388'609, Transport::Native)->message(),
            "WebSocket write of 8388609 bytes exceeded the 8388608 byte limit");
  EXPECT_EQ(websocket_check_write(s, 5'000'000, Transport::Native)->message(),
            "WebSocket writes waiting to be sent exceeded the 8388608 byte limit");
  websocket_write_settled(s, 5'000'000);
  // With the 5,000,000 settled nothing waits, so a write exactly at the limit passes.
  EXPECT_FALSE(websocket_check_write(s, 8'388'608, Transport::Native).has_value());

  struct Close {
    std::optional<double> code;
    std::size_t reason_bytes;
    const char* message;  // nullptr: accepted
  };
  // A code must be 1000 or an integer from 3000 to 4999 and the reason at most 123 bytes; the last
  // case shows the reason length is checked before the code. Every refusal has the code
  // ERR_OUT_OF_RANGE.
  std::vector<Close> closes = {
      {std::nullopt, 0, nullptr},
      {4999, 123, nullptr},
      {3000, 0, nullptr},
      {1000.5, 0, "WebSocket close code 1000.5 is neither 1000 nor an integer from 3000 to 4999"},
      {2999, 0, "WebSocket close code 2999 is neither 1000 nor an integer from 3000 to 4999"},
      {2999, 124, "WebSocket close reason of 124 bytes exceeded the 123 byte limit"},
  };
  for (auto& c : closes) {
    auto r = websocket_check_close(c.code, std::string(c.reason_bytes, 'r'));
    if (c.message) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.message);
      EXPECT_EQ(code_of(r.error()), "ERR_OUT_OF_RANGE");
    } else {
      ASSERT_TRUE(r.ok());
      // No code means a close with 1000.
      EXPECT_EQ(r->code, c.code ? static_cast<std::uint16_t>(*c.code) : 1000);
    }
  }

  // Only a queued send is not an error; a closed socket gets ERR_SOCKET_CLOSED and a full queue
  // asks the caller to wait.
  EXPECT_FALSE(websocket_send_error(SendOutcome::Queued).has_value());
  EXPECT_EQ(code_of(*websocket_send_error(SendOutcome::Closed)), "ERR_SOCKET_CLOSED");
  EXPECT_EQ(websocket_send_error(SendOutcome::Full)->message(),
            "WebSocket command queue is full; wait for an outstanding operation");
  // The close code and reason stay empty until s.close is set.
  EXPECT_FALSE(websocket_close_code(s).has_value());
  s.close = CloseInfo{4000, "bye"};
  EXPECT_EQ(websocket_close_code(s), 4000);
  EXPECT_EQ(websocket_close_reason(s), "bye");
}

}  // namespace
}  // namespace qev_core::runtime::websocket
