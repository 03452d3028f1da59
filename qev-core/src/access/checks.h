// The grant checks every host service asks before it reaches outside the runtime. All are
// pure functions of the policy and their arguments; a refusal is false (or an error text),
// and the service turns it into its own error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qev-core/src/access/manifest.h"
#include "qev-core/src/access/url.h"
#include "winlayer/src/result.h"

namespace qev_core::access {

// The parts of a URL the network checks use, taken from the one URL parser's result.
struct PolicyUrl {
  std::string scheme;  // lower case
  std::string host;    // lower case, trailing dots removed; IPv6 keeps its brackets
  std::optional<std::uint16_t> port;
  std::string path;  // path, query and fragment as the request sends them; "/" at least
};

std::optional<PolicyUrl> parse_policy_url(std::string_view url);
std::optional<PolicyUrl> policy_url_of(const Url& url);

bool host_pattern_matches(std::string_view pattern, std::string_view host);
bool capabilities_allow_http(const Capabilities& caps, std::string_view method, const PolicyUrl& url);

bool access_allows_request(const AccessPolicy& policy, std::string_view method, std::string_view url);
bool access_allows_resource(const AccessPolicy& policy, std::string_view url);
bool access_allows_websocket_url(const AccessPolicy& policy, std::string_view url);
bool access_allows_webview_url(const AccessPolicy& policy, std::string_view url);
bool access_allows_socket(const AccessPolicy& policy, std::string_view host, std::uint16_t port);
bool access_allows_open_url(const AccessPolicy& policy, std::string_view url);
bool access_allows_host_function(const AccessPolicy& policy, std::string_view name);
bool is_valid_host_function_name(std::string_view name);
bool access_allows_webview(const AccessPolicy& policy);
bool access_allows_webview_input(const AccessPolicy& policy);
bool access_allows_status_bar(const AccessPolicy& policy);
bool access_allows_clipboard(const AccessPolicy& policy);
bool access_allows_picker(const AccessPolicy& policy);
bool access_allows_speech(const AccessPolicy& policy);
bool access_is_unrestricted(const AccessPolicy& policy);

// The absolute URL a redirect location names, resolved against the response's URL.
std::string resolve_redirect_location(std::string_view base, std::string_view location);
// The target to follow, or why it may not be followed.
winlayer::Result<std::string, std::string> check_redirect(const AccessPolicy& policy,
                                                          std::string_view base,
                                                          std::string_view location);

}  // namespace qev_core::access
