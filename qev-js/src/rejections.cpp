/*
 * Keeps the list of promise rejections that are still unhandled. An unhandled rejection adds an
 * entry keyed by its promise object, and a later handled notice for the same key removes that
 * entry again. The remaining helpers format one entry's report text or drop the whole list.
 */
#include "qev-js/src/rejections.h"

#include "qev-js/src/console.h"

namespace qev_js {

void track_promise_rejection(std::vector<PendingRejection>& list, JSContext* ctx, JSValue promise,
                             JSValue reason, bool handled) {
  Value p(ctx, promise), r(ctx, reason);
  const void* key = JS_VALUE_GET_TAG(promise) == JS_TAG_OBJECT ? JS_VALUE_GET_PTR(promise) : nullptr;
  if (!handled) {
    // The engine's interruption ends running script; it is never an app's rejection.
    if (JS_IsUncatchableError(ctx, reason)) return;
    list.push_back({std::move(p), std::move(r), key});
    return;
  }
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->key == key) {
      // Moving the entry out before erasing it means its values are released when this function
      // returns, after the vector is consistent again.
      PendingRejection gone = std::move(*it);
      list.erase(it);
      return;
    }
  }
}

std::string rejection_text(JSContext* ctx, const PendingRejection& r) {
  std::string text;
  console_append_value(ctx, r.reason.get(), text);
  trim_end_unicode_space(text);
  return text;
}

void clear_rejection_list(std::vector<PendingRejection>& list) {
  auto gone = std::move(list);
  list.clear();
}

}  // namespace qev_js
