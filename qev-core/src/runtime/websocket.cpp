/*
 * Implements the checks a WebSocket call passes before anything reaches a transport.
 * websocket_connect_checks runs them in order: URL shape, then the access policy grant, then the
 * host's optional check, then the headers and the per-runtime connection quota. On success it
 * returns a ConnectPlan that owns the quota reservation. After connecting, the connection's calls
 * share one ConnectionCallState: websocket_begin_read is paired with websocket_read_settled around
 * each read, and websocket_check_write with websocket_write_settled around each native write. Most
 * rejections carry a "code" field added through with_code.
 */
#include "qev-core/src/runtime/websocket.h"

#include <fmt/format.h>

#include <array>
#include <cmath>

#include "qev-core/src/access/checks.h"
#include "qev-core/src/utility/number_text.h"

namespace qev_core::runtime::websocket {

namespace {

using winlayer::err;

// Wraps a plain error and attaches the given string as its "code" field.
HostError with_code(std::string message, const char* code) {
  return access::host_error_with_field(HostError::error(std::move(message)), "code", code);
}

// The HTTP token characters: ASCII digits and letters plus the listed punctuation.
bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_token_char(c)) return false;
  return true;
}

// Rejects control bytes below 32 other than tab, and DEL. Bytes of 128 and above pass, so UTF-8
// text in a value is accepted.
bool is_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

// Case-insensitive only for ASCII letters; for example "Cookie" equals "cookie", while every other
// byte must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : char(c); };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Headers the handshake itself sets, and credentials a script may not send.
constexpr std::array<std::string_view, 11> kReservedHeaders = {
    "host",       "upgrade",          "connection", "sec-websocket-key",     "sec-websocket-version",
    "sec-websocket-accept", "sec-websocket-extensions", "sec-websocket-protocol", "authorization",
    "cookie",     "proxy-authorization"};

// Linear scan over the eleven names, so any spelling of their case is reserved.
bool is_reserved_header(std::string_view name) {
  for (std::string_view r : kReservedHeaders)
    if (ascii_iequal(name, r)) return true;
  return false;
}

}  // namespace

// An empty list passes; on success the pairs come back unchanged.
winlayer::Result<HeaderPairs, std::string> websocket_header_pairs(HeaderPairs pairs) {
  for (const auto& [name, value] : pairs) {
    if (!is_header_name(name)) return err(std::string("invalid HTTP header name"));
    if (!is_header_value(value)) return err(std::string("failed to parse header value"));
  }
  return pairs;
}

winlayer::Result<HeaderPairs, HostError> websocket_connect_headers(const nlohmann::json* options) {
  // A null pointer and a JSON null both mean no headers.
  if (!options || options->is_null()) return HeaderPairs{};
  if (!options->is_object()) return err(HostError::type_error("options: expected a plain object"));
  auto it = options->find("headers");
  if (it == options->end() || it->is_null()) return HeaderPairs{};
  if (!it->is_object()) return err(HostError::type_error("headers: expected a plain object"));
  HeaderPairs pairs;
  // Pairs are collected in the JSON object's iteration order.
  for (const auto& [name, value] : it->items()) {
    // A non-string value gets the same message as a headers value that is not an object.
    if (!value.is_string()) return err(HostError::type_error("headers: expected a plain object"));
    if (!is_header_name(name)) return err(HostError::type_error("invalid header name"));
    if (is_reserved_header(name))
      return err(HostError::type_error(
          fmt::format("headers may not set handshake-control or credential header `{}`", name)));
    pairs.emplace_back(name, value.get<std::string>());
  }
  // The value check happens here; its plain message is turned into a TypeError.
  auto checked = websocket_header_pairs(std::move(pairs));
  if (!checked) return err(HostError::type_error(std::move(checked).error()));
  return std::move(checked).value();
}

