/*
 * Builds the native callable behind a WebSocket script handle. It keeps the shared cell alive and
 * reads its state with acquire ordering on every call, so once the cell holds any state other than
 * kLive, later calls return undefined without reaching the handler.
 */
#include "qev-js/src/web/websocket.h"

namespace qev_js::web {

NativeCallable websocket_forwarding_closure(std::shared_ptr<WebSocketCell> cell, WebSocketHandler handler) {
  return [cell = std::move(cell), handler = std::move(handler)](JSContext* ctx, int argc,
                                                                JSValueConst* argv) -> JSValue {
    // A null cell or an empty handler also makes every call a no-op.
    if (!cell || cell->state.load(std::memory_order_acquire) != WebSocketCell::kLive || !handler)
      return JS_UNDEFINED;
    JSValueConst first = argc > 0 ? argv[0] : JS_UNDEFINED;
    JSValueConst second = argc > 1 ? argv[1] : JS_UNDEFINED;
    return handler(ctx, {first, second});
  };
}

}  // namespace qev_js::web
