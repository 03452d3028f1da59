/*
 * Settles the script's waiting promises from a batch of UI answers, matching each answer to a
 * pending reply by its id.
 */
#include "qev-js/src/answers.h"

#include "qev-js/src/script_state.h"

namespace qev_js {

void deliver_answers(JSContext* ctx, const std::vector<qev_core::core::UiAnswer>& answers) {
  auto* st = script_state(ctx);
  if (!st) return;
  for (const auto& a : answers) {
    auto it = st->dom.pending_replies.find(a.id);
    if (it == st->dom.pending_replies.end()) continue;
    // The reply is copied and erased before resolve runs, so script code that resolve calls no
    // longer finds this entry, and the iterator is not used afterwards.
    PendingReply reply = it->second;
    st->dom.pending_replies.erase(it);
    // Only has_number equal to 1 selects the number; any other value sends the flag as an integer.
    JSValue value = a.has_number == 1 ? JS_NewFloat64(ctx, a.number) : JS_NewInt32(ctx, a.flag);
    JSValue r = JS_Call(ctx, reply.resolve, JS_UNDEFINED, 1, &value);
    JS_FreeValue(ctx, r);
    JS_FreeValue(ctx, value);
    // Both handles are released after the call; reject is not called here.
    JS_FreeValue(ctx, reply.resolve);
    JS_FreeValue(ctx, reply.reject);
  }
}

}  // namespace qev_js
