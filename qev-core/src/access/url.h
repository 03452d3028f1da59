// The one URL parser: the web's URL parsing rules (special schemes, host parsing with
// IDNA, IPv4 and IPv6 forms, percent-encoding, dot segments, relative resolution). Grants
// are checked on its result, and requests are sent from its serialisation, so a check and
// a request never see two different hosts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "winlayer/src/result.h"

namespace qev_core::access {

struct Url {
  std::string scheme;  // lower case, without the ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;    // serialised: a domain, dotted IPv4, "[v6]", opaque, or ""
  std::optional<std::uint16_t> port;  // absent when it is the scheme's default
  bool opaque_path = false;
  std::string opaque;                 // the path of a URL like "mailto:x"
  std::vector<std::string> segments;  // the path otherwise
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const;
  std::string path() const;  // "/a/b", or the opaque path
  std::string href() const;
};

// The default port of a special scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Parses `input`, relative to `base` when given. The error names what made it fail.
winlayer::Result<Url, std::string> parse_url(std::string_view input, const Url* base = nullptr);

}  // namespace qev_core::access
