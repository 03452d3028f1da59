/*
 * Answers whether a host service may reach a URL, socket, webview, external opener or host
 * function under an AccessPolicy. URLs go through parse_url, are reduced to a PolicyUrl (host
 * without trailing dots, path with query and fragment), and are tested by capabilities_allow_http
 * against the host list and then the HTTP rules. Every check runs against the manifest and, when
 * one is set, the restriction through both(), so a request must pass the two. Redirect targets are
 * first resolved to an absolute URL and then held to the same resource check.
 */
#include "qev-core/src/access/checks.h"

#include <fmt/format.h>

#include <algorithm>

#include "qev-core/src/access/ascii.h"

namespace qev_core::access {

namespace {

// Allowed by the manifest and, when present, by the restriction too.
template <class Pred>
bool both(const AccessPolicy& policy, Pred&& allows) {
  // The restriction can only narrow: without one the manifest alone decides, and when the manifest
  // refuses the restriction is not consulted.
  return allows(policy.manifest) && (!policy.restriction || allows(*policy.restriction));
}

// ws and wss count too, so WebSocket URLs are judged by the same host lists and HTTP rules.
bool is_http_scheme(std::string_view s) { return s == "http" || s == "https" || s == "ws" || s == "wss"; }

// Rules match the bare path: "/a?x#y" becomes "/a", and "?q" leaves nothing, which becomes "/".
std::string_view request_path(std::string_view path) {
  auto cut = path.find_first_of("?#");
  if (cut != std::string_view::npos) path = path.substr(0, cut);
  return path.empty() ? std::string_view("/") : path;
}

// An exact path match passes first. A rule with neither paths nor prefixes passes every path; one
// with only paths passes only those. A prefix must end at a segment boundary: "/api" passes "/api"
// and "/api/x" but not "/apix", while "/api/" passes "/api/x". prefix.back() relies on prefixes
// being nonempty, which the manifest reader's leading-"/" check ensures.
bool path_passes(const HttpRule& rule, std::string_view path) {
  if (!rule.paths.empty() && std::find(rule.paths.begin(), rule.paths.end(), path) != rule.paths.end())
    return true;
  if (rule.path_prefixes.empty()) return rule.paths.empty();
  for (const auto& prefix : rule.path_prefixes) {
    if (path.substr(0, prefix.size()) != prefix) continue;
    if (path.size() == prefix.size() || prefix.back() == '/' || path[prefix.size()] == '/') return true;
  }
  return false;
}

}  // namespace

// A URL without a host, or with an empty one, cannot be judged by host and is refused. Trailing
// dots are dropped so "example.com." meets a grant for "example.com".
std::optional<PolicyUrl> policy_url_of(const Url& url) {
  if (!url.host || url.host->empty()) return std::nullopt;
  PolicyUrl p;
  p.scheme = url.scheme;
  p.host = std::string(ascii::without_trailing_dots(*url.host));
  p.port = url.port;
  p.path = url.path();
  if (url.query) p.path += "?" + *url.query;
  if (url.fragment) p.path += "#" + *url.fragment;
  if (p.path.empty()) p.path = "/";
  return p;
}

std::optional<PolicyUrl> parse_policy_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return std::nullopt;
  return policy_url_of(url.value());
}

// "*.example.com" matches "a.example.com" but not "example.com" itself (the host must be longer
// than ".example.com") and not "badexample.com", since the kept suffix starts with the dot.
// Comparison is bytewise, so both sides must already be lowered.
bool host_pattern_matches(std::string_view pattern, std::string_view host) {
  if (pattern == "*") return true;
  if (pattern.substr(0, 2) == "*.") {
    std::string_view suffix = pattern.substr(1);  // ".name"
    return host.size() > suffix.size() && host.substr(host.size() - suffix.size()) == suffix;
  }
  return pattern == host;
}