winlayer::Result<access::Url, HostError> websocket_validate_connect_url(std::string_view text, Transport transport) {
  auto parsed = access::parse_url(text);
  if (!parsed) return err(HostError::error(fmt::format("invalid WebSocket URL: {}", parsed.error())));
  access::Url url = std::move(parsed).value();
  bool ws = url.scheme == "ws" || url.scheme == "wss";
  bool clean = url.username.empty() && url.password.empty() && !url.fragment;
  bool has_host = url.host && !url.host->empty();
  // The browser path gives one combined message. The native path reports each rule separately and
  // also needs a usable port.
  if (transport == Transport::Browser) {
    if (!ws || !clean || !has_host)
      return err(HostError::error("connect(url) expects a ws:// or wss:// URL without credentials or fragment"));
    return url;
  }
  if (!ws) return err(HostError::error("connect(url) expects a ws:// or wss:// URL"));
  if (!clean) return err(HostError::error("connect(url) expects a URL without credentials or fragment"));
  if (!has_host) return err(HostError::error("WebSocket URL has no host"));
  // A native URL needs an explicit port or a default port known for its scheme.
  if (!url.port && !access::default_port(url.scheme))
    return err(HostError::error("WebSocket URL has no port and no known default"));
  return url;
}

winlayer::Result<QuotaReservation, HostError> websocket_reserve_connection(const std::shared_ptr<QuotaTable>& quota) {
  // Takes one unit against kMaxConnections (32) under "websocket.connections". A 33rd concurrent
  // connection fails until some earlier plan's reservation is dropped.
  auto reservation = quota_try_acquire(quota, kConnectionsQuota, 1, kMaxConnections);
  if (!reservation)
    return err(with_code(fmt::format("At most {} concurrent WebSockets are allowed per VM", kMaxConnections),
                         "ERR_QEV_QUOTA_EXCEEDED"));
  return std::move(*reservation);
}

winlayer::Result<ConnectPlan, HostError> websocket_connect_checks(const ConnectRequest& request,
                                                                  const access::AccessPolicy& policy,
                                                                  const HostUrlCheck& host_check,
                                                                  const std::shared_ptr<QuotaTable>& quota) {
  auto url = websocket_validate_connect_url(request.url, request.transport);
  if (!url) return err(std::move(url).error());
  // The serialized URL is used both for the policy check and in the denial message.
  std::string href = url->href();
  if (!access::access_allows_websocket_url(policy, href))
    return err(access::access_denied_error(
        fmt::format("a WebSocket to `{}` is not granted; add its host to capabilities.network.hosts or a GET rule "
                    "in capabilities.network.http",
                    href),
        "network", href));
  // An empty host check is skipped.
  if (host_check) {
    if (std::optional<HostError> refused = host_check(*url)) return err(std::move(*refused));
  }
  // Browser headers are checked before the quota is reserved, so a header error never takes a
  // unit. Custom headers are refused when the browser cannot send them.
  if (request.transport == Transport::Browser) {
    auto headers = websocket_connect_headers(request.options);
    if (!headers) return err(std::move(headers).error());
    if (!headers->empty() && !request.browser_supports_headers)
      return err(HostError::error("The browser WebSocket API does not support custom handshake headers"));
    auto reservation = websocket_reserve_connection(quota);
    if (!reservation) return err(std::move(reservation).error());
    return ConnectPlan{std::move(url).value(), std::move(headers).value(), std::move(reservation).value()};
  }
  // The native path reserves first, so a quota failure is reported ahead of any header error.
  auto reservation = websocket_reserve_connection(quota);
  if (!reservation) return err(std::move(reservation).error());
  auto headers = websocket_connect_headers(request.options);
  if (!headers) return err(std::move(headers).error());  // the reservation goes back here
  return ConnectPlan{std::move(url).value(), std::move(headers).value(), std::move(reservation).value()};
}

// Allows one read at a time. The caller must call websocket_read_settled when the read finishes;
// otherwise every later read fails.
std::optional<HostError> websocket_begin_read(ConnectionCallState& state) {
  if (state.read_outstanding) return HostError::error("WebSocketConnection.read() already has an outstanding read");
  state.read_outstanding = true;
  return std::nullopt;
}

