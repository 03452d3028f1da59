// The call-time checks of WebSocket.connect and of a connection's read, write and close:
// URL rules, grants, the per-runtime connection quota, size and code limits, and the
// errors of handing a command to the transport. The transports themselves live elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qev-core/src/access/host_error.h"
#include "qev-core/src/access/manifest.h"
#include "qev-core/src/access/url.h"
#include "qev-core/src/runtime/quota.h"
#include "winlayer/src/result.h"

namespace qev_core::runtime::websocket {

using access::HostError;

inline constexpr std::size_t kMaxWriteBytes = 8'388'608;
inline constexpr std::size_t kMaxWaitingBytes = 8'388'608;
inline constexpr std::size_t kMaxCloseReasonBytes = 123;
inline constexpr std::uint64_t kMaxConnections = 32;
inline constexpr std::uint16_t kDefaultCloseCode = 1000;
inline constexpr const char* kConnectionsQuota = "websocket.connections";

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// Every name a token, every value free of control bytes other than tab; the first bad pair
// gives "invalid HTTP header name" or "failed to parse header value".
winlayer::Result<HeaderPairs, std::string> websocket_header_pairs(HeaderPairs pairs);

// The "headers" of connect's options (absent options: none).
winlayer::Result<HeaderPairs, HostError> websocket_connect_headers(const nlohmann::json* options);

enum class Transport : std::uint8_t { Native, Browser };

// What the embedding host may add: its own check of a connection's URL.
using HostUrlCheck = std::function<std::optional<HostError>(const access::Url&)>;

struct ConnectRequest {
  std::string_view url;
  const nlohmann::json* options = nullptr;
  Transport transport = Transport::Native;
  bool browser_supports_headers = false;
};

// A connect that passed its checks: the parsed URL the connection opens, its headers and
// the connection's quota unit (held for the connection's life).
struct ConnectPlan {
  access::Url url;
  HeaderPairs headers;
  QuotaReservation reservation;
};

winlayer::Result<ConnectPlan, HostError> websocket_connect_checks(const ConnectRequest& request,
                                                                  const access::AccessPolicy& policy,
                                                                  const HostUrlCheck& host_check,
                                                                  const std::shared_ptr<QuotaTable>& quota);

winlayer::Result<access::Url, HostError> websocket_validate_connect_url(std::string_view text, Transport transport);
winlayer::Result<QuotaReservation, HostError> websocket_reserve_connection(const std::shared_ptr<QuotaTable>& quota);

struct CloseInfo {
  std::uint16_t code = 0;
  std::string reason;
};

// What the call checks keep per connection.
struct ConnectionCallState {
  bool read_outstanding = false;
  std::size_t waiting_bytes = 0;  // native transport
  std::optional<CloseInfo> close;
};

// Marks a read outstanding; the error when one is.
std::optional<HostError> websocket_begin_read(ConnectionCallState& state);
void websocket_read_settled(ConnectionCallState& state);

// Checks a write of `n` bytes (the error, or none). Native: adds `n` to the waiting bytes. Browser: compares
// with the transport's buffered amount.
std::optional<HostError> websocket_check_write(ConnectionCallState& state, std::size_t n, Transport transport,
                                                        std::size_t browser_buffered = 0);
void websocket_write_settled(ConnectionCallState& state, std::size_t n);

struct CloseArgs {
  std::uint16_t code;
  std::string reason;
};
// The reason is checked before the code; no code gives 1000.
winlayer::Result<CloseArgs, HostError> websocket_check_close(std::optional<double> code,
                                                             std::optional<std::string> reason);

// What putting a command into the native command queue gave.
enum class SendOutcome : std::uint8_t { Queued, Closed, Full };
// The error that rejects the call's promise, none when queued.
std::optional<HostError> websocket_send_error(SendOutcome outcome);
HostError websocket_closed_error();

std::optional<std::uint16_t> websocket_close_code(const ConnectionCallState& state);
std::optional<std::string> websocket_close_reason(const ConnectionCallState& state);

}  // namespace qev_core::runtime::websocket