// A matching entry in network_hosts grants every method, port and path on that host. Otherwise the
// first rule whose present constraints all hold grants the request; absent methods, schemes, port
// or paths constrain nothing.
bool capabilities_allow_http(const Capabilities& caps, std::string_view method, const PolicyUrl& url) {
  if (!is_http_scheme(url.scheme)) return false;
  for (const auto& p : caps.network_hosts)
    if (host_pattern_matches(p, url.host)) return true;
  std::uint16_t port = url.port ? *url.port : (url.scheme == "https" || url.scheme == "wss" ? 443 : 80);
  std::string_view path = request_path(url.path);
  for (const auto& rule : caps.http_rules) {
    if (!host_pattern_matches(rule.host, url.host)) continue;
    // Rule methods are stored upper case, but the request method is compared without case, so
    // "get" meets "GET".
    if (!rule.methods.empty() &&
        std::none_of(rule.methods.begin(), rule.methods.end(),
                     [&](const std::string& m) { return ascii::iequals(m, method); }))
      continue;
    if (!rule.schemes.empty() &&
        std::find(rule.schemes.begin(), rule.schemes.end(), url.scheme) == rule.schemes.end())
      continue;
    if (rule.port && *rule.port != port) continue;
    if (!path_passes(rule, path)) continue;
    return true;
  }
  return false;
}

// asset URLs pass before any policy is read; a URL without a host is refused.
bool access_allows_request(const AccessPolicy& policy, std::string_view method, std::string_view text) {
  auto url = parse_url(text);
  if (!url) return false;
  if (url->scheme == "asset") return true;  // the app's own files
  auto p = policy_url_of(url.value());
  if (!p) return false;
  return both(policy, [&](const Capabilities& c) { return capabilities_allow_http(c, method, *p); });
}

// Absolute URLs with the asset, data or blob scheme pass; other absolute URLs must pass a GET
// request check on their normalized href.
bool access_allows_resource(const AccessPolicy& policy, std::string_view text) {
  auto url = parse_url(text);
  if (!url) {
    // Not an absolute URL: a reference resolved by the caller against the app's own base.
    // One that names a host of its own ("//host/x") would leave that base: never granted.
    static const Url probe = parse_url("https://app.invalid/").value();
    // The reference is resolved against a placeholder base: "img/a.png" stays on the placeholder
    // host and passes, while "//other/x" resolves to another host and is refused.
    auto resolved = parse_url(text, &probe);
    return resolved && resolved->host == probe.host;
  }
  if (url->scheme == "asset" || url->scheme == "data" || url->scheme == "blob") return true;
  return access_allows_request(policy, "GET", url->href());
}

bool access_allows_websocket_url(const AccessPolicy& policy, std::string_view text) {
  auto url = parse_url(text);
  if (!url || (url->scheme != "ws" && url->scheme != "wss")) return false;
  auto p = policy_url_of(url.value());
  if (!p) return false;
  PolicyUrl twin = *p;
  twin.scheme = p->scheme == "ws" ? "http" : "https";
  auto get = [&](const PolicyUrl& u) {
    return both(policy, [&](const Capabilities& c) { return capabilities_allow_http(c, "GET", u); });
  };
  return get(twin) || get(*p);
}

bool access_allows_webview_url(const AccessPolicy& policy, std::string_view text) {
  // about:blank needs only a webview section in both policies; an empty webview host list still
  // counts as present.
  if (text == "about:blank")
    return both(policy, [](const Capabilities& c) { return c.webview_hosts.has_value(); });
  auto url = parse_url(text);
  if (!url || (url->scheme != "http" && url->scheme != "https")) return false;
  auto p = policy_url_of(url.value());
  if (!p) return false;
  return both(policy, [&](const Capabilities& c) {
    return c.webview_hosts && std::any_of(c.webview_hosts->begin(), c.webview_hosts->end(),
                                          [&](const std::string& h) { return host_pattern_matches(h, p->host); });
  });
}

