// The pending calls of asynchronous native methods in one VM: each is kept under its call
// number with the resolving functions of its Promise. A call's future is polled on the
// engine thread; its wake (callable from any thread, even after the VM is gone) marks the
// call ready and wakes the engine through the host's waker, after which the engine calls
// `run_pending_calls`.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <memory>
#include <string>

#include "qev-core/src/element/host_module.h"

namespace qev_js {

class ScriptHost;

// Starts the call, polls it once and returns its Promise (settled already when the
// future finished at once).
JSValue queue_pending_call(JSContext* ctx, qev_core::element::PendingCall call, const std::string& name);
// Polls the calls whose wake fired since the last time, settling those that finished.
// Engine thread, inside an entry of the host.
void poll_pending_calls(JSContext* ctx);
// The same as one entry of the host (its script jobs drained afterwards).
void run_pending_calls(ScriptHost& host);
// Calls still waiting for their futures.
std::size_t pending_call_count(JSContext* ctx);

}  // namespace qev_js
