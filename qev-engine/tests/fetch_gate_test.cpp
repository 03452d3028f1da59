/*
 * Tests the redirect step of the fetch gate. decide_redirect takes the access policy, the pending
 * request, its redirect count and the response head, and returns a follow, final, failed or denied
 * result. On a follow it rewrites the request's URL and bumps the count in place. The cases pin
 * down how status codes change the method and body, which headers survive a hop, the redirect
 * limit, and that each new target is checked against the granted hosts.
 */
#include <gtest/gtest.h>

#include "qev-engine/src/fetch_gate.h"

namespace qev_engine {
namespace {

qev_core::access::AccessPolicy hosts(std::vector<std::string> h) {
  qev_core::access::AccessPolicy p;
  p.manifest.network_hosts = std::move(h);
  return p;
}

// Holds the three values decide_redirect reads and mutates, so a test can decide more than once
// and see the URL and count left behind.
struct Hop {
  ResourceRequest request;
  std::uint32_t redirects = 0;
  ResponseHead head;
  RedirectDecision decide(const qev_core::access::AccessPolicy& g) { return decide_redirect(g, request, redirects, head); }
};

Hop hop(std::string method, RequestBody body, std::uint16_t status, HeaderList response_headers) {
  Hop h;
  h.request.method = std::move(method);
  h.request.url = "https://a.test/start";
  // Mixed-case headers: Content-Type and CONTENT-LENGTH are the body headers that go when the body
  // is dropped, while x-content-type only contains the name and must survive.
  h.request.headers = {{"Content-Type", "text/plain"}, {"X-Keep", "1"}, {"CONTENT-LENGTH", "3"},
                       {"Authorization", "Bearer t"}, {"x-content-type", "kept"}};
  h.request.body = std::move(body);
  h.head.status = status;
  h.head.url = "https://a.test/start";
  h.head.headers = std::move(response_headers);
  return h;
}

TEST(Redirects, MethodAndBodyRules) {
  struct Case {
    const char* method;
    bool streamed;
    std::uint16_t status;
    const char* next_method;  // null: fails with the streamed-body message
    bool body_kept;
  };
  // Rows read as method, streamed, status, next method, body kept. 301 and 302 turn POST into GET
  // but leave PUT alone, 303 turns anything into GET, and 307 and 308 keep both. A streamed body
  // fails only where it would have to be resent, as with GET over 301, while POST over 303 drops
  // it and succeeds.
  const Case cases[] = {
      {"POST", false, 302, "GET", false}, {"POST", false, 301, "GET", false}, {"PUT", false, 303, "GET", false},
      {"PUT", false, 302, "PUT", true},   {"POST", false, 307, "POST", true}, {"POST", false, 308, "POST", true},
      {"POST", true, 307, nullptr, false}, {"GET", true, 301, nullptr, false}, {"POST", true, 303, "GET", false},
  };
  auto grants = hosts({"a.test"});
  for (const auto& c : cases) {
    RequestBody body = c.streamed ? RequestBody{StreamedBody{}} : RequestBody{Bytes{'a', 'b', 'c'}};
    Hop h = hop(c.method, body, c.status, {{"Location", "/next"}});
    auto d = h.decide(grants);
    if (!c.next_method) {
      ASSERT_TRUE(std::holds_alternative<RedirectFailed>(d)) << c.method << c.status;
      EXPECT_EQ(std::get<RedirectFailed>(d).text, "cannot follow a redirect with a streamed request body");
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<RedirectFollow>(d)) << c.method << c.status;
    const auto& next = std::get<RedirectFollow>(d).next;
    EXPECT_EQ(next.method, c.next_method);
    EXPECT_EQ(next.url, "https://a.test/next");
    // The follow also rewrote the fixture's own request, resolving the relative Location against
    // the start URL.
    EXPECT_EQ(h.request.url, "https://a.test/next");
    EXPECT_EQ(h.redirects, 1u);
    if (c.body_kept) {
      EXPECT_EQ(next.body, h.request.body);
      EXPECT_EQ(next.headers.size(), 5u);
    } else {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(next.body));
      // Dropping the body removes exactly the two body headers, so 5 - 2 = 3 remain in order;
      // Authorization stays because the hop is same-origin.
      EXPECT_EQ(next.headers, (HeaderList{{"X-Keep", "1"}, {"Authorization", "Bearer t"}, {"x-content-type", "kept"}}));
    }
  }
}

TEST(Redirects, FinalResponses) {
  auto grants = hosts({"a.test"});
  Hop plain = hop("GET", {}, 200, {{"location", "/x"}});
  EXPECT_TRUE(std::holds_alternative<RedirectFinal>(plain.decide(grants)));
  EXPECT_FALSE(plain.head.redirected);
  // A 302 without a Location ends the chain, since x-location does not count; the two earlier hops
  // mark the head as redirected.
  Hop no_location = hop("GET", {}, 302, {{"x-location", "/x"}});
  no_location.redirects = 2;
  EXPECT_TRUE(std::holds_alternative<RedirectFinal>(no_location.decide(grants)));
  EXPECT_TRUE(no_location.head.redirected);
}

TEST(Redirects, FirstLocationWinsAndLimit) {
  auto grants = hosts({"a.test"});
  Hop h = hop("GET", {}, 301, {{"LOCATION", "/first"}, {"location", "/second"}});
  // At 19 the hop is still allowed and brings the count to 20; the next decision over the same
  // head then fails on the limit.
  h.redirects = 19;
  auto d = h.decide(grants);
  ASSERT_TRUE(std::holds_alternative<RedirectFollow>(d));
  EXPECT_EQ(std::get<RedirectFollow>(d).next.url, "https://a.test/first");
  EXPECT_EQ(h.redirects, 20u);
  auto again = h.decide(grants);
  ASSERT_TRUE(std::holds_alternative<RedirectFailed>(again));
  EXPECT_EQ(std::get<RedirectFailed>(again).text, "too many redirects");
}

TEST(Redirects, EachHopIsChecked) {
  // The denial message shows the host lowercased with its port kept, while the grant it asks for
  // names only the host.
  Hop h = hop("GET", {}, 302, {{"location", "https://Evil.test:8443/x"}});
  auto d = h.decide(hosts({"a.test"}));
  ASSERT_TRUE(std::holds_alternative<Denied>(d));
  EXPECT_EQ(std::get<Denied>(d).message,
            "fetch GET https://evil.test:8443/x is not granted: add `evil.test` to capabilities.network in qev.json");
  EXPECT_EQ(h.request.url, "https://a.test/start");
  EXPECT_EQ(h.redirects, 0u);
}

TEST(Redirects, CredentialsStayWithTheirOrigin) {
  auto grants = hosts({"a.test", "b.test"});
  struct Case {
    const char* location;
    bool kept;
  };
  // Same origin means same scheme, host and port, with an explicit 443 equal to the https default;
  // any difference strips credentials.
  const Case cases[] = {{"/same", true},
                        {"https://a.test:443/default-port", true},
                        {"https://b.test/other-host", false},
                        {"http://a.test/other-scheme", false},
                        {"https://a.test:8443/other-port", false}};
  for (const auto& c : cases) {
    Hop h = hop("GET", {}, 307, {{"location", c.location}});
    h.request.headers = {{"Authorization", "a"}, {"cookie", "c"}, {"Proxy-Authorization", "p"}, {"Accept", "*/*"}};
    auto d = h.decide(grants);
    ASSERT_TRUE(std::holds_alternative<RedirectFollow>(d)) << c.location;
    // Authorization, cookie and Proxy-Authorization go on a cross-origin hop whatever their case,
    // leaving only Accept.
    EXPECT_EQ(std::get<RedirectFollow>(d).next.headers.size(), c.kept ? 4u : 1u) << c.location;
  }
}

TEST(Headers, BodyHeadersDroppedInAnyCase) {
  HeaderList h = {{"Content-Type", "a"}, {"x-content-type", "b"}, {"CONTENT-LENGTH", "c"},
                  {"content-lengthx", "d"}, {"Accept", "e"}};
  // Names are compared whole, ignoring case: a name that merely contains or extends a body header
  // name is kept.
  drop_body_headers(h);
  EXPECT_EQ(h, (HeaderList{{"x-content-type", "b"}, {"content-lengthx", "d"}, {"Accept", "e"}}));
}

}  // namespace
}  // namespace qev_engine
