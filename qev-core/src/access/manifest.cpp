/*
 * Turns a capabilities JSON document into a Capabilities value, or refuses it with one error text
 * naming the offending path. parse_capabilities checks the top-level keys and then runs the
 * section readers in a fixed order; each reader takes the Capabilities built so far by value,
 * fills its own fields and hands it back, and the first failure ends the whole parse. The readers
 * share small helpers that reject unknown keys, read optional string lists and booleans, and
 * normalize hosts, schemes and methods so the checks can compare bytes exactly.
 */
#include "qev-core/src/access/manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <initializer_list>

#include "qev-core/src/access/ascii.h"

namespace qev_core::access {

namespace {

using json = nlohmann::json;
using winlayer::err;
template <class T>
using R = winlayer::Result<T, std::string>;
using Strings = std::vector<std::string>;

// Fails the enclosing reader with the message of a failed step.
#define QEV_TRY(var, expr)                     \
  auto var##_r = (expr);                       \
  if (!var##_r) return err(std::move(var##_r).error()); \
  auto var = std::move(var##_r).value()

// Any key outside `known` fails, and the error names the first unknown key in sorted order. On
// success the same object comes back as a pointer so QEV_TRY can bind it.
R<const json*> object_at(const json& v, const std::string& ctx,
                         std::initializer_list<std::string_view> known) {
  if (!v.is_object()) return err(fmt::format("{} must be an object", ctx));
  // nlohmann keeps object keys sorted bytewise, which is the order they are checked in.
  for (const auto& [key, _] : v.items()) {
    if (std::find(known.begin(), known.end(), key) == known.end())
      return err(fmt::format("{}: unknown key `{}` (known: {})", ctx, key, fmt::join(known, ", ")));
  }
  return &v;
}

// One non-string element fails the whole list; `suffix` is appended to both error texts.
R<Strings> string_list(const json& v, const std::string& ctx, std::string_view suffix = {}) {
  if (!v.is_array()) return err(fmt::format("{} must be an array of strings{}", ctx, suffix));
  Strings out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return err(fmt::format("{} must be an array of strings{}", ctx, suffix));
    out.push_back(e.get<std::string>());
  }
  return out;
}

const json* member(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// An absent key gives an empty list without error; a present key that is not an array of strings
// is an error.
R<Strings> optional_list(const json& obj, std::string_view key, const std::string& ctx) {
  const json* v = member(obj, key);
  if (!v) return Strings{};
  return string_list(*v, ctx);
}

// A string or an array of strings; only inside HTTP rules.
R<Strings> string_or_list(const json& obj, std::string_view key, const std::string& ctx) {
  // A lone string becomes a one-element list: "methods": "get" reads like ["get"]. List errors
  // name the key, as in "capabilities.network.http[].methods".
  const json* v = member(obj, key);
  if (!v) return Strings{};
  if (v->is_string()) return Strings{v->get<std::string>()};
  return string_list(*v, fmt::format("{}.{}", ctx, key));
}

// Absent means false; any non-boolean value, including 0 or "true", is an error.
R<bool> boolean(const json& obj, std::string_view key, const std::string& ctx) {
  const json* v = member(obj, key);
  if (!v) return false;
  if (!v->is_boolean()) return err(fmt::format("{} must be a boolean", ctx));
  return v->get<bool>();
}

// Linear search, keeping the first occurrence and the original order.
void push_unique(Strings& list, std::string s) {
  if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(std::move(s));
}

bool is_host_name_char(char c) {
  // ":" and the brackets are allowed so IPv6 literals such as "[::1]" pass as host patterns.
  return ascii::is_alnum(c) || c == '-' || c == '.' || c == ':' || c == '[' || c == ']';
}

bool is_host_name(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_host_name_char);
}

// Each pattern is stored in the normalized form parse_host_pattern returns; the error quotes the
// raw text.
R<Strings> host_patterns(const json& obj, std::string_view key, const std::string& ctx) {
  QEV_TRY(raw, optional_list(obj, key, ctx));
  Strings out;
  out.reserve(raw.size());
  for (const auto& p : raw) {
    auto parsed = parse_host_pattern(p);
    if (!parsed) return err(fmt::format("invalid host pattern `{}`", p));
    out.push_back(std::move(*parsed));
  }
  return out;
}

std::optional<SocketGrant> parse_socket_grant(std::string_view text) {
  text = ascii::trimmed(text);
  // The split is at the last colon so IPv6 keeps its inner colons: "[::1]:8080" gives host "[::1]"
  // and port 8080, while unbracketed "::1:80" fails on the ":" in its host part.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = ascii::parse_port_digits(text.substr(colon + 1), 65535);
  // Port 0 is refused here although parse_port_digits accepts it.
  if (!port || *port == 0) return std::nullopt;
  std::string host = ascii::lowered(text.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string inside = host.substr(1, host.size() - 2);
    if (inside.empty()) return std::nullopt;
    for (char c : inside)
      if (!ascii::is_hex(c) && c != '.' && c != ':') return std::nullopt;
    host = std::move(inside);
  } else {
    // Names allow only letters, digits, "-" and ".", so "*" never passes; "Example.COM.:443"
    // becomes "example.com" and 443, and a host of only dots fails.
    for (char c : host)
      if (!ascii::is_alnum(c) && c != '-' && c != '.') return std::nullopt;
    host = std::string(ascii::without_trailing_dots(host));
    if (host.empty()) return std::nullopt;
  }
  return SocketGrant{std::move(host), static_cast<std::uint16_t>(*port)};
}

bool is_http_method(std::string_view m) {
  return !m.empty() &&
         std::all_of(m.begin(), m.end(), [](char c) { return ascii::is_alpha(c) || c == '-'; });
}

// Rules hold plain paths without "?" or "#" because the request check strips query and fragment
// before comparing.
bool is_http_path(std::string_view p) {
  return !p.empty() && p.front() == '/' && p.find_first_of("*?#") == std::string_view::npos;
}

// The host must be a string; methods are uppercased; "scheme"/"schemes" and the three prefix
// spellings are merged without duplicates; paths and prefixes are validated only after merging;
// the host pattern is parsed last, so its error comes after those of the other fields.
R<HttpRule> parse_http_rule(const json& v) {
  const std::string ctx = "capabilities.network.http[]";
  QEV_TRY(obj, object_at(v, ctx,
                         {"host", "methods", "scheme", "schemes", "port", "paths", "pathPrefix",
                          "pathPrefixes", "path_prefixes"}));
  const json* host = member(*obj, "host");
  if (!host || !host->is_string()) return err(fmt::format("{} needs a `host`", ctx));

  HttpRule rule;
  QEV_TRY(methods, string_or_list(*obj, "methods", ctx));
  for (const auto& m : methods) {
    if (!is_http_method(m)) return err(fmt::format("{}.methods: `{}` is not an HTTP method", ctx, m));
    rule.methods.push_back(ascii::uppered(m));
  }

  for (std::string_view key : {"scheme", "schemes"}) {
    QEV_TRY(schemes, string_or_list(*obj, key, ctx));
    for (const auto& s : schemes) {
      std::string l = ascii::lowered(s);
      if (l != "http" && l != "https" && l != "ws" && l != "wss")
        return err(fmt::format("{}.schemes: `{}` is not http, https, ws or wss", ctx, l));
      push_unique(rule.schemes, std::move(l));
    }
  }

  if (const json* port = member(*obj, "port")) {
    // A float (even 80.0) or a negative number is not a port.
    if (!port->is_number_unsigned() || port->get<std::uint64_t>() < 1 ||
        port->get<std::uint64_t>() > 65535)
      return err(fmt::format("{}.port must be a port from 1 to 65535", ctx));
    rule.port = static_cast<std::uint16_t>(port->get<std::uint64_t>());
  }

  QEV_TRY(paths, string_or_list(*obj, "paths", ctx));
  rule.paths = std::move(paths);
  for (std::string_view key : {"pathPrefix", "pathPrefixes", "path_prefixes"}) {
    QEV_TRY(prefixes, string_or_list(*obj, key, ctx));
    for (auto& p : prefixes) push_unique(rule.path_prefixes, std::move(p));
  }
  for (const auto* list : {&rule.paths, &rule.path_prefixes}) {
    for (const auto& p : *list) {
      if (!is_http_path(p))
        return err(fmt::format(
            "{}: path `{}` must start with / and has no `*`, `?` or `#` (paths match as written)",
            ctx, p));
    }
  }

  // get_ref is safe here because the string type was checked when the rule was opened.
  const std::string& h = host->get_ref<const std::string&>();
  auto pattern = parse_host_pattern(h);
  if (!pattern) return err(fmt::format("invalid host pattern `{}`", h));
  rule.host = std::move(*pattern);
  return rule;
}

// The host list replaces the current one, while socket grants and HTTP rules are appended to
// whatever `caps` already holds.
R<Capabilities> read_network(const json& v, Capabilities caps) {
  const std::string ctx = "capabilities.network";
  QEV_TRY(obj, object_at(v, ctx, {"hosts", "http", "sockets"}));
  QEV_TRY(hosts, host_patterns(*obj, "hosts", ctx + ".hosts"));
  caps.network_hosts = std::move(hosts);

  QEV_TRY(sockets, optional_list(*obj, "sockets", ctx + ".sockets"));
  // Socket grants are exact host:port entries; one bad entry rejects the whole document.
  for (const auto& g : sockets) {
    auto grant = parse_socket_grant(g);
    if (!grant)
      return err(fmt::format(
          "invalid socket grant `{}`: expected an exact `host:port` (`[::1]:port` for IPv6), "
          "without wildcards",
          g));
    caps.sockets.push_back(std::move(*grant));
  }

  if (const json* http = member(*obj, "http")) {
    if (!http->is_array()) return err(std::string("capabilities.network.http must be an array"));
    for (const auto& e : *http) {
      QEV_TRY(rule, parse_http_rule(e));
      caps.http_rules.push_back(std::move(rule));
    }
  }
  return caps;
}

// Reading this section sets webview_hosts even when "hosts" is absent, so an empty list still
// grants about:blank and the webview itself.
R<Capabilities> read_webview(const json& v, Capabilities caps) {
  const std::string ctx = "capabilities.webview";
  QEV_TRY(obj, object_at(v, ctx, {"hosts", "input"}));
  QEV_TRY(hosts, host_patterns(*obj, "hosts", ctx + ".hosts"));
  caps.webview_hosts = std::move(hosts);
  QEV_TRY(input, boolean(*obj, "input", ctx + ".input"));
  caps.webview_input = input;
  return caps;
}

// A letter, then letters, digits, "+", "-" or ".", so "mailto" and "web+app" pass and "1x" fails.
bool is_url_scheme(std::string_view s) {
  if (s.empty() || !ascii::is_alpha(s.front())) return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) {
    return ascii::is_alnum(c) || c == '+' || c == '-' || c == '.';
  });
}

R<std::optional<Strings>> read_open_url(const json& v) {
  // true gives an empty list, which the open check reads as any scheme; false gives none, which
  // refuses every scheme.
  if (v.is_boolean()) return v.get<bool>() ? std::optional<Strings>(Strings{}) : std::nullopt;
  if (!v.is_object())
    return err(std::string("capabilities.openUrl must be a boolean or an object of `schemes`"));
  QEV_TRY(obj, object_at(v, "capabilities.openUrl", {"schemes"}));
  QEV_TRY(schemes, optional_list(*obj, "schemes", "capabilities.openUrl.schemes"));
  Strings out;
  for (const auto& s : schemes) {
    if (!is_url_scheme(s))
      return err(std::string("capabilities.openUrl.schemes needs URL schemes (`https`, `mailto`)"));
    out.push_back(ascii::lowered(s));
  }
  return std::optional<Strings>(std::move(out));
}

bool is_absolute_path(std::string_view p) { return !p.empty() && p.front() == '/'; }

// Either an absolute path, taken whole, or a bare name with no "/", "\\" or ":" that is not "." or
// ".."; "*" and NUL are refused in both forms.
bool is_execute_entry(std::string_view e) {
  if (e.empty() || e.find('\0') != std::string_view::npos || e.find('*') != std::string_view::npos)
    return false;
  if (is_absolute_path(e)) return true;
  return e.find_first_of("/\\:") == std::string_view::npos && e != "." && e != "..";
}

R<Capabilities> read_process(const json& v, Capabilities caps) {
  const std::string ctx = "capabilities.process";
  QEV_TRY(obj, object_at(v, ctx, {"execute", "exit", "env"}));
  QEV_TRY(execute, optional_list(*obj, "execute", ctx + ".execute"));
  for (const auto& e : execute)
    if (!is_execute_entry(e))
      return err(std::string("capabilities.process.execute needs exact executable names or absolute paths"));
  caps.process_execute = std::move(execute);
  QEV_TRY(exit, boolean(*obj, "exit", ctx + ".exit"));
  caps.process_exit = exit;
  QEV_TRY(env, optional_list(*obj, "env", ctx + ".env"));
  // The two-character view makes NUL one of the searched characters, which a plain literal would
  // end before.
  for (const auto& n : env)
    if (n.empty() || n.find_first_of(std::string_view("=\0", 2)) != std::string::npos)
      return err(std::string("capabilities.process.env needs nonempty environment variable names"));
  caps.process_env = std::move(env);
  return caps;
}

R<Capabilities> read_fs(const json& v, Capabilities caps) {
  const std::string ctx = "capabilities.fs";
  QEV_TRY(obj, object_at(v, ctx, {"read", "write"}));
  // Read roots are handled before write roots; each list replaces the previous one only after all
  // its roots pass fs_root_error.
  for (auto [key, list] : {std::pair{"read", &caps.fs_read}, std::pair{"write", &caps.fs_write}}) {
    QEV_TRY(roots, optional_list(*obj, key, fmt::format("{}.{}", ctx, key)));
    for (const auto& r : roots)
      if (auto e = fs_root_error(r)) return err(std::move(*e));
    *list = std::move(roots);
  }
  return caps;
}

// Shown in error messages; it has to describe what is_host_function_entry accepts.
constexpr std::string_view kHostFunctionRule = "1 to 128 of A-Z a-z 0-9 _ . : -, without `..`";

bool is_host_function_entry(std::string_view e) {
  if (e == "*") return true;
  // One trailing "*" is removed before the checks: "fs.*" is validated as "fs.", and "**" leaves
  // "*", which fails the character check.
  if (!e.empty() && e.back() == '*') e.remove_suffix(1);
  if (e.empty() || e.size() > 128 || e.find("..") != std::string_view::npos) return false;
  return std::all_of(e.begin(), e.end(), [](char c) {
    return ascii::is_alnum(c) || c == '_' || c == '.' || c == ':' || c == '-';
  });
}

R<Strings> read_host(const json& v) {
  // true grants every function through the single entry "*", false grants none; list entries are
  // kept as written.
  if (v.is_boolean()) return v.get<bool>() ? Strings{"*"} : Strings{};
  QEV_TRY(list, string_list(v, "capabilities.host", " (or a boolean)"));
  for (const auto& f : list)
    if (!is_host_function_entry(f))
      return err(fmt::format(
          "capabilities.host: invalid function `{}` (a name of {}, or a prefix of them ending in `*`)",
          f, kHostFunctionRule));
  return list;
}

#undef QEV_TRY

}  // namespace

