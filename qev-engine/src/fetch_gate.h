// The decision taken on every response to a request whose redirects the engine follows
// itself: hand it on, follow it (checking the grants for each hop), or fail.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "qev-core/src/access/manifest.h"
#include "qev-engine/src/resources.h"

namespace qev_engine {

inline constexpr std::uint32_t kMaxRedirects = 20;

struct RedirectFinal {};
struct RedirectFollow {
  ResourceRequest next;
};
struct RedirectFailed {
  std::string text;
};
using RedirectDecision = std::variant<RedirectFinal, RedirectFollow, RedirectFailed, Denied>;

// `request` and `redirects` are the source request; they are updated when the decision is
// follow. On final, `head.redirected` is set when a redirect came before.
RedirectDecision decide_redirect(const qev_core::access::AccessPolicy& grants, ResourceRequest& request,
                                 std::uint32_t& redirects, ResponseHead& head);

// The request to send: an owned copy; a streamed body stays marked as streamed.
ResourceRequest copy_request(const ResourceRequest& request);

// Removes "content-length" and "content-type" (any ASCII case); the rest keep their order.
void drop_body_headers(HeaderList& headers);

// Removes the credentials a request must not carry to another origin.
void drop_credential_headers(HeaderList& headers);

// True when both URLs parse and share scheme, host and port.
bool same_origin(const std::string& a, const std::string& b);

}  // namespace qev_engine
