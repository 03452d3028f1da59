// The script handles of the WebSocket module: their callbacks reach native handlers only
// while the connection they belong to is live.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "qev-js/src/engine_host.h"

namespace qev_js::web {

// The connection state that the handles and the transport share.
struct WebSocketCell {
  static constexpr std::uint32_t kLive = 1;
  std::atomic<std::uint32_t> state{0};
};

// The two arguments of a call, as one.
using WebSocketArgs = std::pair<JSValueConst, JSValueConst>;
using WebSocketHandler = std::function<JSValue(JSContext*, WebSocketArgs)>;

// A callable that hands its two arguments (undefined when missing) to `handler` while the
// cell is live; in any other state the call does nothing and returns undefined.
NativeCallable websocket_forwarding_closure(std::shared_ptr<WebSocketCell> cell, WebSocketHandler handler);

}  // namespace qev_js::web