std::optional<std::string> parse_host_pattern(std::string_view text) {
  // " *.Example.COM " becomes "*.example.com". The "*." is removed only for the check, so a bare
  // "*." leaves an empty name and fails, and a "*" anywhere else fails the character check.
  std::string p = ascii::lowered(ascii::trimmed(text));
  if (p == "*") return p;
  std::string_view name = p;
  if (name.size() >= 2 && name.substr(0, 2) == "*.") name.remove_prefix(2);
  if (!is_host_name(name)) return std::nullopt;
  return p;
}

std::optional<std::string> fs_root_error(std::string_view root) {
  // The home shorthands are caught only when followed by the end or a separator, so "~/docs" gets
  // the ${homeDir} hint while "~user" falls through to the general checks.
  for (std::string_view home : {"~", "$HOME", "${HOME}", "$USERPROFILE", "${USERPROFILE}", "%USERPROFILE%"}) {
    if (root.substr(0, home.size()) == home &&
        (root.size() == home.size() || root[home.size()] == '/' || root[home.size()] == '\\'))
      return std::string("use ${homeDir} for the native home directory");
  }
  const std::string bad = "filesystem roots must use valid host placeholders and contain no traversal";
  if (root.empty() || root.find('*') != std::string_view::npos ||
      root.find('\0') != std::string_view::npos)
    return bad;
  std::string_view rest = root;
  // A placeholder counts only at the start and must be followed by "/" or the end:
  // "${dataDir}/cache" passes, "${dataDir}cache" fails, and any later "${" fails.
  for (std::string_view ph : {"${dataDir}", "${pluginDir}", "${homeDir}"}) {
    if (rest.substr(0, ph.size()) == ph) {
      rest.remove_prefix(ph.size());
      if (!rest.empty() && rest.front() != '/') return bad;
      break;
    }
  }
  if (rest.find("${") != std::string_view::npos) return bad;
  std::size_t start = 0;
  // Splits on both "/" and "\\"; `start <= size` makes the last segment count, so "a/.." and
  // "a\\..\\b" both fail.
  while (start <= root.size()) {
    auto end = root.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = root.size();
    if (root.substr(start, end - start) == "..") return bad;
    start = end + 1;
  }
  return std::nullopt;
}

