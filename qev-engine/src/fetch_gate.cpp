/*
 * Decides, for each response to a request the engine follows itself, whether to hand it on, follow
 * a redirect or fail. To follow, it rewrites the request in place: a method change to GET with
 * body and body headers dropped, credentials dropped when leaving the origin, and the new URL. It
 * checks the grants again for every hop, counts the hop and returns a copy of the rewritten
 * request to send.
 */
#include "qev-engine/src/fetch_gate.h"

#include <algorithm>

#include "qev-core/src/access/ascii.h"
#include "qev-core/src/access/checks.h"
#include "qev-core/src/access/url.h"

namespace qev_engine {

namespace access = qev_core::access;

namespace {

bool is_redirect_status(std::uint16_t status) {
  // Only these five statuses are followed; 300, 304 and the rest are handed on as final.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void drop_named(HeaderList& headers, std::initializer_list<std::string_view> names) {
  // erase_if removes every header with a matching name, in any ASCII case, and keeps the others in
  // order.
  std::erase_if(headers, [&](const auto& h) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return access::ascii::iequals(h.first, n); });
  });
}

}  // namespace

void drop_body_headers(HeaderList& headers) { drop_named(headers, {"content-length", "content-type"}); }

void drop_credential_headers(HeaderList& headers) {
  drop_named(headers, {"authorization", "cookie", "proxy-authorization"});
}

bool same_origin(const std::string& a, const std::string& b) {
  auto x = access::parse_url(a);
  auto y = access::parse_url(b);
  if (!x || !y) return false;
  // A missing port is filled in with the scheme's default, so an explicit default port and an
  // omitted one count as the same origin.
  auto port = [](const access::Url& u) { return u.port ? u.port : access::default_port(u.scheme); };
  return x->scheme == y->scheme && x->host == y->host && port(*x) == port(*y);
}

ResourceRequest copy_request(const ResourceRequest& request) { return request; }

RedirectDecision decide_redirect(const access::AccessPolicy& grants, ResourceRequest& request,
                                 std::uint32_t& redirects, ResponseHead& head) {
  auto final_head = [&]() -> RedirectDecision {
    if (redirects > 0) head.redirected = true;
    return RedirectFinal{};
  };
  if (!is_redirect_status(head.status)) return final_head();
  auto location = std::find_if(head.headers.begin(), head.headers.end(),
                               [](const auto& h) { return access::ascii::iequals(h.first, "location"); });
  // A redirect status without a Location header is handed on as the final response.
  if (location == head.headers.end()) return final_head();
  // The limit is checked before anything is resolved: after 20 followed hops, the next redirect
  // fails.
  if (redirects >= kMaxRedirects) return RedirectFailed{"too many redirects"};

  // Location is resolved against the response's URL, or against the request's URL when the
  // response has none.
  const std::string& base = head.url.empty() ? request.url : head.url;
  std::string target = access::resolve_redirect_location(base, location->second);

  // 303 always becomes GET, and 301 or 302 only for POST, with body and body headers dropped. 307
  // and 308 keep the method and body, which a streamed body cannot send again.
  if (((head.status == 301 || head.status == 302) && request.method == "POST") || head.status == 303) {
    request.method = "GET";
    request.body = std::monostate{};
    drop_body_headers(request.headers);
  } else if (std::holds_alternative<StreamedBody>(request.body)) {
    return RedirectFailed{"cannot follow a redirect with a streamed request body"};
  }

  // The grants are checked against the method the next hop will actually use.
  if (!access::access_allows_request(grants, request.method, target)) return network_refusal(request.method, target);
  // The check compares the previous URL with the target before the URL is replaced. Credentials
  // dropped on one hop stay dropped on later hops, since the request is changed in place.
  if (!same_origin(request.url, target)) drop_credential_headers(request.headers);
  request.url = std::move(target);
  ++redirects;
  return RedirectFollow{copy_request(request)};
}

}  // namespace qev_engine