void websocket_read_settled(ConnectionCallState& state) { state.read_outstanding = false; }

std::optional<HostError> websocket_check_write(ConnectionCallState& state, std::size_t n, Transport transport,
                                                        std::size_t browser_buffered) {
  // The size limit is checked first; for example, n = 8,388,609 gives ERR_OUT_OF_RANGE.
  if (n > kMaxWriteBytes)
    return with_code(fmt::format("WebSocket write of {} bytes exceeded the {} byte limit", n, kMaxWriteBytes),
                     "ERR_OUT_OF_RANGE");
  // Native writes use this state's own running count; browser writes use the transport's buffered
  // amount, which is not updated here.
  std::size_t waiting = transport == Transport::Native ? state.waiting_bytes : browser_buffered;
  // kMaxWaitingBytes - n cannot wrap, because n is at most kMaxWriteBytes, which is equal to it.
  // For example, waiting 8,000,000 with n = 400,000 gives 8,000,000 > 7,988,608, which is an
  // error.
  if (waiting > kMaxWaitingBytes - n)  // n + waiting > limit, without overflow
    return with_code(fmt::format("WebSocket writes waiting to be sent exceeded the {} byte limit", kMaxWaitingBytes),
                     "ERR_QEV_QUOTA_EXCEEDED");
  if (transport == Transport::Native) state.waiting_bytes += n;
  return std::nullopt;
}

// Clamped, so settling more bytes than are waiting leaves 0 instead of wrapping around.
void websocket_write_settled(ConnectionCallState& state, std::size_t n) {
  state.waiting_bytes -= std::min(state.waiting_bytes, n);
}

winlayer::Result<CloseArgs, HostError> websocket_check_close(std::optional<double> code,
                                                             std::optional<std::string> reason) {
  // An absent reason becomes empty; the limit counts bytes, not characters.
  std::string text = reason ? std::move(*reason) : std::string();
  if (text.size() > kMaxCloseReasonBytes)
    return err(with_code(fmt::format("WebSocket close reason of {} bytes exceeded the {} byte limit", text.size(),
                                     kMaxCloseReasonBytes),
                         "ERR_OUT_OF_RANGE"));
  // Worked cases: 1000 and 3000 are accepted, while 2999, 5000 and 3000.5 are rejected. NaN fails
  // every comparison, so it is rejected too.
  double c = code ? *code : kDefaultCloseCode;
  bool accepted = c == kDefaultCloseCode || (c >= 3000 && c <= 4999 && std::floor(c) == c);
  if (!accepted)
    return err(with_code(fmt::format("WebSocket close code {} is neither 1000 nor an integer from 3000 to 4999",
                                     utility::shortest_number_text(c)),
                         "ERR_OUT_OF_RANGE"));
  // The cast is exact, because only the integer 1000 and integers from 3000 to 4999 get here.
  return CloseArgs{static_cast<std::uint16_t>(c), std::move(text)};
}

HostError websocket_closed_error() { return with_code("WebSocket connection is closed", "ERR_SOCKET_CLOSED"); }

std::optional<HostError> websocket_send_error(SendOutcome outcome) {
  switch (outcome) {
    case SendOutcome::Queued:
      return std::nullopt;
    case SendOutcome::Closed:
      return websocket_closed_error();
    case SendOutcome::Full:
      return with_code("WebSocket command queue is full; wait for an outstanding operation", "ERR_QEV_QUOTA_EXCEEDED");
  }
  // Reached only for a value outside the three enumerators, and that gives no error.
  return std::nullopt;
}

// Empty until something else records the connection's close.
std::optional<std::uint16_t> websocket_close_code(const ConnectionCallState& state) {
  if (!state.close) return std::nullopt;
  return state.close->code;
}

std::optional<std::string> websocket_close_reason(const ConnectionCallState& state) {
  if (!state.close) return std::nullopt;
  return state.close->reason;
}

}  // namespace qev_core::runtime::websocket
