// The capability manifest: what an app's bundle may reach outside the runtime, parsed once
// into `Capabilities` and consulted by every host service through `AccessPolicy`.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "winlayer/src/result.h"

namespace qev_core::access {

struct HttpRule {
  std::string host;                        // host pattern
  std::vector<std::string> methods;        // upper case; empty: any method
  std::vector<std::string> schemes;        // http, https, ws, wss; empty: any of them
  std::optional<std::uint16_t> port;       // absent: any port
  std::vector<std::string> paths;          // exact paths
  std::vector<std::string> path_prefixes;  // no duplicates
  bool operator==(const HttpRule&) const = default;
};

struct SocketGrant {
  std::string host;  // lower case, an IPv6 literal without brackets
  std::uint16_t port = 0;
  bool operator==(const SocketGrant&) const = default;
};

struct Capabilities {
  std::vector<std::string> network_hosts;
  std::vector<HttpRule> http_rules;
  std::vector<SocketGrant> sockets;
  std::optional<std::vector<std::string>> webview_hosts;  // absent: web views not granted
  bool webview_input = false;
  bool status_bar = false;
  bool clipboard = false;
  bool picker = false;
  bool speech = false;
  std::optional<std::vector<std::string>> open_url_schemes;  // absent: none; empty: every scheme
  std::vector<std::string> process_execute;
  bool process_exit = false;
  std::vector<std::string> process_env;
  std::vector<std::string> fs_read;
  std::vector<std::string> fs_write;
  std::vector<std::string> host_functions;
  bool operator==(const Capabilities&) const = default;
};

// What services consult: the app's manifest and, when present, a second set that must allow
// a request as well.
struct AccessPolicy {
  Capabilities manifest;
  std::optional<Capabilities> restriction;
  bool operator==(const AccessPolicy&) const = default;
};

// The policy of an app folder without a manifest.
Capabilities capabilities_allow_all();
AccessPolicy access_policy_default();

// The whole document is the capability object; messages name keys from "capabilities".
winlayer::Result<Capabilities, std::string> parse_capabilities(const nlohmann::json& document);

// The bytes of "capabilities.json": a JSON syntax error gives "capabilities: " and the
// reader's message, otherwise the result of `parse_capabilities`.
winlayer::Result<Capabilities, std::string> parse_capability_file(std::string_view bytes);

// Host pattern syntax shared by network, web view and HTTP rule hosts: the stored form, or
// nothing when the text is not a pattern.
std::optional<std::string> parse_host_pattern(std::string_view text);

// An fs root as written in the manifest; the validation message when it is not acceptable.
std::optional<std::string> fs_root_error(std::string_view root);

}  // namespace qev_core::access