// Process, fs and host entries keep their defaults; open_url_schemes is an empty list, which
// allows any scheme.
Capabilities capabilities_allow_all() {
  Capabilities c;
  c.network_hosts = {"*"};
  c.webview_hosts = Strings{"*"};
  c.status_bar = c.clipboard = c.picker = c.speech = true;
  c.open_url_schemes = Strings{};
  return c;
}

// No restriction, so only the allow-all manifest applies.
AccessPolicy access_policy_default() { return AccessPolicy{capabilities_allow_all(), std::nullopt}; }

winlayer::Result<Capabilities, std::string> parse_capabilities(const nlohmann::json& document) {
  const std::string ctx = "capabilities";
  auto top = object_at(document, ctx,
                       {"network", "webview", "statusBar", "clipboard", "picker", "speech",
                        "openUrl", "process", "fs", "host"});
  if (!top) return err(std::move(top).error());
  const json& doc = *top.value();

  Capabilities caps;
  using Section = R<Capabilities> (*)(const json&, Capabilities);
  // `caps` is moved into the reader and its result moved back; on failure the whole parse returns
  // at once, so the moved-from value is never read.
  auto section = [&](const char* key, Section read) -> R<bool> {
    if (const json* v = member(doc, key)) {
      auto r = read(*v, std::move(caps));
      if (!r) return err(std::move(r).error());
      caps = std::move(r).value();
    }
    return true;
  };
  auto flag = [&](const char* key, bool& out) -> R<bool> {
    auto r = boolean(doc, key, fmt::format("capabilities.{}", key));
    if (!r) return err(std::move(r).error());
    out = r.value();
    return true;
  };

  // Sections run in this fixed order, not in document order, so with two bad sections the error
  // names the one earlier in this list.
  std::array<std::function<R<bool>()>, 10> steps = {
      [&] { return section("network", read_network); },
      [&] { return section("webview", read_webview); },
      [&] { return flag("statusBar", caps.status_bar); },
      [&] { return flag("clipboard", caps.clipboard); },
      [&] { return flag("picker", caps.picker); },
      [&] { return flag("speech", caps.speech); },
      [&]() -> R<bool> {
        if (const json* v = member(doc, "openUrl")) {
          auto r = read_open_url(*v);
          if (!r) return err(std::move(r).error());
          caps.open_url_schemes = std::move(r).value();
        }
        return true;
      },
      [&] { return section("process", read_process); },
      [&] { return section("fs", read_fs); },
      [&]() -> R<bool> {
        if (const json* v = member(doc, "host")) {
          auto r = read_host(*v);
          if (!r) return err(std::move(r).error());
          caps.host_functions = std::move(r).value();
        }
        return true;
      },
  };
  for (auto& step : steps) {
    auto r = step();
    if (!r) return err(std::move(r).error());
  }
  return caps;
}

winlayer::Result<Capabilities, std::string> parse_capability_file(std::string_view bytes) {
  json doc;
  // Only nlohmann's own exceptions are turned into an error text prefixed with "capabilities:".
  try {
    doc = json::parse(bytes);
  } catch (const json::exception& e) {
    return err(fmt::format("capabilities: {}", e.what()));
  }
  return parse_capabilities(doc);
}

}  // namespace qev_core::access
