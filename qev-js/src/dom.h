// The least of the script DOM that the host core needs: node objects by node id and the
// handlers set on a node per element event kind.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <cstdint>

#include "qev-core/src/core/event.h"

namespace qev_js {

// Element event kinds used here, as the engine's event kind list codes them.
inline constexpr uint8_t kEventBackPress = uint8_t(qev_core::core::EventKind::BackPress);
inline constexpr uint8_t kEventNativeEvent = uint8_t(qev_core::core::EventKind::NativeEvent);
inline constexpr uint8_t kEventKeyCommand = uint8_t(qev_core::core::EventKind::KeyCommand);
inline constexpr uint8_t kEventHost = uint8_t(qev_core::core::EventKind::Host);

// Sets (a function) or removes (undefined) the handler of a node for an event kind;
// consumes `handler`. False when the node is not in the node table.
bool dom_set_event_handler(JSContext* ctx, uint32_t node_id, uint8_t kind, JSValue handler);
// A new reference to the node's handler, or undefined.
JSValue dom_event_handler(JSContext* ctx, uint32_t node_id, uint8_t kind);
// The script object of the node with that id (a new reference), or null. Node n sits at
// index n / 2; a slot answers only for the id it holds.
JSValue dom_node_object(JSContext* ctx, uint32_t node_id);

}  // namespace qev_js