// Hosts with "/", "?", "#", "@" or NUL are refused outright. "[::1]" is unbracketed to "::1" and
// lowered with trailing dots removed, matching the form parse_socket_grant stores; host and port
// must then match a grant exactly, with no wildcards.
bool access_allows_socket(const AccessPolicy& policy, std::string_view host, std::uint16_t port) {
  if (host.empty() || host.find_first_of(std::string_view("/?#@\0", 5)) != std::string_view::npos)
    return false;
  std::string h = ascii::lowered(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  h = std::string(ascii::without_trailing_dots(h));
  return both(policy, [&](const Capabilities& c) {
    return std::any_of(c.sockets.begin(), c.sockets.end(),
                       [&](const SocketGrant& g) { return g.host == h && g.port == port; });
  });
}

// No open_url_schemes means nothing may be opened; an empty list allows any scheme; otherwise the
// parsed scheme must be listed.
bool access_allows_open_url(const AccessPolicy& policy, std::string_view text) {
  auto url = parse_url(text);
  if (!url) return false;
  return both(policy, [&](const Capabilities& c) {
    return c.open_url_schemes &&
           (c.open_url_schemes->empty() || std::find(c.open_url_schemes->begin(), c.open_url_schemes->end(),
                                                     url->scheme) != c.open_url_schemes->end());
  });
}

bool access_allows_host_function(const AccessPolicy& policy, std::string_view name) {
  return both(policy, [&](const Capabilities& c) {
    return std::any_of(c.host_functions.begin(), c.host_functions.end(), [&](std::string_view e) {
      // An entry ending in "*" is a prefix: "fs.*" matches "fs.read" and "fs."; "*" alone leaves
      // an empty prefix and so matches every name.
      if (!e.empty() && e.back() == '*') return name.substr(0, e.size() - 1) == e.substr(0, e.size() - 1);
      return e == name;
    });
  });
}

bool is_valid_host_function_name(std::string_view name) {
  // The same rule the manifest applies to host entries: 1 to 128 of letters, digits, "-", ".",
  // ":", "_", and no "..".
  if (name.empty() || name.size() > 128 || name.find("..") != std::string_view::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return ascii::is_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_';
  });
}

bool access_allows_webview(const AccessPolicy& policy) {
  return both(policy, [](const Capabilities& c) { return c.webview_hosts.has_value(); });
}
bool access_allows_webview_input(const AccessPolicy& policy) {
  return both(policy, [](const Capabilities& c) { return c.webview_hosts.has_value() && c.webview_input; });
}
bool access_allows_status_bar(const AccessPolicy& policy) {
  return both(policy, [](const Capabilities& c) { return c.status_bar; });
}
bool access_allows_clipboard(const AccessPolicy& policy) {
  return both(policy, [](const Capabilities& c) { return c.clipboard; });
}
bool access_allows_picker(const AccessPolicy& policy) {
  return both(policy, [](const Capabilities& c) { return c.picker; });
}
bool access_allows_speech(const AccessPolicy& policy) {
  return both(policy, [](const Capabilities& c) { return c.speech; });
}

// True only when the manifest, and the restriction if present, compare equal to the allow-all set;
// any further grant such as a socket makes them unequal and the answer false.
bool access_is_unrestricted(const AccessPolicy& policy) {
  return both(policy, [](const Capabilities& c) { return c == capabilities_allow_all(); });
}

// A relative location is resolved against the base; if the base does not parse the location is
// parsed alone, and if that fails too it is returned unchanged so check_redirect refuses it.
std::string resolve_redirect_location(std::string_view base, std::string_view location) {
  auto b = parse_url(base);
  auto target = b ? parse_url(location, &b.value()) : parse_url(location);
  return target ? target->href() : std::string(location);
}

winlayer::Result<std::string, std::string> check_redirect(const AccessPolicy& policy,
                                                          std::string_view base,
                                                          std::string_view location) {
  using winlayer::err;
  std::string target = resolve_redirect_location(base, location);
  auto url = parse_url(target);
  // Non-http(s) targets are refused even under an unrestricted policy; only then may the
  // unrestricted case skip the grant check.
  if (!url || (url->scheme != "http" && url->scheme != "https"))
    return err(fmt::format("redirect to `{}` is not an http(s) URL", target));
  if (access_is_unrestricted(policy)) return target;
  if (!access_allows_resource(policy, target))
    return err(fmt::format("redirect to `{}` is not granted by capabilities.network", target));
  return target;
}

}  // namespace qev_core::access
